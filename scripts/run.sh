#!/bin/sh
# Builds the library (if needed) and runs the demo against a sandbox root in
# the build tree, so nothing on the host is touched.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target varnex_demo >/dev/null
sandbox="$top/build/sandbox"
rm -rf "$sandbox"
mkdir -p "$sandbox"
VARNEX_ROOT="$sandbox" "$top/build/varnex_demo"
db="$sandbox/var/lib/peltovarnex/db.sqlite"
echo "database file: $db"
echo "tables: $(sqlite3 "$db" .tables | tr -s ' \n' ' ')"
echo "journal mode: $(sqlite3 "$db" 'PRAGMA journal_mode')"
