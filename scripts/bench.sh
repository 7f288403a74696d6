#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the library and the benchmark (as packaged: -O2, without the tests) and
# runs every benchmark program: each prints its calls' ratios to their floors.
# Arguments go to each program, e.g. --rounds 9 --sizes 0,10000.
# The databases live in a temporary directory in the build tree (same disk
# for both sides), removed at the end.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build="$top/build-bench"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEX_TESTS=OFF -DVARNEX_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
for program in "$build"/bench/*_bench; do
  echo "== $(basename "$program")"
  "$program" --dir "$build" "$@"
done
