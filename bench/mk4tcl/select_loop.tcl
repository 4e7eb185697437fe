# mk::select with the default criterion and mk::loop over a 100,000-row
# view, each against the plain Tcl loop that does the same work over a list
# of the same values, measured in one run. Figures are ratios to that loop
# (1.0 = as fast as plain Tcl; below 1 = faster).
load {} Mk4tcl

set rows 100000
set dir [file join [pwd] bench-mk4tcl-[pid]]
file mkdir $dir
set file [file join $dir rows.mk]

set names {}
set sizes {}
mk::file open db $file
mk::view layout db.v {name size:I}
for {set i 0} {$i < $rows} {incr i} {
    set name [format "file%06d.tcl" $i]
    set size [expr {($i * 7919) % 100000}]
    lappend names $name
    lappend sizes $size
    mk::row append db.v name $name size $size
}
mk::file close db

# Best of a few runs, in microseconds.
proc best {script {runs 5}} {
    set best Inf
    for {set k 0} {$k < $runs} {incr k} {
        set t [lindex [time {uplevel 1 $script} 1] 0]
        if {$t < $best} { set best $t }
    }
    return $best
}

proc report {what mk plain} {
    puts [format "%-52s %8.1f ms  plain Tcl %8.1f ms  ratio %.2f" $what \
        [expr {$mk / 1000.0}] [expr {$plain / 1000.0}] [expr {double($mk) / $plain}]]
}

proc plainSelectString {names key} {
    set found {}
    set i 0
    foreach v $names {
        if {[string equal -nocase $v $key]} { lappend found $i }
        incr i
    }
    return $found
}

proc plainSelectInt {sizes key} {
    set found {}
    set i 0
    foreach v $sizes {
        if {$v == $key} { lappend found $i }
        incr i
    }
    return $found
}

proc plainLoop {names} {
    set n 0
    foreach v $names { incr n [string length $v] }
    return $n
}

proc mkLoop {} {
    set n 0
    mk::loop c db.v { incr n [string length [mk::get $c name]] }
    return $n
}

foreach {mode label} {-readonly "file, read-only" -nocommit "file, every row changed in memory"} {
    mk::file open db $file $mode
    if {$mode eq "-nocommit"} {
        mk::loop c db.v { mk::set $c size [mk::get $c size] name [mk::get $c name] }
    }
    set key [lindex $names 77777]
    if {[mk::select db.v name $key] ne [plainSelectString $names $key]} { error "select differs" }
    report "mk::select name (string, $label)" [best {mk::select db.v name $key}] \
        [best {plainSelectString $names $key}]
    set key [lindex $sizes 4242]
    if {[mk::select db.v size $key] ne [plainSelectInt $sizes $key]} { error "select differs" }
    report "mk::select size (integer, $label)" [best {mk::select db.v size $key}] \
        [best {plainSelectInt $sizes $key}]
    if {[mkLoop] != [plainLoop $names]} { error "loop differs" }
    report "mk::loop with mk::get ($label)" [best mkLoop 3] [best {plainLoop $names} 3]
    mk::file close db
}

file delete -force $dir
