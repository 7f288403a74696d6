#!/bin/sh
# The shared library's dynamic symbols are exactly the exported functions of
# the public header: nothing internal, no C++ runtime, nothing missing.
set -eu
lib=$1 header=$2
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^PELTOVARNEX_6\(\.2\)\?$' | sort -u)
want=$(grep -o 'Varnex[A-Za-z]*(' "$header" | tr -d '(' | sort -u)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ from the header's functions:"
  diff -u /dev/fd/3 /dev/fd/4 3<<A 4<<B || true
$want
A
$got
B
  exit 1
fi
# The store's calls came with 6.2; the others keep their node.
for f in VarnexStoreName VarnexStoreCheck; do
  nm -D --defined-only "$lib" | grep -q " $f@@PELTOVARNEX_6.2\$" || { echo "$f is not in PELTOVARNEX_6.2"; exit 1; }
done
readelf -d "$lib" | grep -q 'SONAME.*\[libpeltovarnex\.so\.6\]' || { echo "wrong SONAME"; exit 1; }
echo "ok: $(echo "$got" | wc -l) symbols, SONAME libpeltovarnex.so.6"
