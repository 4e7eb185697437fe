# Reads 64 MB through a rechan channel whose handler serves slices of a byte
# string, and the same through Tcl's own reflected channel (chan create) with
# the same handler, in one process; prints times and their ratio.
load {} rechan

set size [expr {64 * 1024 * 1024}]
set data [string repeat [binary format c* [lrepeat 1024 0x5a]] [expr {$size / 1024}]]

# One handler for both protocols: both ask with "read channel count".
proc serve {op chan args} {
    switch -- $op {
        read {
            upvar #0 ::pos($chan) pos
            set chunk [string range $::data $pos [expr {$pos + [lindex $args 0] - 1}]]
            incr pos [string length $chunk]
            return $chunk
        }
        initialize {
            set ::pos($chan) 0
            return {initialize finalize watch read}
        }
        finalize - close {
            unset ::pos($chan)
        }
    }
}

proc openRechan {} {
    set c [rechan serve 2]
    set ::pos($c) 0
    return $c
}

proc openChanCreate {} {
    chan create read serve
}

# Milliseconds to read the whole channel in 1 MB requests; checks the count.
proc timeRead {open bufferSize} {
    set c [$open]
    fconfigure $c -translation binary -buffersize $bufferSize
    set total 0
    set start [clock microseconds]
    while {![eof $c]} {
        incr total [string length [read $c 1048576]]
    }
    set ms [expr {([clock microseconds] - $start) / 1000.0}]
    close $c
    if {$total != $::size} {
        error "read $total bytes instead of $::size"
    }
    return $ms
}

set rounds 3
foreach bufferSize {4096 65536} {
    set best(rechan) Inf
    set best(chan) Inf
    for {set i 0} {$i < $rounds} {incr i} {
        set best(rechan) [expr {min($best(rechan), [timeRead openRechan $bufferSize])}]
        set best(chan) [expr {min($best(chan), [timeRead openChanCreate $bufferSize])}]
    }
    puts [format "64 MB, buffer %6d: rechan %7.1f ms, chan create %7.1f ms, rechan/chan create = %.2f" \
        $bufferSize $best(rechan) $best(chan) [expr {$best(rechan) / $best(chan)}]]
}
