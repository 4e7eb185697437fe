# Writes a Metakit file that exercises what may differ between platforms:
# every property type with the values at the ends of their ranges, values
# stored inline and out of line, integer columns that change width, nested
# subviews, deleted rows, a restructure and several commits.
#   varnex_testsh write_sample.tcl FILE
load {} Mk4tcl
set file [lindex $argv 0]
file delete $file
mk::file open db $file
mk::view layout db.values {s b:B m:M i:I l:L f:F d:D}
foreach {s i l f d} {
    ""                 0           0                     0.0         0.0
    "caf\u00e9 \u4e2d" 1           -1                    0.1         0.1
    "a\0b"             127         2147483648            -2.5        1e300
    x                  -128        -9223372036854775808  3.4e38      -1e-300
    y                  32767       9223372036854775807   1e-45       4.9e-324
    z                  -2147483648 4294967296            1e30        2.2250738585072014e-308
    w                  2147483647  -4294967297           -0.0        -0.0
} {
    mk::row append db.values s $s b [binary format I* [list $i $i]] m [string repeat $s 3] \
        i $i l $l f $f d $d
}
# Just below and above the size at which values are stored out of line.
foreach n {9999 10000 10001 70000} {
    mk::row append db.values s [string repeat s $n] b [string repeat \xff $n] m [string repeat m $n]
}
mk::file commit db

# Integer columns of each width, grown row by row.
mk::view layout db.widths {n:I}
foreach n {0 1 3 15 255 65535 -1 100000 -100000 2147483647} {
    mk::row append db.widths n $n
}
# Nested subviews, some left empty.
mk::view layout db.tree {name {kids {name {leaves v:I}}}}
for {set r 0} {$r < 5} {incr r} {
    mk::row append db.tree name node$r
    for {set k 0} {$k < $r} {incr k} {
        mk::row append db.tree!$r.kids name kid$k
        for {set v 0} {$v < $k * 3} {incr v} {
            mk::row append db.tree!$r.kids!$k.leaves v [expr {$v * 1000003}]
        }
    }
}
mk::file commit db

# Many rows, some deleted, then a restructure and a last change.
mk::view layout db.many {k:I t}
for {set r 0} {$r < 3000} {incr r} {
    mk::row append db.many k [expr {$r * 7919 % 65537}] t row$r
}
mk::row delete db.many!100 500
mk::file commit db
mk::view layout db.many {t k:L extra:D}
mk::set db.many!0 extra 0.5 k 123456789012
mk::row delete db.values!1
mk::file close db
