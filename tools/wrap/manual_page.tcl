# Writes varnex-wrap's manual page from its --help text, so that the two
# cannot say different things:
#   tclsh manual_page.tcl OUTPUT VERSION COMMAND...
# COMMAND is varnex-wrap (with the emulator that runs it, if any).
#
# The help text's layout becomes the page's: the "usage:" lines the
# synopsis, the paragraphs up to the first heading the description, a line
# of its own ending in ":" a section, and a line indented by two spaces an
# item: its term, then its description from the column at which the
# description lines indented further start (or from the next line, for a
# term that reaches that column).
if {[llength $argv] < 3} {
    puts stderr "usage: tclsh manual_page.tcl OUTPUT VERSION COMMAND..."
    exit 2
}
lassign $argv output version
set help [exec {*}[lrange $argv 2 end] --help]

# Text as troff reads it: backslashes and hyphens escaped, no control
# character at a line's start.
proc roff {text} {
    set text [string map {\\ \\e - \\-} $text]
    if {[string match {[.']*} $text]} {
        set text "\\&$text"
    }
    return $text
}

# An item's term: options bold, placeholders (NAME, KIT, ...) italic.
proc term {text} {
    set words {}
    foreach word [split $text " "] {
        if {[string match -* $word]} {
            set mark B
        } elseif {[regexp {^[\[]?[A-Z]} $word]} {
            set mark I
        } else {
            set mark R
        }
        lappend words "\\f$mark[roff $word]\\fR"
    }
    return [join $words " "]
}

set lines [split $help \n]
set page {}
lappend page ".TH VARNEX\\-WRAP 1 \"\" \"varnex $version\" \"User Commands\""
lappend page .SH NAME "varnex\\-wrap \\- make single\\-file Tcl application kits and look inside them"
lappend page .SH SYNOPSIS

set i 0
while {$i < [llength $lines] && [regexp {^(?:usage:)?\s*varnex-wrap(.*)$} [lindex $lines $i] -> rest]} {
    lappend page "\\fBvarnex\\-wrap\\fR [term [string trim $rest]]" .br
    incr i
}
if {$i == 0} {
    error "the help text does not start with a usage line"
}
lappend page .SH DESCRIPTION

# The column of the items' descriptions.
if {![regexp -line {^( {3,})\S} [join [lrange $lines $i end] \n] -> indent]} {
    error "the help text has no item with a description"
}
set column [string length $indent]

# in: paragraph, item (an item's description goes on), gap (after a blank
# line).
set state gap
for {} {$i < [llength $lines]} {incr i} {
    set line [lindex $lines $i]
    if {[string trim $line] eq ""} {
        set state gap
    } elseif {[regexp {^(\S.*):$} $line -> heading]} {
        lappend page ".SH \"[roff [string toupper $heading]]\""
        set state gap
    } elseif {[regexp {^  \S} $line]} {
        set name [string range $line 2 end]
        set description ""
        if {[string index $line $column-1] eq " " && [string index $line $column] ne " "} {
            set name [string range $line 2 $column-1]
            set description [string range $line $column end]
        }
        lappend page .TP [term [string trim $name]]
        if {$description ne ""} {
            lappend page [roff $description]
        }
        set state item
    } elseif {[regexp {^   +(\S.*)$} $line -> text] && $state eq "item"} {
        lappend page [roff $text]
    } elseif {[regexp {^\S} $line]} {
        if {$state ne "paragraph"} {
            lappend page .PP
        }
        lappend page [roff $line]
        set state paragraph
    } else {
        error "the help text's line [expr {$i + 1}] fits no part of a manual page: $line"
    }
}

set f [open $output.tmp w]
puts $f [join $page \n]
close $f
file rename -force $output.tmp $output
