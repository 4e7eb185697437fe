#!/bin/sh
# Builds one libFuzzer target with clang, in a build folder of its own
# (build-fuzz, tools/build-fuzz-target), and runs it for SECONDS (default
# 60) on a corpus of its seeds; what it finds goes to build-fuzz/NAME-* (kitfs: kit-*).
#   tests/fuzz.sh mk|kitfs|rechan|zlib [SECONDS]
#     mk      the datafile loader; seeds: the Metakit fixtures and the
#             regressions
#     kitfs   the kit index; seeds: payloads of every layout (files stored
#             plain and compressed) and the regressions
#     rechan  reflected channels; seeds: small programs
#     zlib    the zlib command's decompressors; seeds: valid streams of
#             both formats (tests/zlib/make_fuzz_seeds.tcl)
set -eu
cd "$(dirname "$0")/.."
name=${1:?usage: tests/fuzz.sh mk|kitfs|rechan|zlib [SECONDS]}
seconds=${2:-60}
limits="-rss_limit_mb=1024 -malloc_limit_mb=512 -timeout=10"
max_len=65536
tag=$name
case $name in
    mk) target=mk_load_fuzz ;;
    kitfs) target=kit_index_fuzz tag=kit ;;
    rechan) target=rechan_fuzz max_len=4096 ;;
    zlib) target=varnex_zlib_fuzz limits="-rss_limit_mb=2048" ;;
    *) echo "tests/fuzz.sh: no fuzz target $name (mk, kitfs, rechan or zlib)" >&2; exit 2 ;;
esac
fuzzer=$(tools/build-fuzz-target $target)
corpus=build-fuzz/$tag-corpus
mkdir -p "$corpus"
case $name in
    mk) cp tests/fixtures/metakit/*.mk tests/mk/fuzz_regressions/*.mk "$corpus/" ;;
    kitfs) cp tests/fixtures/metakit/payload_*.mk tests/kitfs/fuzz_seeds/* "$corpus/" ;;
    rechan) cp tests/rechan/fuzz_seeds/* "$corpus/" ;;
    zlib) tclsh8.6 tests/zlib/make_fuzz_seeds.tcl "$corpus" ;;
esac
# shellcheck disable=SC2086  # the limits are separate words
exec "$fuzzer" -max_total_time="$seconds" $limits -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$tag-" "$corpus"
