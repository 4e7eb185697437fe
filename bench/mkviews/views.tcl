# Lookups through hash and ordered views, reads through blocked views and
# sorted selections, each against plain Tcl doing the same work over lists
# and dicts of the same values in this run (ratio 1.0 = as fast as plain
# Tcl). Hash lookups must not slow down with the number of rows, ordered
# lookups only logarithmically: the same lookups are also timed over a
# tenth of the rows.
load {} Mk4tcl

set rows 200000
set lookups 20000

# Best of a few runs, in microseconds.
proc best {script {runs 5}} {
    set best Inf
    for {set k 0} {$k < $runs} {incr k} {
        set t [lindex [time {uplevel 1 $script} 1] 0]
        if {$t < $best} { set best $t }
    }
    return $best
}

proc report {what mk plain {label "plain Tcl"}} {
    puts [format "%-58s %8.1f ms  %-14s %8.1f ms  ratio %.2f" $what [expr {$mk / 1000.0}] $label \
        [expr {$plain / 1000.0}] [expr {double($mk) / $plain}]]
}

# The same pseudo-random names every run.
set seed 1
proc name {} {
    set ::seed [expr {($::seed * 1103515245 + 12345) % 2147483648}]
    return [format "File%07d.tcl" [expr {$::seed % 10000000}]]
}

proc lookup {v keys} {
    foreach k $keys { $v find k $k }
}
proc dictLookup {d keys} {
    foreach k $keys { dict get $d $k }
}

foreach n [list [expr {$rows / 10}] $rows] {
    mk::file open db
    mk::view layout db.data {k v:I}
    mk::view layout db.map {_H:I _R:I}
    mk::view layout db.sorted {k v:I}
    mk::view layout db.blocks {{_B {k v:I}}}
    set names {}
    set d [dict create]
    for {set i 0} {$i < $n} {incr i} {
        set k [name]
        if {[dict exists $d $k]} continue
        dict set d $k $i
        lappend names $k
        mk::row append db.data k $k v $i
    }
    foreach k [lsort $names] { mk::row append db.sorted k $k v 0 }
    set keys {}
    for {set i 0} {$i < $lookups} {incr i} { lappend keys [lindex $names [expr {($i * 7919) % [llength $names]}]] }
    set h [[mk::view open db.data] view hash [mk::view open db.map]]
    set o [[mk::view open db.sorted] view ordered]
    set time($n,hash) [best {lookup $h $keys} 3]
    set time($n,ordered) [best {lookup $o $keys} 3]
    set time($n,dict) [best {dictLookup $d $keys} 3]
    if {$n == $rows} {
        report "hash view find, $lookups keys, $n rows" $time($n,hash) $time($n,dict) "dict get"
        report "ordered view find, $lookups keys, $n rows" $time($n,ordered) $time($n,dict) "dict get"
        set b [[mk::view open db.blocks] view blocked]
        foreach k $names { $b insert end k $k }
        set plain [mk::view open db.data]
        set at {}
        for {set i 0} {$i < $lookups} {incr i} { lappend at [expr {($i * 7919) % [llength $names]}] }
        report "blocked view get of $lookups rows, $n rows" [best {foreach i $at { $b get $i k }} 3] \
            [best {foreach i $at { $plain get $i k }} 3] "plain view"
        set sel [mk::view open db.data]
        report "\$obj select -sort k (all rows, as a view), $n rows" [best {$sel select -sort k} 3] \
            [best {lsort -nocase $names} 3] "lsort -nocase"
        report "mk::select -sort k, $n rows" [best {mk::select db.data -sort k} 3] \
            [best {lsort -nocase $names} 3] "lsort -nocase"
    }
    mk::file close db
}
set small [expr {$rows / 10}]
puts [format "%-58s %.2f (1.0: independent of size)" "hash find per key, $rows rows / $small rows" \
    [expr {double($time($rows,hash)) / $time($small,hash)}]]
puts [format "%-58s %.2f (log ratio %.2f)" "ordered find per key, $rows rows / $small rows" \
    [expr {double($time($rows,ordered)) / $time($small,ordered)}] [expr {log($rows) / log($small)}]]
