#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds varnexctl and the library (if needed) and runs the demo through
# varnexctl against a sandbox root in the build tree: fake users (nss_wrapper),
# a sandbox sendmail and settings file, so nothing on the host is touched.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/sandbox-lib.sh"
need_root ./scripts/run.sh
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target varnexctl pam_peltovarnex peltovarnexd >/dev/null
ctl_bin="$top/build/tools/varnexctl/varnexctl"
nss_wrapper=$(pkg-config --libs nss_wrapper | tr -d " ")
pam_wrapper=$(pkg-config --libs pam_wrapper | tr -d " ")

# The daemon's part runs pamtester as alice, who must reach the sandbox and
# the module: in a checkout other users cannot enter (a 0700 home), the
# sandbox lives in a temporary directory that build/sandbox links to.
sandbox="$top/build/sandbox"
[ -L "$sandbox" ] && rm -rf "$(readlink "$sandbox")"
rm -rf "$sandbox"
if ! reachable_by_others "$top/build"; then
  ln -s "$(mktemp -d /tmp/varnex-demo-XXXXXX)" "$sandbox"
  sandbox=$(readlink "$sandbox")
  chmod 755 "$sandbox"
  echo "(other users cannot enter $top: the sandbox is $sandbox)"
fi
mkdir -p "$sandbox/etc/peltovarnex" "$sandbox/var/lib" "$sandbox/var/log" "$sandbox/var/mail" \
  "$sandbox/usr/sbin" "$sandbox/nss"
sandbox_users "$sandbox" alice:2001 bob:2002
sandbox_pam_service "$sandbox" demo "$top/build/pam/pam_peltovarnex.so"
echo "alice:alice-password:demo" >"$sandbox/nss/passdb"
printf 'alice="alice@example.org"\n' >"$sandbox/etc/peltovarnex/mail.conf"
printf '#!/bin/sh\n{ cat; echo; } >>"%s"\n' "$sandbox/var/mail/outbox" >"$sandbox/usr/sbin/sendmail"
chmod 755 "$sandbox/usr/sbin/sendmail"

run_ctl() {
  VARNEX_ROOT="$sandbox" NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" NSS_WRAPPER_GROUP="$sandbox/nss/group" \
    LD_PRELOAD="$nss_wrapper" "$ctl_bin" "$@"
}
# Shows each command as typed, then what it printed.
ctl() {
  echo "\$ varnexctl $*"
  run_ctl "$@"
  echo
}
# As ctl, with the token on standard input (out of the process list).
ctl_token() {
  echo "\$ varnexctl $*    # the token on standard input"
  printf '%s\n' "$token" | run_ctl "$@"
  echo
}
quiet() { ctl "$@" >/dev/null; }
# A sign-in through PAM as any PAM service does it, by pamtester under
# pam_wrapper (which reads the sandbox's service files).
pam_sign_in() {
  echo "\$ echo $2 | pamtester demo $1 authenticate"
  echo "$2" | VARNEX_ROOT="$sandbox" NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" \
    NSS_WRAPPER_GROUP="$sandbox/nss/group" LD_PRELOAD="$pam_wrapper $nss_wrapper" PAM_WRAPPER=1 \
    PAM_WRAPPER_SERVICE_DIR="$sandbox/pam.d" TZ=UTC pamtester demo "$1" authenticate 2>&1 || true
  echo
}
field() { sed -n "s/^$1: *//p"; }
say() { printf '== %s\n\n' "$*"; }

echo "sandbox root: $sandbox"
echo
say "Turn the feature on and look at the host"
ctl enable
ctl status

say "alice signs in on her laptop: the service issues a device token, which she trusts"
out=$(ctl token issue --user alice --ip 192.0.2.10 --agent "Firefox/128 (alice's laptop)")
echo "$out"
token=$(echo "$out" | field token)
id=$(echo "$out" | field id)
echo "(the token is the client's secret; listings show only its id)"
echo
ctl_token trust --user alice - --ip 192.0.2.10 --agent "Firefox/128 (alice's laptop)"
ctl_token token info - --user alice

say "bob shares the laptop and trusts it too; he has a phone of his own"
ctl_token trust --user bob - --ip 192.0.2.10 --agent "Firefox/128 (alice's laptop)"
quiet token issue --user bob --ip 198.51.100.23 --agent "Mobile Safari (bob's phone)"
ctl tokens --user bob

say "Someone without the token fails five times to sign in as alice"
for i in 1 2 3 4 5; do
  ctl fail --user alice --ip 203.0.113.66 --agent "brute/1.0"
done
ctl locked accounts
say "Why can't alice sign in?"
ctl status --user alice
echo "notification log ($sandbox/var/log/peltonotify.log):"
cat "$sandbox/var/log/peltonotify.log"
echo
# The mail is handed to sendmail without waiting for it.
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$sandbox/var/mail/outbox" ] && break; sleep 0.2; done
echo "mail handed to sendmail -t -oi:"
cat "$sandbox/var/mail/outbox" 2>/dev/null || echo "(none)"
echo

say "alice's trusted laptop is not locked with her account"
ctl_token token info - --user alice
say "alice signs in through PAM with the right password: refused while locked"
pam_sign_in alice alice-password
say "The administrator unlocks alice, which also forgets her counted failures"
ctl unlock --user alice
say "Through PAM again: admitted"
pam_sign_in alice alice-password

# peltovarnexd keeps the records for services that do not run as root.
# Real libpam reads /etc/pam.d, so the demo's service file goes there under
# a name of its own and is removed at exit; pamtester runs as alice.
say "peltovarnexd: a service that does not run as root, through the daemon"
if [ "$(id -u)" -ne 0 ]; then
  echo "(skipped: as root, the demo also runs pamtester as alice through the daemon)"
  echo
else
  VARNEX_ROOT="$sandbox" NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" NSS_WRAPPER_GROUP="$sandbox/nss/group" \
    LD_PRELOAD="$nss_wrapper" "$top/build/daemon/peltovarnexd" &
  daemon_pid=$!
  service="peltovarnex-demo-$$"
  trap 'rm -f "/etc/pam.d/$service"; kill "$daemon_pid" 2>/dev/null || true' EXIT
  # alice's pamtester loads a copy of the module from the sandbox, which
  # she can reach wherever the checkout lies.
  mkdir -p "$sandbox/lib"
  cp "$top/build/pam/pam_peltovarnex.so" "$sandbox/lib/"
  sed "s|$top/build/pam/pam_peltovarnex.so|$sandbox/lib/pam_peltovarnex.so|" "$sandbox/pam.d/demo" \
    >"/etc/pam.d/$service"
  echo "alice:alice-password:$service" >>"$sandbox/nss/passdb"
  chmod 755 "$sandbox"
  for _ in $(seq 50); do [ -S "$sandbox/run/peltovarnex/socket" ] && break; sleep 0.1; done
  echo "peltovarnexd serves $sandbox/run/peltovarnex/socket (mode $(stat -c %a "$sandbox/run/peltovarnex/socket"))"
  echo
  # pamtester as uid 2001 (alice), with real libpam and the module asking the daemon.
  as_alice() {
    echo "\$ echo $2 | setpriv --reuid 2001 --regid 2001 --clear-groups pamtester $service $1 authenticate"
    echo "$2" | setpriv --reuid 2001 --regid 2001 --clear-groups env -i VARNEX_ROOT="$sandbox" \
      NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" NSS_WRAPPER_GROUP="$sandbox/nss/group" \
      LD_PRELOAD="$nss_wrapper" TZ=UTC PATH=/usr/bin:/bin pamtester "$service" "$1" authenticate 2>&1 || true
    echo
  }
  for i in 1 2 3 4 5; do as_alice alice wrong; done
  ctl locked accounts
  say "alice's right password, while locked: refused, with the lock's end"
  as_alice alice alice-password
  say "She cannot record a failure for bob, nor read his lock"
  as_alice bob wrong
  ctl status --user bob
  say "The administrator unlocks her: admitted through the daemon"
  ctl unlock --user alice
  as_alice alice alice-password
  kill "$daemon_pid"
  wait "$daemon_pid" 2>/dev/null || true
  rm -f "/etc/pam.d/$service"
  trap - EXIT
fi

say "Three failures with the laptop's token lock that token (trusted-attempts 3)"
ctl config trusted-attempts 3
for i in 1 2 3; do
  ctl_token fail --user alice --token - --ip 192.0.2.10 --agent "Firefox/128 (alice's laptop)"
done
ctl locked tokens
ctl unlock --id "$id"
quiet config trusted-attempts 10

say "A token known only by its id is inspected and destroyed by it"
spare=$(ctl token issue --user alice --ip 192.0.2.98 --agent "spare" | field id)
ctl token info "$spare"
ctl token destroy "$spare"

say "alice's old phone token is destroyed"
phone=$(ctl token issue --user alice --ip 192.0.2.99 --agent "old phone" | field token)
ctl token destroy "$phone"

say "Everything that is recorded"
ctl tokens
ctl tokens --user alice
ctl locked
ctl config

say "bob leaves the host: the sweep removes what his account left"
sed -i '/^bob:/d' "$sandbox/nss/passwd"
ctl sweep
echo "(the laptop's token went too: bob trusted it last, which made him its owner)"
echo
ctl tokens --user 2002 --json
ctl status

db="$sandbox/var/lib/peltovarnex/db.sqlite"
echo "database file: $db"
echo "tables: $(sqlite3 "$db" .tables | tr -s ' \n' ' ')"
echo "journal mode: $(sqlite3 "$db" 'PRAGMA journal_mode')"

# The web gateway behind nginx, left running for a browser.
"$top/scripts/web-demo.sh"
