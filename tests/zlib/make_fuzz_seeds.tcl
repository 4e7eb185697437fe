# Writes the seeds of the zlib fuzz target into the folder given: valid
# streams of both formats, stored, fast and best compression of empty,
# short, text and zero data.
#   tclsh8.6 tests/zlib/make_fuzz_seeds.tcl FOLDER
# Stored blocks by hand: Tcl's own zlib refuses level 0 ("buffer error").
proc stored {data} {
    set raw ""
    set rest $data
    while {1} {
        set piece [string range $rest 0 65534]
        set rest [string range $rest 65535 end]
        set final [expr {$rest eq ""}]
        set n [string length $piece]
        append raw [binary format cssa* $final $n [expr {~$n & 0xffff}] $piece]
        if {$final} {
            return $raw
        }
    }
}

set dir [lindex $argv 0]
set n 0
foreach data [list "" abc [string repeat "seed text " 200] [string repeat \0 5000]] {
    set data [encoding convertto utf-8 $data]
    set raw [stored $data]
    # The zlib format: header 78 01, the blocks, the Adler-32 of the data.
    set seeds [list $raw [binary format H4a*I 7801 $raw [zlib adler32 $data]]]
    foreach level {1 9} {
        lappend seeds [zlib deflate $data $level] [zlib compress $data $level]
    }
    foreach seed $seeds {
        set f [open [file join $dir seed-[incr n]] wb]
        puts -nonewline $f $seed
        close $f
    }
}
