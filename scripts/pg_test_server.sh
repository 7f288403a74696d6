#!/bin/sh
# SPDX-License-Identifier: MIT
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
#   pg_test_server.sh standby PRIMARY STATEFILE
#                                       starts a streaming standby of the
#                                       server PRIMARY names, which then
#                                       commits synchronously with it
#   pg_test_server.sh promote STATEFILE makes a standby the primary
#   pg_test_server.sh pgbouncer SERVER MODE STATEFILE
#                                       starts pgbouncer (pool_mode MODE, two
#                                       server connections) before SERVER;
#                                       stop removes it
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

new_dir() {
  dir=$(mktemp -d /tmp/varnex-pg-XXXXXX)
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  chmod 0755 "$dir"
}

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  as_server "$bindir/pg_ctl" -D "$1/data" -l "$1/log" -w -t 60 \
    -o "-k $1 -c listen_addresses= -c max_connections=${VARNEX_PG_MAX_CONNECTIONS:-200}" start >/dev/null
}

case $cmd in
start)
  new_dir
  as_server "$bindir/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --no-sync >"$dir/initdb.log"
  pg_start "$dir"
  printf '%s\n' "$dir" >"$state"
  ;;
standby)
  primary=$(cat "$2")
  state=${3:?state file}
  new_dir
  as_server "$bindir/pg_basebackup" -h "$primary" -U postgres -D "$dir/data" -R -X stream \
    --no-sync -c fast
  pg_start "$dir"
  # Every commit on the primary now waits for this standby's flush.
  as_server "$bindir/psql" -h "$primary" -U postgres -d postgres -qAt \
    -c "ALTER SYSTEM SET synchronous_standby_names = '*'" -c "SELECT pg_reload_conf()" >/dev/null
  printf '%s\n' "$dir" >"$state"
  ;;
promote)
  as_server "$bindir/pg_ctl" -D "$(cat "$state")/data" -w promote >/dev/null
  ;;
pgbouncer)
  server=$(cat "$2")
  mode=${3:?pool mode}
  state=${4:?state file}
  new_dir
  printf '%s\n' "[databases]" "* = host=$server user=postgres" "[pgbouncer]" "listen_addr =" \
    "listen_port = 5432" "unix_socket_dir = $dir" "auth_type = any" "pool_mode = $mode" \
    "default_pool_size = 2" "max_client_conn = 200" "pidfile = $dir/pgbouncer.pid" \
    "logfile = $dir/pgbouncer.log" >"$dir/pgbouncer.ini"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pgbouncer.ini"
  as_server pgbouncer -d -q "$dir/pgbouncer.ini"
  i=0
  while [ ! -S "$dir/.s.PGSQL.5432" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  [ -S "$dir/.s.PGSQL.5432" ] || { cat "$dir/pgbouncer.log" >&2; exit 1; }
  printf '%s\n' "$dir" >"$state"
  ;;
stop | halt | restart)
  [ -f "$state" ] || exit 0
  dir=$(cat "$state")
  if [ -f "$dir/pgbouncer.pid" ]; then
    kill "$(cat "$dir/pgbouncer.pid")" 2>/dev/null || true
    rm -rf "$dir" "$state"
    exit 0
  fi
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
  echo "usage: $0 start|stop|halt|resume|restart|promote STATEFILE" >&2
  echo "       $0 standby PRIMARY STATEFILE | pgbouncer SERVER MODE STATEFILE" >&2
  exit 2
  ;;
esac
