# Shared set-up for the script-level tests: tcltest, the locations of the
# build and source trees, and an exit status that reflects failures.
package require tcltest 2.5
namespace import ::tcltest::*
configure -verbose {error} {*}$argv

set ::build $::env(VARNEX_BUILD)
set ::source $::env(VARNEX_SOURCE)

# Constraint addressSpaceLimit: a limit on a process's address space
# (ulimit -v) bounds its memory only where the address space is the
# program's own, not under AddressSanitizer (its shadow memory) nor under
# qemu-i386 (the emulator's reservations). The build names such a reason in
# VARNEX_SHARED_ADDRESS_SPACE; the tests that need the limit are then
# skipped (tcltest counts them under the constraint).
testConstraint addressSpaceLimit [expr {
    ![info exists ::env(VARNEX_SHARED_ADDRESS_SPACE)] || $::env(VARNEX_SHARED_ADDRESS_SPACE) eq ""}]

# Shell words to put before a program whose memory use a test measures:
# AddressSanitizer holds freed memory back (its quarantine) to catch late
# uses, which would count as growth; these words turn that off and change
# nothing in other builds.
set ::measuredMemory {ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0}

# Deletes a file or a directory tree. Unlike "file delete -force" it lists
# directories itself: Tcl's recursive delete reads directories with the
# 32-bit readdir, which fails under qemu-i386 on ext4 (the host kernel hands
# out 64-bit directory offsets that do not fit; a 32-bit kernel or a 64-bit
# one running 32-bit programs itself gives 32-bit offsets).
proc deleteTree {path} {
    if {[file isdirectory $path] && [file type $path] ne "link"} {
        foreach entry [glob -nocomplain -directory $path * .*] {
            if {[file tail $entry] ni {. ..}} {
                deleteTree $entry
            }
        }
    }
    file delete $path
}

# Under an emulator, "file delete -force" of the tests deletes directories
# through deleteTree, for the reason above.
proc forcedDelete {args} {
    if {[lindex $args 0] ne "-force"} {
        return [::tcl::file::delete {*}$args]
    }
    foreach path [lrange $args 1 end] {
        if {$path ne "--"} {
            deleteTree $path
        }
    }
}
if {[info exists ::env(VARNEX_EMULATOR)] && $::env(VARNEX_EMULATOR) ne ""} {
    namespace ensemble configure file -map [dict replace \
        [namespace ensemble configure file -map] delete ::forcedDelete]
}

# A fresh scratch directory for this test file, removed by finish.
set ::scratch [file join [pwd] scratch-[file rootname [file tail $::argv0]]]
deleteTree $::scratch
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

# Shell words that preload library into a program of the build: through
# LD_PRELOAD, or, for a program that qemu-i386 runs, through the emulator's
# QEMU_SET_ENV, so that the emulator itself (an x86_64 program) does not try
# to load the 32-bit library.
proc preloading {library} {
    if {[info exists ::env(VARNEX_EMULATOR)] && $::env(VARNEX_EMULATOR) ne ""} {
        return "QEMU_SET_ENV='LD_PRELOAD=$library'"
    }
    return "LD_PRELOAD='$library'"
}

# The shared libraries that the program at path loads, as ldd lists them:
# through the program's own loader, which also works for a 32-bit program
# run by qemu-i386 (ldd would list the emulator's libraries), and without
# what the test run preloads.
proc sharedLibraries {path} {
    regexp {program interpreter: ([^]]+)\]} [exec readelf -l $path] -> loader
    return [exec env -u LD_PRELOAD $loader --list $path]
}

proc finish {} {
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    if {$failed == 0} {
        deleteTree $::scratch
    }
    exit [expr {$failed ? 1 : 0}]
}

# Running without the system's Tcl: a private mount namespace (unshare -m)
# in which every folder of the installed Tcl is empty, and Debian's shared
# Tcl and Tk libraries (and their folders of build settings) cannot be read.
set ::systemTclFolders {/usr/share/tcltk /usr/lib/tcltk /usr/local/share/tcltk /usr/local/lib/tcltk}

# Sets the constraint privateMounts. Where unshare -m is refused, the tests
# that need it are skipped and the run says so; under CI (CI=true) they are
# never skipped: they run, and fail.
proc privateMountsConstraint {} {
    set usable [expr {![catch {exec unshare -m true} msg]}]
    if {!$usable} {
        if {[info exists ::env(CI)] && $::env(CI) eq "true"} {
            puts "unshare -m is refused ($msg); CI=true, so the tests that need it run and fail"
            set usable 1
        } else {
            puts "skipping the tests that hide the system's Tcl: unshare -m is refused ($msg)"
        }
    }
    testConstraint privateMounts $usable
}

# A shell command line that runs cmdline (a shell command) with the
# system's Tcl hidden; it fails with status 99 when it cannot hide it.
proc withoutSystemTcl {cmdline} {
    # The library folders of the build's Tcl and of every architecture's
    # (the system's tclsh is x86_64 where the build is 32-bit).
    set libdirs [lsort -unique [list [::tcl::pkgconfig get libdir,runtime] \
        {*}[glob -nocomplain -types d /usr/lib/*-linux-gnu]]]
    set script "set -e\n"
    set dirs $::systemTclFolders
    foreach libdir $libdirs {
        lappend dirs [file join $libdir tcl8.6] [file join $libdir tk8.6]
    }
    foreach dir $dirs {
        append script "if \[ -d '$dir' \]; then mount -t tmpfs none '$dir' || exit 99; fi\n"
    }
    foreach libdir $libdirs {
        foreach file [glob -nocomplain -directory $libdir libtcl8.6.so* libtk8.6.so*] {
            append script "mount --bind /dev/null '$file' || exit 99\n"
        }
    }
    append script $cmdline \n
    set path [file join $::scratch without-system-tcl-[incr ::withoutSystemTclRuns].sh]
    return "unshare -m sh '[writeFile $path $script]'"
}

# The least address space (ulimit -v, in KB, to the MB) in which a shell
# command line succeeds, found by halving between 1 MB and 1 GB; an error
# when it fails even with 1 GB. Tests give a big input what a small one
# needs, measured the same way in the same run, plus a bound (fitsIn).
proc leastAddressSpace {cmdline} {
    set low 0
    set high 1024
    if {![fitsIn [expr {$high * 1024}] $cmdline]} {
        return -code error "fails even in $high MB: $cmdline: [lindex [run $cmdline] 2]"
    }
    while {$high - $low > 1} {
        set mid [expr {($low + $high) / 2}]
        if {[fitsIn [expr {$mid * 1024}] $cmdline]} {
            set high $mid
        } else {
            set low $mid
        }
    }
    return [expr {$high * 1024}]
}

# Whether a shell command line succeeds in an address space of kb KB.
proc fitsIn {kb cmdline} {
    expr {[lindex [run "ulimit -v $kb && $cmdline"] 0] == 0}
}

# The power-cut model of a disk: bytes written to a file are durable once
# the file is synced; a rename may become durable at any moment after it is
# made, and is at the latest once its directory is synced. What a power cut
# after any step of a log of operations on the output leaves at its path
# ("absent", "whole" or "torn"), and what it leaves once all are done.
proc afterPowerCuts {log} {
    set dirty 0
    set renamed 0
    set durable 0
    set outcomes {}
    foreach op $log {
        switch -- $op {
            write - truncate { set dirty 1 }
            sync { set dirty 0 }
            rename { set renamed 1 }
            dirsync { set durable $renamed }
        }
        set now [expr {$durable ? {} : {absent}}]
        if {$renamed} {
            lappend now [expr {$dirty ? "torn" : "whole"}]
        }
        lappend outcomes {*}$now
    }
    list [lsort -unique $outcomes] $now
}
