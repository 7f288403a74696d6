#!/bin/sh
# SPDX-License-Identifier: MIT
# The house rules as a check: every C and C++ source formatted as
# .clang-format says, and clang-tidy (.clang-tidy) without a finding.
# Configures build-lint for its compile commands (nothing is built there).
# clang 16's tools, as the fuzz build's compiler (14's cannot parse
# std::source_location of the installed libstdc++).
#
# A finding fails it (VARNEX_LINT=enforce, the default); VARNEX_LINT=report
# prints the findings and succeeds; VARNEX_LINT=off skips the check.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${VARNEX_LINT:-enforce}
[ "$mode" = off ] && exit 0
cd "$top"
. "$top/scripts/sandbox-lib.sh"
trust_checkout "$top"
# Our sources; the 6.1 header is kept byte for byte as it was released.
files=$(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^tests/library/abi61/')

out="$top/build-lint"
mkdir -p "$out"
findings=0
echo "== lint: clang-format"
if ! clang-format-16 --dry-run --Werror $files 2>"$out/format"; then
  findings=1
  grep -c 'error:' "$out/format" | sed 's/^/   lines to reformat: /'
  [ "$mode" = report ] || cat "$out/format"
fi

echo "== lint: clang-tidy"
cmake -S "$top" -B "$out" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The translation units of the compile commands; headers are checked
# through them: the project's own, by a filter anchored to this checkout, so
# that where it lies (~/src, /usr/local/src) adds or drops none.
top_re=$(printf '%s' "$top" | sed 's/[]\.^$*+?(){}|[]/\\&/g')
filter="^$top_re/(src|common|platform|pam|tools|tests|bench|include)/"
units=$(echo "$files" | grep -E '\.(c|cpp)$' | grep -v '^tests/fuzz/')
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# One output file per unit, so that parallel runs cannot interleave lines;
# clang-tidy's status says little, the findings decide.
rm -rf "$out/tidy.d"
mkdir -p "$out/tidy.d"
echo "$units" | xargs -P "$jobs" -I{} sh -c \
  'clang-tidy-16 -p "$1" --quiet --header-filter="$3" "$2" >"$1/tidy.d/$(echo "$2" | tr / _)" 2>/dev/null || :' \
  lint "$out" {} "$filter"
cat "$out"/tidy.d/* >"$out/tidy"
if grep -aq ': warning: \|: error: ' "$out/tidy"; then
  findings=1
  grep -a ': warning: \|: error: ' "$out/tidy" | sort -u >"$out/tidy.short"
  sed 's/^/   /' "$out/tidy.short" | sed -n '1,40p'
  echo "   findings: $(wc -l <"$out/tidy.short") (all in build-lint/tidy)"
fi

if [ "$findings" -ne 0 ]; then
  if [ "$mode" = report ]; then
    echo "== lint: findings reported, not enforced (VARNEX_LINT=report)"
    exit 0
  fi
  echo "== lint: failed" >&2
  exit 1
fi
echo "== lint: clean"
