#!/bin/sh
# A throw-away PostgreSQL server for the tests: its own cluster in a new
# temporary directory, reachable only through a Unix socket in that
# directory (no TCP), trusting local connections as user postgres.
#
#   pg_test_server.sh start STATEFILE   starts one; STATEFILE then holds the
#                                       socket directory (the libpq host)
#   pg_test_server.sh stop STATEFILE    stops it and removes its directory
#   pg_test_server.sh halt STATEFILE    stops it at once, keeping its data
#   pg_test_server.sh resume STATEFILE  starts a halted one again
#   pg_test_server.sh restart STATEFILE halt, then resume
#
# The server refuses to run as root, so a root caller runs it as the
# postgres user (Debian's postgresql package creates it).
set -eu
cmd=${1:?start, stop, halt, resume or restart}
state=${2:?state file}

bindir=""
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V); do
  [ -x "$d/pg_ctl" ] && bindir=$d
done
[ -n "$bindir" ] || { echo "no PostgreSQL server installed (Debian: postgresql)" >&2; exit 1; }

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  as_server "$bindir/pg_ctl" -D "$1/data" -l "$1/log" -w -t 60 \
    -o "-k $1 -c listen_addresses= -c max_connections=200" start >/dev/null
}

case $cmd in
start)
  dir=$(mktemp -d /tmp/varnex-pg-XXXXXX)
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  chmod 0755 "$dir"
  as_server "$bindir/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --no-sync >"$dir/initdb.log"
  pg_start "$dir"
  printf '%s\n' "$dir" >"$state"
  ;;
stop | halt | restart)
  [ -f "$state" ] || exit 0
  dir=$(cat "$state")
  as_server "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  case $cmd in
  restart) pg_start "$dir" ;;
  stop) rm -rf "$dir" "$state" ;;
  esac
  ;;
resume)
  pg_start "$(cat "$state")"
  ;;
*)
  echo "usage: $0 start|stop|halt|resume|restart STATEFILE" >&2
  exit 2
  ;;
esac
