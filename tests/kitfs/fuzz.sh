#!/bin/sh
# Builds the libFuzzer target of the kit index with clang, in a build folder
# of its own (build-fuzz), and runs it for SECONDS (default 60) on a corpus
# seeded with payloads of both layouts (with and without modes and
# checksums, files stored plain and compressed) and the regressions.
#   tests/kitfs/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
fuzzer=$(tools/build-fuzz-target kit_index_fuzz)
corpus=build-fuzz/kit-corpus
mkdir -p "$corpus"
cp tests/fixtures/metakit/payload_*.mk tests/kitfs/fuzz_seeds/* "$corpus/"
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=512 \
    -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix=build-fuzz/kit- "$corpus"
