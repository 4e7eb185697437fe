# Shared set-up for the script-level tests: tcltest, the locations of the
# build and source trees, and an exit status that reflects failures.
package require tcltest 2.5
namespace import ::tcltest::*
configure -verbose {error} {*}$argv

set ::build $::env(VARNEX_BUILD)
set ::source $::env(VARNEX_SOURCE)

# A fresh scratch directory for this test file, removed by finish.
set ::scratch [file join [pwd] scratch-[file rootname [file tail $::argv0]]]
file delete -force $::scratch
file mkdir $::scratch

proc writeFile {path data {translation lf}} {
    set f [open $path w]
    fconfigure $f -translation $translation
    puts -nonewline $f $data
    close $f
    return $path
}

proc readFile {path {translation lf}} {
    set f [open $path r]
    fconfigure $f -translation $translation
    set data [read $f]
    close $f
    return $data
}

# Runs a shell command line; returns {exitStatus stdout stderr}.
proc run {cmdline {stdin ""}} {
    set out [file join $::scratch run.out]
    set err [file join $::scratch run.err]
    set in [writeFile [file join $::scratch run.in] $stdin]
    set status [catch {exec sh -c "$cmdline <'$in' >'$out' 2>'$err'"} msg options]
    set code 0
    if {$status} {
        lassign [dict get $options -errorcode] kind pid child
        if {$kind ne "CHILDSTATUS"} {
            return -code error "could not run $cmdline: $msg"
        }
        set code $child
    }
    return [list $code [readFile $out] [readFile $err]]
}

proc finish {} {
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    if {$failed == 0} {
        file delete -force $::scratch
    }
    exit [expr {$failed ? 1 : 0}]
}
