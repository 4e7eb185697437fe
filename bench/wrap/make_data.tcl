# Writes the benchmark's two application folders:
#   big/    main.tcl and one file of the given size (MB): text and machine
#           code, as an application's data might be, compressible about 3x
#   small/  main.tcl and the given number of small files (200 bytes to 6 KB
#           of text) in folders of 200
#   tiny/   main.tcl and the given number of tiny files (70 to 90 bytes of
#           script) in 100 folders: the cost per file, nearly nothing else
lassign $argv work bigMB smallCount runtime tinyCount

# Source material: Tcl's script library and a runtime binary.
set text ""
foreach f [lsort [glob -directory [info library] *.tcl */*.tcl]] {
    set in [open $f rb]
    append text [read $in]
    close $in
}
# Without its package requires: a piece cut anywhere would leave a broken
# one, which varnex-wrap rightly refuses to resolve, and the benchmark
# measures the builder, not the resolver's refusals.
regsub -all -line {^.*package\s+require.*$} $text {} text
set in [open $runtime rb]
set code [read $in]
close $in

file mkdir $work/big $work/small $work/tiny
foreach dir {big small tiny} {
    set out [open $work/$dir/main.tcl w]
    puts $out {puts [llength [glob -directory [file dirname [info script]] *]]}
    close $out
}

set out [open $work/big/data.bin wb]
set left [expr {$bigMB * 1024 * 1024}]
set piece $text$code
while {$left > 0} {
    set n [expr {min($left, [string length $piece])}]
    puts -nonewline $out [string range $piece 0 $n-1]
    incr left -$n
}
close $out

set seed 1
set offset 0
for {set i 0} {$i < $smallCount} {incr i} {
    if {$i % 200 == 0} {
        set dir [format %s/small/d%03d $work [expr {$i / 200}]]
        file mkdir $dir
    }
    set seed [expr {($seed * 1103515245 + 12345) % 2147483648}]
    set n [expr {200 + $seed % 6000}]
    if {$offset + $n > [string length $text]} { set offset 0 }
    set out [open [format %s/f%05d.tcl $dir $i] wb]
    puts -nonewline $out [string range $text $offset [expr {$offset + $n - 1}]]
    close $out
    incr offset $n
}

set perFolder [expr {max(1, $tinyCount / 100)}]
for {set i 0} {$i < $tinyCount} {incr i} {
    if {$i % $perFolder == 0} {
        set dir [format %s/tiny/d%03d $work [expr {$i / $perFolder}]]
        file mkdir $dir
    }
    set line "set value$i \[list [expr {$i * 7919 % 100000}] [expr {$i % 97}]\]"
    set text "# generated file $i\n$line\nlappend ::loaded $i\n"
    set out [open [format %s/f%05d.tcl $dir $i] wb]
    puts -nonewline $out [string range $text[string repeat # 40] 0 [expr {69 + $i % 21}]]
    close $out
}
