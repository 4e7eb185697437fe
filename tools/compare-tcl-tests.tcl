# Runs Tcl's own test suite (the tests folder of the Tcl 8.6.13 sources,
# e.g. from `apt-get source tcl8.6`) under tclsh8.6 and under varnexsh,
# file by file, both shells side by side, and reports the test files whose
# results differ: their counts and the tests that fail under one shell
# only. Not part of ./check: a full run takes many minutes, and its figures
# are for reading, not a target.
#
#   tclsh8.6 tools/compare-tcl-tests.tcl TCL_SOURCE ?VARNEXSH? ?options?
#
# options:
#   -file PATTERNS     only the test files matching these glob patterns
#   -hide-system-tcl   run varnexsh in a private mount namespace in which
#                      the system's Tcl folders are empty (unshare -m)
#   -timeout SECONDS   time allowed to one test file (default 900)
#
# The output of every run is kept in a temporary folder, named at the end.

proc usage {} {
    puts stderr "usage: tclsh8.6 [info script] TCL_SOURCE ?VARNEXSH? ?-file PATTERNS? ?-hide-system-tcl? ?-timeout SECONDS?"
    exit 2
}

set options [dict create -file *.test -hide-system-tcl 0 -timeout 900]
set positional {}
for {set i 0} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    switch -- $word {
        -hide-system-tcl {dict set options $word 1}
        -file - -timeout {
            if {$i + 1 >= [llength $argv]} usage
            dict set options $word [lindex $argv [incr i]]
        }
        default {
            if {[string match -* $word]} usage
            lappend positional $word
        }
    }
}
if {[llength $positional] < 1 || [llength $positional] > 2} usage
set testsDir [file normalize [file join [lindex $positional 0] tests]]
set varnexsh [file normalize [expr {[llength $positional] == 2 ? [lindex $positional 1] : "build/varnexsh"}]]
if {![file isfile [file join $testsDir all.tcl]]} {
    puts stderr "no tests/all.tcl in [lindex $positional 0]"
    exit 2
}
if {![file executable $varnexsh]} {
    puts stderr "$varnexsh is not executable"
    exit 2
}

set files {}
foreach pattern [dict get $options -file] {
    lappend files {*}[glob -nocomplain -tails -directory $testsDir $pattern]
}
set files [lsort -unique $files]

set timeout [dict get $options -timeout]
set work [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] tcl-tests-[pid]]
file mkdir $work

# The shell command that runs varnexsh, in a namespace without the system's
# Tcl folders when asked.
set hide ""
if {[dict get $options -hide-system-tcl]} {
    foreach dir {/usr/share/tcltk /usr/lib/tcltk /usr/local/share/tcltk /usr/local/lib/tcltk} {
        if {[file isdirectory $dir]} {
            append hide "mount -t tmpfs none $dir && "
        }
    }
}
proc shellCommand {name} {
    global varnexsh hide
    if {$name eq "tclsh8.6"} {
        return tclsh8.6
    }
    if {$hide eq ""} {
        return '$varnexsh'
    }
    return "unshare -m sh -c '$hide exec \"\$0\" \"\$@\"' '$varnexsh'"
}

proc readFile {path} {
    set f [open $path]
    set data [read $f]
    close $f
    return $data
}

# The summary counts, the failed tests and the skips per constraint in one
# run's output.
proc results {path} {
    set counts "no summary"
    set failed {}
    set skips {}
    foreach line [split [readFile $path] \n] {
        if {[regexp {^\S+:\tTotal\t(\d+)\tPassed\t(\d+)\tSkipped\t(\d+)\tFailed\t(\d+)} \
                $line -> total passed skipped failures]} {
            set counts "total $total passed $passed skipped $skipped failed $failures"
        } elseif {[regexp {^==== (\S+) FAILED} $line -> test]} {
            lappend failed $test
        } elseif {[regexp {^\t(\d+)\t(.+)$} $line -> number constraint]} {
            lappend skips "$constraint $number"
        }
    }
    list $counts [lsort -unique $failed] [lsort $skips]
}

# Runs one test file under one shell, in a folder of its own (tests write
# files there), in the background of the script being built.
proc runCommand {shell file} {
    global work testsDir timeout
    set dir [file join $work $shell [file rootname $file]]
    file mkdir $dir
    return "(cd '$dir' && timeout $timeout [shellCommand $shell]\
        '[file join $testsDir $file]' -tmpdir '$dir' >'$dir.out' 2>&1 </dev/null;\
        echo \$? >'$dir.status') &\n"
}

set shells {tclsh8.6 varnexsh}
set differing 0
# Both shells at once, one file apart: some test files use fixed names in
# /tmp, so no file may run twice at the same time.
for {set k 0} {$k <= [llength $files]} {incr k} {
    set script ""
    if {$k < [llength $files]} {
        append script [runCommand tclsh8.6 [lindex $files $k]]
    }
    if {$k > 0} {
        append script [runCommand varnexsh [lindex $files $k-1]]
    }
    append script wait
    exec sh -c $script
    if {$k == 0} {
        continue
    }
    set file [lindex $files $k-1]
    foreach shell $shells {
        set dir [file join $work $shell [file rootname $file]]
        lassign [results $dir.out] counts($shell) failed($shell) skips($shell)
        if {[string trim [readFile $dir.status]] == 124} {
            set counts($shell) "timed out after $timeout s"
        }
    }
    set onlyKit [lmap t $failed(varnexsh) {if {$t in $failed(tclsh8.6)} continue; set t}]
    set onlyTclsh [lmap t $failed(tclsh8.6) {if {$t in $failed(varnexsh)} continue; set t}]
    if {$counts(tclsh8.6) eq $counts(varnexsh) && $onlyKit eq "" && $onlyTclsh eq ""} {
        continue
    }
    incr differing
    puts $file
    puts "    tclsh8.6: $counts(tclsh8.6)"
    puts "    varnexsh: $counts(varnexsh)"
    if {$onlyKit ne ""} {
        puts "    failed under varnexsh only: $onlyKit"
    }
    if {$onlyTclsh ne ""} {
        puts "    failed under tclsh8.6 only: $onlyTclsh"
    }
    if {$skips(tclsh8.6) ne $skips(varnexsh)} {
        puts "    skipped by constraint, tclsh8.6: [join $skips(tclsh8.6) {, }]"
        puts "    skipped by constraint, varnexsh: [join $skips(varnexsh) {, }]"
    }
    flush stdout
}
puts "[llength $files] test files, [expr {[llength $files] - $differing}] with the same results\
    under both shells; output of the runs in $work"
