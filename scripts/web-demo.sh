#!/bin/sh
# SPDX-License-Identifier: MIT
# The web gateway's demo, run at the end of ./scripts/run.sh against its
# sandbox root: the daemon, peltovarnex-web and nginx with web/nginx-site.conf
# (plain HTTP on 127.0.0.1, so --insecure-cookies), and a page
# for the protected application. They keep running; the script prints the
# URL and stops them with `scripts/web-demo.sh stop`.
#
# usage: [VARNEX_DEMO_PORT=PORT] scripts/web-demo.sh [stop]
# VARNEX_DEMO_PORT: nginx's port on 127.0.0.1 (default 8480); the gateway
# listens on PORT+1 and the demo application on PORT+2.
set -eu
case ${1:-} in
  -h | --help) sed -n 's/^# usage: /usage: /p' "$0"; exit 0 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/sandbox-lib.sh"
sandbox="$top/build/sandbox"
run="$top/build/web-demo"
nginx_port=${VARNEX_DEMO_PORT:-8480}
gateway_port=$((nginx_port + 1))
app_port=$((nginx_port + 2))

# Stops what an earlier demo started, by the pids it recorded.
stop() {
  for f in "$run"/nginx.pid "$run"/gateway.pid "$run"/daemon.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    rm -f "$f"
  done
}
stop
[ "${1:-}" = stop ] && exit 0
# A step that fails (nginx cannot bind its port, say) stops what this run
# started; once all is up they keep running.
trap 'status=$?; [ "$status" -eq 0 ] || { stop; echo "web demo failed; stopped what it started (logs: $run)" >&2; }' EXIT

cmake --build "$top/build" -j "$(nproc)" --target peltovarnex-web peltovarnexd pam_peltovarnex >/dev/null
nss_wrapper=$(pkg-config --libs nss_wrapper | tr -d " ")
pam_wrapper=$(pkg-config --libs pam_wrapper | tr -d " ")
module="$top/build/pam/pam_peltovarnex.so"
mkdir -p "$run/nginx-tmp"
export VARNEX_ROOT="$sandbox" NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" \
  NSS_WRAPPER_GROUP="$sandbox/nss/group"

# The gateway's PAM service: the module around the password check (pam_matrix
# in place of pam_unix), with issue for the device token.
grep -q ':peltovarnex-web$' "$sandbox/nss/passdb" ||
  echo "alice:alice-password:peltovarnex-web" >>"$sandbox/nss/passdb"
sandbox_pam_service "$sandbox" peltovarnex-web "$module" issue

LD_PRELOAD="$nss_wrapper" "$top/build/daemon/peltovarnexd" >"$run/daemon.log" 2>&1 &
echo $! >"$run/daemon.pid"
for _ in $(seq 50); do [ -S "$sandbox/run/peltovarnex/socket" ] && break; sleep 0.1; done

# pam_wrapper reads the sandbox's service files (it serves a process that runs
# as root; see the README for a gateway of its own user).
LD_PRELOAD="$pam_wrapper $nss_wrapper" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$sandbox/pam.d" \
  "$top/build/web/peltovarnex-web" --listen "127.0.0.1:$gateway_port" --insecure-cookies \
  >"$run/gateway.log" 2>&1 &
echo $! >"$run/gateway.pid"

# web/nginx-site.conf without TLS, and the application it protects. nginx
# loads the site's certificate even where it listens without ssl: a
# throwaway one serves.
[ -f "$run/tls.pem" ] ||
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
    -keyout "$run/tls.key" -out "$run/tls.pem" >/dev/null 2>&1
sed -e "s|@GATEWAY@|127.0.0.1:$gateway_port|g" -e "s|@LISTEN@|127.0.0.1:$nginx_port|g" \
  -e "s|@TLS_CERT@|$run/tls.pem|g" -e "s|@TLS_KEY@|$run/tls.key|g" \
  -e "s|@APP@|127.0.0.1:$app_port|g" "$top/web/nginx-site.conf" >"$run/site.conf"
mkdir -p "$run/snippets"
ln -sf "$top/web/nginx-varnex.conf" "$run/snippets/peltovarnex-web.conf"
temp=""
for t in client_body proxy fastcgi uwsgi scgi; do temp="$temp ${t}_temp_path $run/nginx-tmp/$t;"; done
user=""
[ "$(id -u)" -eq 0 ] && user="user www-data;"
cat >"$run/nginx.conf" <<NGINX
daemon on; pid $run/nginx.pid; $user error_log $run/nginx-error.log;
events {}
http {
  access_log $run/nginx-access.log; $temp
  include $run/site.conf;
  server {
    listen 127.0.0.1:$app_port;
    default_type text/html;
    location / { return 200 "<!DOCTYPE html><title>App</title><h1>Hello \$http_x_varnex_user</h1><p>This page is behind the gateway. <a href=\"/_varnex/devices\">Your devices</a> &middot; <a href=\"/_varnex/sign-out\">Sign out</a></p>"; }
  }
}
NGINX
/usr/sbin/nginx -e "$run/nginx-error.log" -c "$run/nginx.conf" -p "$run"
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$gateway_port/_varnex/auth" 2>/dev/null && break
  sleep 0.1
done

echo "== The web gateway"
echo
echo "nginx, the daemon and peltovarnex-web run in the sandbox root ($sandbox)."
echo "Open http://127.0.0.1:$nginx_port/ and sign in as alice with alice-password;"
echo "five wrong passwords from another browser lock the account, this one stays trusted."
echo "Logs and pids: $run; stop them with: $top/scripts/web-demo.sh stop"
