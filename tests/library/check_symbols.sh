#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library's dynamic symbols are exactly the functions the public
# header declares (lines that begin with VARNEX_EXPORT), each in its
# release's version node: those after the header's "Since 6.N" line in
# PELTOVARNEX_6.N, the others in PELTOVARNEX_6. Nothing internal, no C++
# runtime, nothing missing. With a third argument, the 6.1 header: its
# functions must be exactly those of PELTOVARNEX_6.
#
# check_symbols.sh LIBRARY HEADER [HEADER_6.1]
set -eu
lib=$1 header=$2 old=${3:-}
got=$(nm -D --defined-only "$lib" | awk '$3 !~ /^PELTOVARNEX_[0-9.]+$/ {print $3}' | sort -u)
want=$(awk 'match($0, /---- Since 6\.[0-9]+ ----/) {
              node = "PELTOVARNEX_" substr($0, RSTART + 11, RLENGTH - 16) }
            /^VARNEX_EXPORT/ && match($0, /Varnex[A-Za-z]*\(/) {
              print substr($0, RSTART, RLENGTH - 1) "@@" (node ? node : "PELTOVARNEX_6") }' "$header" | sort -u)
if [ "$got" != "$want" ]; then
  echo "exported symbols or their version nodes differ from the header's functions:"
  diff -u /dev/fd/3 /dev/fd/4 3<<A 4<<B || true
$want
A
$got
B
  exit 1
fi
if [ -n "$old" ]; then
  was=$(awk '/^VARNEX_EXPORT/ && match($0, /Varnex[A-Za-z]*\(/) {
               print substr($0, RSTART, RLENGTH - 1) "@@PELTOVARNEX_6" }' "$old" | sort -u)
  [ "$was" = "$(echo "$got" | grep '@@PELTOVARNEX_6$')" ] ||
    { echo "PELTOVARNEX_6 is not exactly the 6.1 header's functions"; exit 1; }
fi
# The nodes themselves: 6.2 builds on 6, 6.3 on 6.2, 6.4 on 6.3.
readelf -V "$lib" | grep -q 'Name: PELTOVARNEX_6\.2' || { echo "no node PELTOVARNEX_6.2"; exit 1; }
readelf -V "$lib" | grep -A1 'Name: PELTOVARNEX_6\.2' | grep -q 'Parent 1: PELTOVARNEX_6$' ||
  { echo "PELTOVARNEX_6.2 does not build on PELTOVARNEX_6"; exit 1; }
readelf -V "$lib" | grep -A1 'Name: PELTOVARNEX_6\.3' | grep -q 'Parent 1: PELTOVARNEX_6\.2$' ||
  { echo "PELTOVARNEX_6.3 does not build on PELTOVARNEX_6.2"; exit 1; }
readelf -V "$lib" | grep -A1 'Name: PELTOVARNEX_6\.4' | grep -q 'Parent 1: PELTOVARNEX_6\.3$' ||
  { echo "PELTOVARNEX_6.4 does not build on PELTOVARNEX_6.3"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME.*\[libpeltovarnex\.so\.6\]' || { echo "wrong SONAME"; exit 1; }
echo "ok: $(echo "$got" | grep -c '@@PELTOVARNEX_6$') symbols in PELTOVARNEX_6," \
     "$(echo "$got" | grep -c '@@PELTOVARNEX_6\.2$') in PELTOVARNEX_6.2," \
     "$(echo "$got" | grep -c '@@PELTOVARNEX_6\.3$') in PELTOVARNEX_6.3, SONAME libpeltovarnex.so.6"
