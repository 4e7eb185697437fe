# An application that uses the packages of Tcl's library (clock with
# -locale, msgcat, http, tcltest, platform), a message catalog and a package
# of its own: what a kit prints for it is what tclsh prints, with or
# without the system's Tcl, on every processor.
set hermeticApp {
    main.tcl {
        set here [file dirname [info script]]
        lappend auto_path [file join $here lib]
        puts [clock format 0 -gmt 1]
        puts [clock format 1000000000 -gmt 1 -locale de -format {%A, %d. %B %Y %H:%M}]
        package require msgcat
        msgcat::mcload [file join $here msgs]
        msgcat::mclocale de
        puts [msgcat::mc greeting Welt]
        puts [package require http 2]
        puts [http::formatQuery q {a b&c}]
        package require tcltest
        tcltest::test small-1.1 {a small test} -body {expr {6 * 7}} -result 42
        tcltest::cleanupTests
        package require platform
        puts [lindex [split [platform::identify] -] 0]
        package require own
        puts [own::hello]
    }
    msgs/de.msg {::msgcat::mcset de greeting "Hallo, %s!"}
    lib/own/pkgIndex.tcl {package ifneeded own 1.0 [list source [file join $dir own.tcl]]}
    lib/own/own.tcl {package provide own 1.0; namespace eval own {proc hello {} {return "own package"}}}
}
