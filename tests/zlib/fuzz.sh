#!/bin/sh
# Builds the libFuzzer target of the zlib command with clang, in a build
# folder of its own (build-fuzz), and runs it for SECONDS (default 60) on a
# corpus seeded with a few valid streams of both formats.
#   tests/zlib/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
fuzzer=$(tools/build-fuzz-target varnex_zlib_fuzz)
corpus=build-fuzz/zlib-corpus
mkdir -p "$corpus"
tclsh8.6 - "$corpus" <<'TCL'
set dir [lindex $argv 0]
set n 0
foreach data [list "" abc [string repeat "seed text " 200] [string repeat \0 5000]] {
    foreach level {0 1 9} {
        # The core's zlib: compress gives the zlib format, deflate raw data.
        foreach packed [list [zlib compress $data $level] [zlib deflate $data $level]] {
            set f [open [file join $dir seed-[incr n]] wb]
            puts -nonewline $f $packed
            close $f
        }
    }
}
TCL
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 "$corpus"
