#!/bin/sh
# Runs the randomized differential test over more seeds than ctest does.
# Usage: tests/mk/differential.sh [FIRST [COUNT [STEPS]]] (build folder:
# build/, or $VARNEX_BUILD). Prints each failing seed with its operations.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${VARNEX_BUILD:-$here/../../build}
first=${1:-1}
count=${2:-2000}
steps=${3:-40}
tmp=${TMPDIR:-/tmp}
# Commits sync: a memory filesystem makes them cheap.
[ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
dir=$(mktemp -d "$tmp/varnex-differential-XXXXXX")
trap 'rm -rf "$dir"' EXIT
script=$dir/run.tcl
cat >"$script" <<TCL
source [file join {$here} differential.tcl]
load {} Mk4tcl
set failed 0
for {set seed $first} {\$seed < $first + $count} {incr seed} {
    set failure [diff::run \$seed $steps {$dir}]
    if {\$failure ne ""} { puts \$failure\n; incr failed }
}
puts "$count seeds from $first: \$failed failed"
exit [expr {\$failed > 0}]
TCL
# Not exec: the trap removes the folder when the run ends.
"$build/mk_checksh" "$script"
