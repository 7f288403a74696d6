#!/bin/sh
# Builds and runs every test twice: a normal build with warnings fatal, and
# one with AddressSanitizer and UndefinedBehaviorSanitizer (leaks included);
# then fuzzes each fuzz target for a bounded time on its corpus.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc)
# nss_wrapper is preloaded ahead of the sanitizer runtime in the tests that
# need fake users.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
for variant in build build-asan; do
  flags="-DVARNEX_WERROR=ON"
  [ "$variant" = build-asan ] && flags="$flags -DVARNEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
  echo "== $variant"
  cmake -S "$top" -B "$top/$variant" $flags >/dev/null
  cmake --build "$top/$variant" -j "$jobs"
  (cd "$top/$variant" && ctest --output-on-failure -j "$jobs" --timeout 300)
done
echo "== build-fuzz"
"$top/scripts/fuzz.sh" "${VARNEX_FUZZ_SECONDS:-30}"
