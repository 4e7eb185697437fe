# strip-comments.tcl FILE... -- removes from Tcl scripts, in place, the
# comment lines and blank lines between top-level commands (a comment line
# that ends in a backslash goes on to the next line). Every command is kept
# byte for byte, procedure bodies with their comments included. The base kit
# assembly runs it on the library scripts that each start reads: reading and
# parsing a script costs by the byte, and a fifth of init.tcl is such
# comments.

proc stripComments {text} {
    set out ""
    set command ""
    set inComment 0
    foreach line [split $text \n] {
        if {$command eq ""} {
            if {$inComment || [regexp {^\s*#} $line]} {
                set inComment [regexp {(^|[^\\])(\\\\)*\\$} $line]
                continue
            }
            if {[string trim $line] eq ""} {
                continue
            }
        }
        append command $line \n
        if {[info complete $command]} {
            append out $command
            set command ""
        }
    }
    return $out$command
}

if {[info exists argv0] && [file tail $argv0] eq [file tail [info script]]} {
    foreach path $argv {
        set f [open $path rb]
        set text [read $f]
        close $f
        set f [open $path wb]
        puts -nonewline $f [stripComments $text]
        close $f
    }
}
