# Randomized differential test of the engine through the mk:: commands: a
# seeded generator of operation sequences (layouts with every type and
# subviews; appends, inserts, copies, deletes, sets, replaces, resizes;
# restructures; new and deleted views; commits, rollbacks, reopening,
# save and load; normal, extend and aside commits and commits into a
# payload file), each step checked
# against a plain model of what the storage must hold, and every file
# written checked by the strict reader (mkformat::read) against the model.
#
# Usage: source this file, then diff::run SEED ?STEPS? ?DIR? returns "" or a
# description of the first difference (with the operations that led to it).

namespace eval diff {
    variable names {a b c d e f g h k m n p q r s t}
    variable types {I L F D S B V}
    variable log {}
}

# ---------------------------------------------------------------------------
# Random choices (Tcl's generator, seeded per run)

# entier, not int: Tcl's int() keeps only a machine word, 32 bits on a
# 32-bit platform, and values up to 2^32 are drawn.
proc diff::rnd {n} { expr {entier(rand() * $n)} }
proc diff::pick {list} { lindex $list [rnd [llength $list]] }
proc diff::chance {p} { expr {rand() < $p} }

# A random value of a type: {what to set, what reads back}.
proc diff::randomValue {type} {
    set v [randomInput $type]
    if {$type eq "F"} {
        binary scan [binary format f $v] f stored
        return [list $v $stored]
    }
    list $v $v
}

proc diff::randomInput {type} {
    switch $type {
        I {
            if {[chance 0.7]} {
                return [pick {0 1 2 3 4 15 16 -1 127 -128 128 -129 32767 -32768 32768 2147483647 -2147483648}]
            }
            return [expr {[rnd 4294967296] - 2147483648}]
        }
        L {
            if {[chance 0.6]} {
                return [pick {0 1 -1 255 1099511627776 9223372036854775807 -9223372036854775808}]
            }
            return [expr {([rnd 4294967296] << 31) - [rnd 4294967296]}]
        }
        F {
            if {[chance 0.7]} {
                return [pick {0.0 1.5 -0.25 100.0 0.1 1e30 -0.0 3.4028234663852886e+38 7.0 1e-45}]
            }
            return [expr {rand() * 2e4 - 1e4}]
        }
        D {
            if {[chance 0.5]} {
                return [expr {double([pick {0.0 -0.0 1e20 0.1 -2.25 Inf -Inf 5e-324 1.7976931348623157e+308}])}]
            }
            return [expr {rand() * 2e6 - 1e6}]
        }
        S {
            set n [expr {[chance 0.03] ? 10001 + [rnd 300] : [rnd 13]}]
            set chars "abcxyz {}\[\]\"\\\u00e9\u4e2d\u00ff"
            set s ""
            for {set i 0} {$i < $n} {incr i} {
                append s [string index $chars [rnd [string length $chars]]]
            }
            return $s
        }
        B {
            set n [expr {[chance 0.03] ? 10001 + [rnd 300] : [rnd 13]}]
            set bytes {}
            for {set i 0} {$i < $n} {incr i} { lappend bytes [rnd 256] }
            return [binary format c* $bytes]
        }
    }
}

proc diff::default {type} {
    switch $type {
        I - L { return 0 }
        F - D { return 0.0 }
        default { return {} }
    }
}

# A layout is a list of fields {name type sub}; sub is a layout for V.
proc diff::randomLayout {depth {count 0}} {
    variable names
    if {$count == 0} { set count [expr {1 + [rnd 4]}] }
    set layout {}
    set used {}
    while {[llength $layout] < $count} {
        set name [pick $names]
        if {$name in $used} continue
        lappend used $name
        lappend layout [randomField $name $depth]
    }
    return $layout
}

proc diff::randomField {name depth} {
    variable types
    set type [pick $types]
    if {$type eq "V" && $depth >= 2} { set type S }
    set sub {}
    if {$type eq "V"} { set sub [randomLayout [expr {$depth + 1}] [expr {1 + [rnd 3]}]] }
    list $name $type $sub
}

proc diff::fieldNames {layout} {
    set out {}
    foreach f $layout { lappend out [lindex $f 0] }
    return $out
}

proc diff::findField {layout name} {
    foreach f $layout {
        if {[lindex $f 0] eq $name} { return $f }
    }
    return {}
}

# The layout as mk::view layout takes and returns it.
proc diff::layoutList {layout} {
    set out {}
    foreach f $layout {
        lassign $f name type sub
        switch $type {
            S { lappend out $name }
            V { lappend out "$name {[layoutList $sub]}" }
            default { lappend out $name:$type }
        }
    }
    return $out
}

# The layout as the file describes it.
proc diff::description {layout} {
    set out {}
    foreach f $layout {
        lassign $f name type sub
        if {$type eq "V"} {
            lappend out "$name\[[description $sub]\]"
        } else {
            lappend out $name:$type
        }
    }
    join $out ,
}

# ---------------------------------------------------------------------------
# The model: views (name -> layout, rows), rows are dicts name -> value (a
# subview's value is its list of rows); temporary properties (dropped by a
# restructure, readable until the next commit) stay in the dicts, their
# fields listed in temps (path -> name -> field). A missing key reads as
# the default.

proc diff::value {row field} {
    lassign $field name type
    if {[dict exists $row $name]} { return [dict get $row $name] }
    return [default $type]
}

# Drops the keys that are not fields of layout, down through subviews.
proc diff::dropTemps {rows layout} {
    set out {}
    foreach row $rows {
        set clean {}
        foreach f $layout {
            lassign $f name type sub
            if {![dict exists $row $name]} continue
            set v [dict get $row $name]
            if {$type eq "V"} { set v [dropTemps $v $sub] }
            dict set clean $name $v
        }
        lappend out $clean
    }
    return $out
}

proc diff::modelDropTemps {} {
    variable M
    dict for {v view} $M {
        dict set M $v rows [dropTemps [dict get $view rows] [dict get $view layout]]
    }
}

# Rows under a new layout: fields kept by name and type keep their values
# (subviews restructured in turn), fields whose type changed lose theirs,
# fields not in the new layout become temporary.
proc diff::restructureRows {rows path old new} {
    variable temps
    set oldFields $old
    if {[dict exists $temps $path]} {
        dict for {name f} [dict get $temps $path] { lappend oldFields $f }
    }
    set stillTemp {}
    foreach f $oldFields {
        if {[findField $new [lindex $f 0]] eq ""} { dict set stillTemp [lindex $f 0] $f }
    }
    foreach f $new {
        lassign $f name type sub
        set g [findField $oldFields $name]
        if {$g eq ""} continue
        if {[lindex $g 1] ne $type} {
            set out {}
            foreach row $rows { lappend out [dict remove $row $name] }
            set rows $out
            dropTempsBelow $path/$name
        } elseif {$type eq "V" && [description [lindex $g 2]] ne [description $sub]} {
            set out {}
            foreach row $rows {
                if {[dict exists $row $name]} {
                    dict set row $name [restructureRows [dict get $row $name] $path/$name [lindex $g 2] $sub]
                }
                lappend out $row
            }
            set rows $out
        }
    }
    dict set temps $path $stillTemp
    return $rows
}

proc diff::dropTempsBelow {path} {
    variable temps
    foreach key [dict keys $temps] {
        if {$key eq $path || [string match $path/* $key]} { dict unset temps $key }
    }
}

# ---------------------------------------------------------------------------
# Checking the storage against the model

proc diff::fail {message} {
    return -code error -errorcode DIFF $message
}

proc diff::same {type got expected} {
    switch $type {
        I - L { return [expr {$got == $expected}] }
        default { return [string equal $got $expected] }
    }
}

proc diff::checkRows {path layout rows} {
    set size [mk::view size $path]
    if {$size != [llength $rows]} { fail "$path: $size rows, expected [llength $rows]" }
    set scalars {}
    foreach f $layout {
        if {[lindex $f 1] ne "V"} { lappend scalars $f }
    }
    set r 0
    foreach row $rows {
        if {[llength $scalars]} {
            set got [mk::get $path!$r {*}[fieldNames $scalars]]
            if {[llength $scalars] == 1} { set got [list $got] }
            foreach f $scalars g $got {
                set e [value $row $f]
                if {![same [lindex $f 1] $g $e]} {
                    fail "$path!$r [lindex $f 0]: got [short $g], expected [short $e]"
                }
            }
        }
        foreach f $layout {
            lassign $f name type sub
            if {$type eq "V"} { checkRows $path!$r.$name $sub [value $row $f] }
        }
        incr r
    }
}

proc diff::short {v} {
    if {[string length $v] > 40} { return "[string range $v 0 39]... ([string length $v] chars)" }
    return $v
}

proc diff::checkStorage {tag model} {
    dict for {v view} $model {
        set layout [dict get $view layout]
        set got [mk::view layout $tag.$v]
        if {$got ne [layoutList $layout]} { fail "$tag.$v: layout $got, expected [layoutList $layout]" }
        checkRows $tag.$v $layout [dict get $view rows]
    }
}

# The model as the strict reader lists a file.
proc diff::strictRows {rows layout} {
    set out {}
    foreach row $rows {
        set values {}
        foreach f $layout {
            lassign $f name type sub
            set v [value $row $f]
            switch $type {
                I - L { lappend values [expr {wide($v)}] }
                S { lappend values [binary encode hex [encoding convertto utf-8 $v]] }
                B { lappend values [binary encode hex $v] }
                V { lappend values [strictRows $v $sub] }
                default { lappend values $v }
            }
        }
        lappend out $values
    }
    return $out
}

proc diff::strictModel {model} {
    set descs {}
    set views {}
    dict for {v view} $model {
        lappend descs "$v\[[description [dict get $view layout]]\]"
        lappend views $v [strictRows [dict get $view rows] [dict get $view layout]]
    }
    list [join $descs ,] $views
}

proc diff::checkFile {file aside model} {
    if {[catch {mkformat::read $file {*}$aside} got]} { fail "strict reader: $got" }
    set expected [strictModel $model]
    if {$got ne $expected} {
        fail "strict reader differs:\n  file  [short2 $got]\n  model [short2 $expected]"
    }
}

proc diff::short2 {v} {
    if {[string length $v] > 2000} { return "[string range $v 0 1999]..." }
    return $v
}

# ---------------------------------------------------------------------------
# Operations

proc diff::do {args} {
    variable log
    lappend log $args
    uplevel 1 $args
}

# A random path to rows: a view, or a subview of one of its rows. Returns
# {path layout modelPath} where modelPath is the key list into M.
proc diff::randomPath {} {
    variable M
    set v [pick [dict keys $M]]
    set path db.$v
    set layout [dict get $M $v layout]
    set keys [list $v rows]
    set tpath $v
    while {[chance 0.4]} {
        set rows [getRows $keys]
        set subs {}
        foreach f $layout {
            if {[lindex $f 1] eq "V"} { lappend subs $f }
        }
        if {![llength $rows] || ![llength $subs]} break
        set r [rnd [llength $rows]]
        lassign [pick $subs] name type sub
        append path !$r.$name
        lappend keys $r $name
        set layout $sub
        append tpath /$name
    }
    list $path $layout $keys $tpath
}

# Reads and writes the rows at a key list into M (a view's rows, or a
# subview's rows inside a row dict).
proc diff::getRows {keys} {
    variable M
    set rows [dict get $M [lindex $keys 0] rows]
    foreach {r name} [lrange $keys 2 end] {
        set row [lindex $rows $r]
        set rows [expr {[dict exists $row $name] ? [dict get $row $name] : {}}]
    }
    return $rows
}

proc diff::setRows {keys rows} {
    variable M
    dict set M [lindex $keys 0] rows [setIn [dict get $M [lindex $keys 0] rows] [lrange $keys 2 end] $rows]
}

proc diff::setIn {rows keys new} {
    if {![llength $keys]} { return $new }
    lassign $keys r name
    set row [lindex $rows $r]
    set inner [expr {[dict exists $row $name] ? [dict get $row $name] : {}}]
    dict set row $name [setIn $inner [lrange $keys 2 end] $new]
    lset rows $r $row
    return $rows
}

# Random values for some of a layout's properties: {pairs to set, the
# values they read back as (a dict)}.
proc diff::randomAssignments {layout} {
    set pairs {}
    set stored {}
    foreach f $layout {
        lassign $f name type
        if {$type ne "V" && [chance 0.6]} {
            lassign [randomValue $type] in out
            lappend pairs $name $in
            dict set stored $name $out
        }
    }
    list $pairs $stored
}

proc diff::opRows {} {
    lassign [randomPath] path layout keys
    set rows [getRows $keys]
    set n [llength $rows]
    switch [pick {append append set set insert copy delete replace size bulk}] {
        append {
            lassign [randomAssignments $layout] pairs stored
            do mk::row append $path {*}$pairs
            lappend rows $stored
        }
        bulk {
            for {set k [expr {5 + [rnd 40]}]} {$k > 0} {incr k -1} {
                lassign [randomAssignments $layout] pairs stored
                do mk::row append $path {*}$pairs
                lappend rows $stored
            }
        }
        set {
            set r [rnd [expr {$n + 1}]]
            lassign [randomAssignments $layout] pairs stored
            if {![llength $pairs]} return
            do mk::set $path!$r {*}$pairs
            while {[llength $rows] <= $r} { lappend rows {} }
            lset rows $r [dict merge [lindex $rows $r] $stored]
        }
        insert {
            set at [rnd [expr {$n + 1}]]
            set count [expr {1 + [rnd 3]}]
            do mk::row insert $path!$at $count
            set rows [linsert $rows $at {*}[lrepeat $count {}]]
        }
        copy {
            if {!$n} return
            set at [rnd [expr {$n + 1}]]
            set from [rnd $n]
            do mk::row insert $path!$at 1 $path!$from
            set rows [linsert $rows $at [lindex $rows $from]]
        }
        delete {
            if {!$n} return
            set at [rnd $n]
            set count [expr {1 + [rnd 3]}]
            do mk::row delete $path!$at $count
            set rows [lreplace $rows $at [expr {$at + $count - 1}]]
        }
        replace {
            if {!$n} return
            set at [rnd $n]
            if {[chance 0.5]} {
                set from [rnd $n]
                do mk::row replace $path!$at $path!$from
                lset rows $at [lindex $rows $from]
            } else {
                do mk::row replace $path!$at
                lset rows $at {}
            }
        }
        size {
            set size [rnd [expr {$n + 3}]]
            do mk::view size $path $size
            if {$size < $n} {
                set rows [lrange $rows 0 [expr {$size - 1}]]
            } else {
                while {[llength $rows] < $size} { lappend rows {} }
            }
        }
    }
    setRows $keys $rows
}

# A changed layout for a view (add, drop, retype, reorder, bring back a
# temporary property, or change a subview's layout).
proc diff::changedLayout {layout tpath depth} {
    variable names
    variable temps
    set kind [pick {add add drop retype reorder back sub}]
    switch $kind {
        add {
            set free {}
            foreach n $names {
                if {[findField $layout $n] eq ""} { lappend free $n }
            }
            lappend layout [randomField [pick $free] $depth]
        }
        drop {
            if {[llength $layout] > 1} {
                set i [rnd [llength $layout]]
                set layout [lreplace $layout $i $i]
            }
        }
        retype {
            set i [rnd [llength $layout]]
            set f [lindex $layout $i]
            while {[lindex [set g [randomField [lindex $f 0] $depth]] 1] eq [lindex $f 1]} {}
            lset layout $i $g
        }
        reorder {
            set shuffled {}
            foreach f $layout { lappend shuffled [list [expr {rand()}] $f] }
            set layout {}
            foreach p [lsort -index 0 -real $shuffled] { lappend layout [lindex $p 1] }
        }
        back {
            if {[dict exists $temps $tpath] && [dict size [dict get $temps $tpath]]} {
                lappend layout [pick [dict values [dict get $temps $tpath]]]
            }
        }
        sub {
            set subs {}
            set i 0
            foreach f $layout {
                if {[lindex $f 1] eq "V"} { lappend subs $i }
                incr i
            }
            if {[llength $subs]} {
                set i [pick $subs]
                lassign [lindex $layout $i] name type sub
                lset layout $i [list $name V [changedLayout $sub $tpath/$name [expr {$depth + 1}]]]
            }
        }
    }
    return $layout
}

proc diff::opRestructure {} {
    variable M
    set v [pick [dict keys $M]]
    set old [dict get $M $v layout]
    set new [changedLayout $old $v 0]
    do mk::view layout db.$v [layoutList $new]
    dict set M $v rows [restructureRows [dict get $M $v rows] $v $old $new]
    dict set M $v layout $new
}

proc diff::opViews {} {
    variable M
    variable names
    variable gone
    variable temps
    if {[dict size $M] > 1 && [chance 0.3]} {
        set v [pick [dict keys $M]]
        do mk::view delete db.$v
        dict unset M $v
        lappend gone $v
        dropTempsBelow $v
        return
    }
    set free {}
    foreach n $names {
        if {![dict exists $M v$n] && "v$n" ni $gone} { lappend free v$n }
    }
    if {![llength $free]} return
    set v [pick $free]
    set layout [randomLayout 0]
    do mk::view layout db.$v [layoutList $layout]
    dict set M $v [dict create layout $layout rows {}]
}

# ---------------------------------------------------------------------------
# Storages

# The payload marker that ends a kit's database (made of two pieces, so
# that no file holds it whole but the kits themselves).
proc diff::payloadMarker {} {
    set template [string repeat X 16]mFC3acAOJrQinu5aEHu0uH7N5XSQ3Z14
    return [string replace $template 0 15 kestrel-lzma-4.0]
}

proc diff::open {} {
    variable mode
    variable file
    variable asideFile
    switch $mode {
        normal - payload { do mk::file open db $file }
        extend { do mk::file open db $file -extend }
        aside {
            variable readonly
            do mk::file open db $file {*}[expr {$readonly ? "-readonly" : ""}]
            do mk::file open a2 $asideFile
            do mk::file aside db a2
        }
    }
}

proc diff::close {} {
    variable mode
    do mk::file close db
    if {$mode eq "aside"} { do mk::file close a2 }
}

proc diff::committed {} {
    variable M
    variable C
    variable gone {}
    variable temps {}
    modelDropTemps
    set C $M
}

proc diff::checkFiles {} {
    variable mode
    variable file
    variable asideFile
    variable C
    checkFile $file [expr {$mode eq "aside" ? [list $asideFile] : {}}] $C
}

proc diff::opCommit {} {
    variable mode
    do mk::file commit db
    committed
    if {$mode ne "aside"} { checkFiles }
}

proc diff::opFullCommit {} {
    variable mode
    variable readonly
    if {$mode ne "aside" || $readonly} return
    do mk::file commit db -full
    do mk::file commit a2
    committed
    checkFiles
}

proc diff::opRollback {} {
    variable M
    variable C
    variable gone {}
    variable temps {}
    do mk::file rollback db
    set M $C
}

# Closing commits (auto-commit), but for a read-only datafile with an
# aside; the files then hold the model.
proc diff::opReopen {} {
    variable M
    variable C
    variable readonly
    close
    if {$readonly} {
        set M $C
        variable temps {}
        variable gone {}
    } else {
        committed
    }
    checkFiles
    open
    checkStorage db $M
}

proc diff::opSaveLoad {} {
    variable M
    variable dir
    set image [file join $dir image.mk]
    set f [::open $image wb]
    do mk::file save db $f
    ::close $f
    set saved $M
    modelDropTemps
    set persistent $M
    set M $saved
    checkFile $image {} $persistent
    do mk::file open mem
    set f [::open $image rb]
    do mk::file load mem $f
    ::close $f
    checkStorage mem $persistent
    do mk::file close mem
    if {[chance 0.5]} {
        set f [::open $image rb]
        do mk::file load db $f
        ::close $f
        set M $persistent
        variable temps {}
    }
}

# One run: returns "" or what went wrong, with the operations so far.
proc diff::run {seed {steps 30} {where .}} {
    variable M {}
    variable C {}
    variable temps {}
    variable gone {}
    variable log {}
    variable mode [lindex {normal extend aside payload} [expr {$seed % 4}]]
    variable file [file join $where diff-$seed.mk]
    variable asideFile [file join $where diff-$seed-aside.mk]
    variable dir $where
    expr {srand($seed)}
    # Some aside runs keep the datafile read-only: only the aside changes.
    variable readonly [expr {$mode eq "aside" && [chance 0.5]}]
    file delete $file $asideFile
    if {$mode eq "payload"} {
        # A kit without a database yet: other bytes, the payload marker, a
        # trailer (dropped by the first commit).
        set f [::open $file wb]
        puts -nonewline $f [string repeat "runtime " 500][payloadMarker][string repeat . [rnd 200]]
        ::close $f
    }
    set status [catch {
        if {$readonly} {
            # The datafile the aside changes apply to.
            do mk::file open db $file
            opViews
            opRows
            opRows
            do mk::file commit db
            do mk::file close db
            committed
        }
        open
        opViews
        for {set step 0} {$step < $steps} {incr step} {
            set op [pick {opRows opRows opRows opRows opRows opRows opRows opRows opRestructure
                opRestructure opViews opCommit opCommit opRollback opReopen opSaveLoad opFullCommit}]
            if {![dict size $M] && $op in {opRows opRestructure}} { set op opViews }
            $op
            checkStorage db $M
        }
        opReopen
        close
    } message options]
    catch {mk::file close mem}
    catch {mk::file close db}
    catch {mk::file close a2}
    file delete $file $asideFile [file join $where image.mk]
    if {!$status} { return "" }
    if {[dict get $options -errorcode] ne "DIFF"} {
        set message "error: $message\n[dict get $options -errorinfo]"
    }
    set text "seed $seed ($mode[expr {$readonly ? ", read-only" : ""}]): $message\noperations:"
    foreach op $log { append text "\n  [short2 [short $op]]" }
    return $text
}
