# A small graphical application for the Tk kit test. It builds a window of
# ttk widgets and a canvas, checks what it can see of them from the script,
# drives them with generated keyboard and mouse events, takes a screenshot
# (xwd) to the file named by its first argument, and reports one line per
# fact ("name value...") on standard output. The last line comes from the
# event loop, after main.tcl has ended, so it shows that the runtime runs
# Tk's event loop as wish does; destroying the window then ends the process.
package require Tk

proc report {name args} {
    puts [list $name {*}$args]
}

report tk_library [expr {[file dirname [file dirname $tk_library]] eq $::tcl::kitpath}] \
    [file tail $tk_library]
report theme [ttk::style theme use]

wm geometry . 320x260+0+0
ttk::label .label -text "Files in this kit"
ttk::entry .entry -textvariable ::typed
ttk::button .button -text Count -command {incr ::clicks}
ttk::treeview .tree -columns size -height 3
foreach {name size} {boot.tcl 5 main.tcl 7 lib 0} {
    .tree insert {} end -id $name -text $name -values [list $size]
}
canvas .canvas -width 120 -height 60 -background white -highlightthickness 0
.canvas create rectangle 20 10 100 50 -fill red -outline red -tags box
grid .label .button -sticky w -padx 4 -pady 4
grid .entry - -sticky ew -padx 4
grid .tree - -sticky ew -padx 4 -pady 4
grid .canvas - -sticky w -padx 4
set ::typed ""
set ::clicks 0
set ::hit {}
bind .canvas <ButtonPress-1> {set ::hit [.canvas gettags [.canvas find overlapping %x %y %x %y]]}
update

report geometry [winfo geometry .]
report mapped [winfo ismapped .label] [winfo ismapped .button] [winfo ismapped .entry] \
    [winfo ismapped .tree] [winfo ismapped .canvas]
report canvas [winfo width .canvas] [winfo height .canvas]
report sizes [expr {[winfo width .label] > 0 && [winfo height .label] > 0}] \
    [expr {[winfo width .entry] >= [winfo reqwidth .entry]}]
report rows {*}[.tree children {}]
report values [.tree item main.tcl -values]
report button [.button cget -text] [.button instate disabled]

# Keyboard: typing into the entry that has the focus.
focus -force .entry
update
foreach key {h i exclam} {
    event generate .entry <KeyPress> -keysym $key
}
event generate .entry <KeyPress> -keysym BackSpace
update
report typed $::typed

# Mouse: a click on the button, a click on the second row, a click on the
# canvas's rectangle.
event generate .button <Enter> -x 5 -y 5
event generate .button <ButtonPress-1> -x 5 -y 5
event generate .button <ButtonRelease-1> -x 5 -y 5
lassign [.tree bbox main.tcl] x y
event generate .tree <ButtonPress-1> -x [expr {$x + 5}] -y [expr {$y + 3}]
event generate .tree <ButtonRelease-1> -x [expr {$x + 5}] -y [expr {$y + 3}]
event generate .canvas <ButtonPress-1> -x 60 -y 30
update
report clicks $::clicks
report selection {*}[.tree selection]
report hit {*}$::hit

# Disabling the button: its state changes and a click no longer counts.
.button state disabled
event generate .button <ButtonPress-1> -x 5 -y 5
event generate .button <ButtonRelease-1> -x 5 -y 5
update
report disabled [.button instate disabled] $::clicks

# Screenshot of the whole screen; the points the test looks at in it: the
# rectangle's middle (red), the canvas's corner (white).
update idletasks
exec xwd -root -silent -out [lindex $argv 0]
report red [expr {[winfo rootx .canvas] + 60}] [expr {[winfo rooty .canvas] + 30}]
report white [expr {[winfo rootx .canvas] + 2}] [expr {[winfo rooty .canvas] + 2}]

after 50 {
    report event-loop running
    destroy .
}
