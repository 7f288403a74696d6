#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the format and runs clang-tidy (scripts/lint.sh), then builds and
# runs every test twice: a normal build with warnings fatal, and
# one with AddressSanitizer and UndefinedBehaviorSanitizer (leaks included);
# then the threaded load test under ThreadSanitizer, the Debian packages,
# and each fuzz target for a bounded time on its corpus.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/sandbox-lib.sh"
need_root ./scripts/test.sh
trust_checkout "$top"
"$top/scripts/deps.sh"
# The house rules first: format and clang-tidy (seconds, before any build).
"$top/scripts/lint.sh"
jobs=$(nproc)
# nss_wrapper is preloaded ahead of the sanitizer runtime in the tests that
# need fake users.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
# nss_wrapper's RTLD_DEEPBIND load of libc is refused by the sanitizer
# runtime (a look-up of a user's name then aborts the process); without it
# the sanitizer builds' fake users work as the plain build's do.
export NSS_WRAPPER_DISABLE_DEEPBIND=1
for variant in build build-asan; do
  flags="-DVARNEX_WERROR=ON"
  [ "$variant" = build-asan ] && flags="$flags -DVARNEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
  echo "== $variant"
  cmake -S "$top" -B "$top/$variant" $flags -DVARNEX_REQUIRE_ALL_TESTS=ON >/dev/null
  cmake --build "$top/$variant" -j "$jobs"
  (cd "$top/$variant" && ctest --output-on-failure -j "$jobs" --timeout 300)
done
# The threaded load test once more under ThreadSanitizer (nss_wrapper's
# RTLD_DEEPBIND is refused by the sanitizer runtime).
echo "== build-tsan"
cmake -S "$top" -B "$top/build-tsan" -DVARNEX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$top/build-tsan" -j "$jobs" --target reliability_tests
(cd "$top/build-tsan" && NSS_WRAPPER_DISABLE_DEEPBIND=1 TSAN_OPTIONS="halt_on_error=1 suppressions=$top/tests/support/tsan.supp" \
  ctest --output-on-failure -R '^Load\.Threads' --timeout 300)
# The Debian packages, built from the committed tree and tested extracted.
if command -v dpkg-buildpackage >/dev/null; then
  echo "== packages"
  "$top/tests/package/package_check.sh" "$jobs"
fi
echo "== build-fuzz"
"$top/scripts/fuzz.sh" "${VARNEX_FUZZ_SECONDS:-30}"
