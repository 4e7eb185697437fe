#!/bin/sh
# Builds the libFuzzer target of reflected channels with clang, in a build
# folder of its own (build-fuzz), and runs it for SECONDS (default 60) on a
# corpus seeded with small programs (tests/rechan/fuzz_seeds).
#   tests/rechan/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
fuzzer=$(tools/build-fuzz-target rechan_fuzz)
corpus=build-fuzz/rechan-corpus
mkdir -p "$corpus"
cp tests/rechan/fuzz_seeds/* "$corpus/"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=512 \
    -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix=build-fuzz/rechan- "$corpus"
