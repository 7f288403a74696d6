#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (clang 16, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz, runs every seed once, then
# fuzzes all targets side by side for SECONDS each (default 30). New inputs
# go to build-fuzz/corpus/<target>, findings to build-fuzz/findings/.
#   ./scripts/fuzz.sh 3600    # an hour each
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
"$top/scripts/deps.sh"
build="$top/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$top" -B "$build" -DVARNEX_FUZZ=ON -DVARNEX_TESTS=OFF \
  -DVARNEX_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 120)

nss_wrapper=$(pkg-config --libs nss_wrapper | tr -d " ")
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
mkdir -p "$build/findings"
pids=""
for src in "$top"/tests/fuzz/corpus/*/; do
  target=$(basename "$src")
  mkdir -p "$build/corpus/$target"
  dict=""
  [ -f "$top/tests/fuzz/$target.dict" ] && dict="-dict=$top/tests/fuzz/$target.dict"
  # shellcheck disable=SC2086
  LD_PRELOAD="$nss_wrapper" "$build/tests/fuzz/$target" -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 $dict \
    -artifact_prefix="$build/findings/$target-" "$build/corpus/$target" "$src" \
    >"$build/findings/$target.log" 2>&1 &
  pids="$pids $!:$target"
done
failed=0
for entry in $pids; do
  if wait "${entry%%:*}"; then
    echo "fuzz ${entry#*:}: $(grep -m1 '^Done' "$build/findings/${entry#*:}.log")"
  else
    failed=1
    echo "fuzz ${entry#*:}: FAILED (input in $build/findings/)" >&2
    tail -n 40 "$build/findings/${entry#*:}.log" >&2
  fi
done
exit $failed
