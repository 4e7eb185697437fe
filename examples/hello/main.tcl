# A small application wrapped into one executable by varnex-wrap: it loads a
# package from its own lib/ folder and reads a data file stored in the kit.
package require greeting

set here [file dirname [info script]]
set f [open [file join $here data motd.txt]]
set motd [string trim [read $f]]
close $f

puts [greeting::hello [expr {[llength $argv] ? [lindex $argv 0] : "world"}]]
puts $motd
