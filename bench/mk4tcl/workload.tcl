# Every operation of one mk:: workload over a 200,000-row view, each
# against plain Tcl doing the same work on lists of the same values (or the
# same file operation), measured interleaved in the same run: best of a few
# rounds each. Figures are ratios to plain Tcl (below 1 = faster), with
# their geometric mean. Usage: varnex_testsh workload.tcl ?ROWS? ?ROUNDS?
load {} Mk4tcl

set rows [expr {$argc > 0 ? [lindex $argv 0] : 200000}]
set rounds [expr {$argc > 1 ? [lindex $argv 1] : 5}]
# On a memory filesystem when there is one: commits sync every file they
# write (plain Tcl cannot), and the figures should compare the work done.
set dir [file join [pwd] bench-mk4tcl-[pid]]
if {[file isdirectory /dev/shm] && [file writable /dev/shm]} {
    set dir [file join /dev/shm bench-mk4tcl-[pid]]
}
file mkdir $dir
set file [file join $dir rows.mk]
set plainFile [file join $dir rows.txt]

set names {}
set sizes {}
set dates {}
for {set i 0} {$i < $rows} {incr i} {
    lappend names [format "file%06d.tcl" [expr {($i * 7919) % $rows}]]
    lappend sizes [expr {($i * 7919) % 100000}]
    lappend dates [expr {1700000000 + $i}]
}

# Microseconds of one run of script, best of n (at global level).
proc timed {script} {
    lindex [time {uplevel #0 $script} 1] 0
}

set ratios {}
# Runs the mk:: script and the plain one alternately, rounds times each
# (setup, when given, runs untimed before each of them); reports the best
# times and their ratio.
proc compare {what mk plain {setup ""} {n 0}} {
    global rounds ratios
    if {$n == 0} { set n $rounds }
    set bestMk Inf
    set bestPlain Inf
    for {set k 0} {$k < $n} {incr k} {
        uplevel #0 $setup
        set t [timed $mk]
        if {$t < $bestMk} { set bestMk $t }
        uplevel #0 $setup
        set t [timed $plain]
        if {$t < $bestPlain} { set bestPlain $t }
    }
    set ratio [expr {double(max($bestMk, 1)) / max($bestPlain, 1)}]
    lappend ratios $ratio
    puts [format "%-46s %10.3f ms  plain Tcl %10.3f ms  ratio %6.2f" $what \
        [expr {$bestMk / 1000.0}] [expr {$bestPlain / 1000.0}] $ratio]
}

# --- Plain Tcl counterparts -------------------------------------------------

proc plainWrite {} {
    set f [open $::plainFile w]
    foreach n $::names s $::sizes d $::dates { puts $f [list $n $s $d] }
    close $f
}

proc plainRead {} {
    set f [open $::plainFile r]
    set n 0
    while {[gets $f line] >= 0} { incr n }
    close $f
    return $n
}

proc plainOpen {path} {
    set f [open $path rb]
    seek $f -4096 end
    read $f 4096
    close $f
}

proc plainSelect {key} {
    set found {}
    set i 0
    foreach v $::names {
        if {[string equal -nocase $v $key]} { lappend found $i }
        incr i
    }
    return $found
}

proc plainSelectInt {key} {
    set found {}
    set i 0
    foreach v $::sizes {
        if {$v == $key} { lappend found $i }
        incr i
    }
    return $found
}

proc plainGlob {pattern} {
    set found {}
    set i 0
    foreach v $::names {
        if {[string match $pattern $v]} { lappend found $i }
        incr i
    }
    return $found
}

proc plainSort {} {
    lsort -nocase -indices $::names
}

proc plainLoop {} {
    set n 0
    foreach v $::names s $::sizes { incr n [string length $v]; incr n $s }
    return $n
}

proc plainSetAll {} {
    set copy $::sizes
    set i 0
    foreach s $copy { lset copy $i [expr {$s + 1}]; incr i }
    return [llength $copy]
}

# --- mk:: side -----------------------------------------------------------------

proc mkCreate {} {
    file delete $::file
    mk::file open db $::file
    mk::view layout db.rows {name size:I date:I}
    foreach n $::names s $::sizes d $::dates { mk::row append db.rows name $n size $s date $d }
    mk::file close db
}

proc mkLoop {} {
    set n 0
    mk::loop c db.rows { lassign [mk::get $c name size] v s; incr n [string length $v]; incr n $s }
    return $n
}

proc mkSetAll {} {
    mk::loop c db.rows { mk::set $c size [expr {[mk::get $c size] + 1}] }
}

proc payloadMarker {} {
    set template [string repeat X 16]mFC3acAOJrQinu5aEHu0uH7N5XSQ3Z14
    return [string replace $template 0 15 kestrel-lzma-4.0]
}

puts "mk:: workload over $rows rows against plain Tcl, best of $rounds rounds, files in [file dirname $dir]"

compare "create: append every row, commit, close" mkCreate plainWrite {} 3

# A kit: other bytes, the same database, the payload marker.
set kit [file join $dir rows.kit]
set in [open $file rb]
set out [open $kit wb]
puts -nonewline $out [string repeat "runtime " 100000]
fcopy $in $out
puts -nonewline $out [payloadMarker]
close $in
close $out

compare "open + close read-only, plain file" \
    {mk::file open db $::file -readonly; mk::file close db} {plainOpen $::file} {} 50
compare "open + close read-only, kit (marker at end)" \
    {mk::file open db $::kit -readonly; mk::file close db} {plainOpen $::kit} {} 50

mk::file open db $file -readonly
set key [lindex $names [expr {$rows * 2 / 5}]]
if {[mk::select db.rows name $key] ne [plainSelect $key]} { error "select differs" }
compare "mk::select name (string equality)" {mk::select db.rows name $::key} {plainSelect $::key}
set ikey [lindex $sizes [expr {$rows / 50}]]
if {[mk::select db.rows size $ikey] ne [plainSelectInt $ikey]} { error "select differs" }
compare "mk::select size (integer equality)" {mk::select db.rows size $::ikey} {plainSelectInt $::ikey}
if {[mk::select db.rows -glob name *777*] ne [plainGlob *777*]} { error "glob differs" }
compare "mk::select -glob name" {mk::select db.rows -glob name *777*} {plainGlob *777*}
compare "mk::select -sort name (the sort)" {mk::select db.rows -sort name} plainSort
if {[mkLoop] != [plainLoop]} { error "loop differs" }
compare "mk::loop with mk::get of two properties" mkLoop plainLoop {} 3
mk::file close db

compare "mk::set every row, in memory" mkSetAll plainSetAll \
    {catch {mk::file close db}; mk::file open db $::file -nocommit} 3
compare "commit after changing every row" {mk::file commit db} plainWrite \
    {catch {mk::file close db}; mk::file open db $::file -nocommit; mkSetAll} 3
mk::file close db

set image [file join $dir image.mk]
compare "mk::file save to a channel" \
    {mk::file open db $::file -readonly; set f [open $::image wb]; mk::file save db $f; close $f; mk::file close db} \
    plainWrite {} 3
compare "mk::file load from a channel" \
    {mk::file open mem; set f [open $::image rb]; mk::file load mem $f; close $f; mk::file close mem} \
    plainRead {} 3

set half [expr {$rows / 2}]
set quarter [expr {$rows / 4}]
compare "delete 1,000 rows in the middle, insert 1,000" \
    {mk::row delete db.rows!$::half 1000; mk::row insert db.rows!$::quarter 1000} \
    {set ::copy [lreplace $::names $::half [expr {$::half + 999}]]
        set ::copy [linsert $::copy $::quarter {*}[lrepeat 1000 {}]]} \
    {catch {mk::file close db}; mk::file open db $::file -nocommit}
catch {mk::file close db}

# Extend-mode commits that each rewrite a 1 MB bytes value (and append a
# row), against appending the same bytes to a plain file; the file size is
# compared with the bytes the commits had to add.
set big [string repeat x 1000000]
set extend [file join $dir extend.mk]
proc extendCommits {} {
    file delete $::extend
    mk::file open x $::extend -extend
    mk::view layout x.blobs {name data:B}
    for {set k 0} {$k < 10} {incr k} {
        mk::row append x.blobs name n$k data small
        mk::set x.blobs!0 data [string replace $::big 0 0 $k]
        mk::file commit x
    }
    mk::file close x
}
proc plainAppends {} {
    set f [open $::plainFile wb]
    for {set k 0} {$k < 10} {incr k} { puts -nonewline $f $::big; flush $f }
    close $f
}
compare "extend mode: 10 commits rewriting a 1 MB value" extendCommits plainAppends {} 3
puts [format "%-46s %10.2f MB for 10 MB of new values" "  extend-mode file size" \
    [expr {[file size $extend] / 1e6}]]

set product 1.0
foreach r $ratios { set product [expr {$product * $r}] }
puts [format "geometric mean of the ratios: %.2f" [expr {pow($product, 1.0 / [llength $ratios])}]]

file delete -force $dir
