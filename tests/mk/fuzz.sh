#!/bin/sh
# Builds the libFuzzer target of the datafile loader with clang, in a build
# folder of its own (build-fuzz), and runs it for SECONDS (default 60) on a
# corpus seeded with the Metakit fixtures.
#   tests/mk/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
fuzzer=$(tools/build-fuzz-target mk_load_fuzz)
corpus=build-fuzz/mk-corpus
mkdir -p "$corpus"
cp tests/fixtures/metakit/*.mk tests/mk/fuzz_regressions/*.mk "$corpus/"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=512 \
    -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix=build-fuzz/mk- "$corpus"
