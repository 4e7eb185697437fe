# kitview: a small graphical application in one file. It shows the files
# inside its own kit (the folder of this script) as a tree with their sizes
# and the start of the selected file beside it.
#
#   kitview          the window
#   kitview --list   fills the window's tree, prints it (path and size, one
#                    line per entry) and exits
package require Tk

set top [file dirname [file normalize [info script]]]

# Adds the entries of directory dir below the tree item parent, folders
# first, each sorted by name; the item ids are the files' paths. Folders
# start closed.
proc fillTree {tree parent dir} {
    set folders [lsort [glob -nocomplain -types d -directory $dir *]]
    set files [lsort [glob -nocomplain -types f -directory $dir *]]
    foreach path [concat $folders $files] {
        set isFolder [expr {$path in $folders}]
        $tree insert $parent end -id $path -text [file tail $path] \
            -values [list [expr {$isFolder ? "" : [file size $path]}]]
        if {$isFolder} {
            fillTree $tree $path $path
        }
    }
}

# Shows the first 4 KB of the selected file, or what kind of entry it is.
proc showSelected {tree text} {
    set path [lindex [$tree selection] 0]
    $text configure -state normal
    $text delete 1.0 end
    if {[file isfile $path]} {
        set f [open $path rb]
        set head [read $f 4096]
        close $f
        if {[string first \0 $head] >= 0} {
            set head "([file size $path] bytes of binary data)"
        }
        $text insert end [encoding convertfrom utf-8 $head]
    } elseif {$path ne ""} {
        $text insert end "(folder of [llength [$tree children $path]] entries)"
    }
    $text configure -state disabled
}

# Prints the tree below item, one "path size" line per entry.
proc printTree {tree item prefix} {
    foreach child [$tree children $item] {
        set name $prefix[$tree item $child -text]
        puts [string trimright "$name [lindex [$tree item $child -values] 0]"]
        printTree $tree $child $name/
    }
}

wm title . "kitview: [file tail $top]"
ttk::panedwindow .panes -orient horizontal
ttk::frame .panes.left
ttk::treeview .panes.left.tree -columns size -yscrollcommand {.panes.left.scroll set}
.panes.left.tree heading #0 -text File
.panes.left.tree heading size -text Size
.panes.left.tree column size -width 80 -anchor e -stretch 0
ttk::scrollbar .panes.left.scroll -command {.panes.left.tree yview}
pack .panes.left.scroll -side right -fill y
pack .panes.left.tree -side left -fill both -expand 1
text .panes.text -width 60 -height 24 -wrap none -state disabled
.panes add .panes.left -weight 1
.panes add .panes.text -weight 2
ttk::label .status -text $top -anchor w
pack .status -side bottom -fill x
pack .panes -fill both -expand 1

fillTree .panes.left.tree {} $top
bind .panes.left.tree <<TreeviewSelect>> {showSelected .panes.left.tree .panes.text}
if {[.panes.left.tree exists [file join $top main.tcl]]} {
    .panes.left.tree selection set [file join $top main.tcl]
}

if {[lindex $argv 0] eq "--list"} {
    update
    printTree .panes.left.tree {} ""
    exit
}
