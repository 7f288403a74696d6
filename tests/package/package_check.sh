#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the committed tree (git archive HEAD) as
# dpkg-buildpackage does on a build machine, runs lintian on them, and tests
# what they hold from a tree they are extracted into (dpkg-deb -x), never by
# installing them: where each file lies, what the library and the module
# export, the symbols file a dependant's minimum version comes from, the
# units, the timer, the log rotation, the maintainer scripts (group, state
# directory, enabled units, purge), and sign-ins through real libpam with
# the packaged module, library, varnexctl and daemon.
#
# package_check.sh [JOBS]
set -eu
jobs=${1:-$(nproc)}
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/scripts/sandbox-lib.sh"
tmp=$(mktemp -d /tmp/varnex-deb-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# The build, from what is committed.
src=$tmp/src
mkdir "$src"
git -C "$top" archive HEAD | tar -x -C "$src"
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$tmp/build.log" 2>&1 ||
  { tail -n 40 "$tmp/build.log"; fail "dpkg-buildpackage failed (log above)"; }
lintian --fail-on error,warning "$tmp"/*.changes 2>"$tmp/lintian.err" ||
  { cat "$tmp/lintian.err"; fail "lintian found errors or warnings"; }
# The source package too, from the same tree and an upstream tarball of it.
srcpkg=$tmp/source
mkdir "$srcpkg"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
git -C "$top" archive HEAD | tar -x -C "$srcpkg" --one-top-level=tree
tar --exclude=./debian -czf "$srcpkg/libpeltovarnex_${version%-*}.orig.tar.gz" -C "$srcpkg/tree" .
(cd "$srcpkg/tree" && dpkg-source -b .) >"$tmp/source.log" 2>&1 ||
  { cat "$tmp/source.log"; fail "dpkg-source failed (log above)"; }
lintian --fail-on error,warning "$srcpkg"/*.dsc 2>"$tmp/lintian-source.err" ||
  { cat "$tmp/lintian-source.err"; fail "lintian found errors or warnings in the source package"; }

# Each package's files into one tree, its control files beside it.
root=$tmp/root
mkdir "$tmp/control"
for deb in "$tmp"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  pkg=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -e "$deb" "$tmp/control/$pkg"
done
for pkg in libpeltovarnex6 libpeltovarnex6-pg libpeltovarnex-dev libpam-peltovarnex peltovarnex-tools peltovarnex-web; do
  [ -d "$tmp/control/$pkg" ] || fail "no package $pkg"
done
# libpq (and what it pulls in) only on hosts that install the PostgreSQL
# module; the module in that package and nowhere else.
for pkg in "$tmp"/control/*; do
  case ${pkg##*/} in libpeltovarnex6-pg) continue ;; esac
  ! grep -q '^Depends:.*libpq' "$pkg/control" || fail "${pkg##*/} depends on libpq"
done
grep -q '^Depends:.*libpq5' "$tmp/control/libpeltovarnex6-pg/control" || fail "libpeltovarnex6-pg does not depend on libpq5"
[ "$(dpkg-deb -c "$tmp"/libpeltovarnex6-pg_*.deb | grep -c 'varnex_pg\.so$')" = 1 ] &&
  ! dpkg-deb -c "$tmp"/libpeltovarnex6_*.deb | grep -q 'varnex_pg\.so$' || fail "varnex_pg.so is not in libpeltovarnex6-pg alone"
lib=$root/usr/lib/$ma
module=$root/lib/$ma/security/pam_peltovarnex.so
ctl_bin=$root/usr/sbin/varnexctl
profiles="peltovarnex-preauth peltovarnex-authfail peltovarnex-authsucc"
for f in "$lib/libpeltovarnex.so.6" "$module" "$ctl_bin" "$root/usr/include/peltovarnex.h" \
         "$lib/pkgconfig/peltovarnex.pc" "$lib/cmake/PeltoVarnex/PeltoVarnexConfig.cmake" \
         "$root/usr/share/man/man8/varnexctl.8.gz" "$root/usr/share/man/man8/pam_peltovarnex.8.gz"; do
  [ -e "$f" ] || fail "missing ${f#"$root"}"
done

# The module and the library export what they should; the library's SONAME.
"$src/tests/pam/check_pam_symbols.sh" "$module" >/dev/null || fail "the packaged PAM module exports more than pam_sm_*"
"$src/tests/library/check_symbols.sh" "$lib/libpeltovarnex.so.6" "$src/include/peltovarnex.h" >/dev/null ||
  fail "the packaged library's exports or SONAME differ from the header's"

# The symbols file lists exactly what the library exports, each symbol (and
# each version node) with its node's release as minimum version.
symbols=$tmp/control/libpeltovarnex6/symbols
[ "$(head -n 1 "$symbols")" = "libpeltovarnex.so.6 libpeltovarnex6 #MINVER#" ] || fail "symbols file: wrong first line"
want=$(nm -D --defined-only --with-symbol-versions "$lib/libpeltovarnex.so.6" | awk '
  $2 == "A" { node = $3 } $2 != "A" { split($3, p, "@@"); node = p[2] }
  { version = node; sub(/^PELTOVARNEX_/, "", version); print ($2 == "A" ? node "@" node : p[1] "@" node), version }' | sort)
got=$(awk '/^ / { print $1, $2 }' "$symbols" | sort)
[ "$got" = "$want" ] || { printf '%s\n' "$want" >"$tmp/want"; printf '%s\n' "$got" >"$tmp/got"
  diff -u "$tmp/want" "$tmp/got" || true; fail "symbols file differs from the library's exports"; }

# A dependant built against the -dev package (pkg-config and find_package)
# gets the minimum version of the newest node it calls into: dpkg-shlibdeps
# reads the symbols file from a package build tree as on a build machine.
dep=$tmp/dependant
mkdir -p "$dep/debian/consumer/DEBIAN" "$dep/debian/consumer/usr/bin" "$dep/debian/libpeltovarnex6/DEBIAN"
cp -a "$root/usr" "$dep/debian/libpeltovarnex6/"
cp "$symbols" "$dep/debian/libpeltovarnex6/DEBIAN/"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$dep/debian/control"
new=$(awk '/^ / { print $2 }' "$symbols" | sort -uV | tail -n 1)  # the newest node's release
first=$(awk '/^ / { print $2 }' "$symbols" | sort -uV | head -n 1)
[ "$new" != "$first" ] || fail "symbols file has one release only"
# A program that calls one function of the release named VERSION.
calls_one_of() {  # VERSION FILE
  name=$(awk -v v="$1" '$2 == v && $1 !~ /^PELTOVARNEX/ { sub(/@.*/, "", $1); print $1; exit }' "$symbols")
  printf '#include <peltovarnex.h>\nint main(void) {\n  void (*volatile f)(void) = (void (*)(void))%s;\n  return f == 0;\n}\n' \
    "$name" >"$2"
}
calls_one_of "$first" "$dep/old.c"
calls_one_of "$new" "$dep/new.c"
for c in old new; do
  # shellcheck disable=SC2046
  PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
    cc -std=c99 -Wall -Werror $(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
       pkg-config --cflags peltovarnex) "$dep/$c.c" \
       $(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --libs peltovarnex) \
       -o "$dep/debian/consumer/usr/bin/$c" || fail "a dependant does not build against the -dev package"
done
depends() { (cd "$dep" && dpkg-shlibdeps -O "-ldebian/libpeltovarnex6/usr/lib/$ma" "debian/consumer/usr/bin/$1") |
            grep -o 'libpeltovarnex6 ([^)]*)'; }
[ "$(depends old)" = "libpeltovarnex6 (>= $first)" ] || fail "a dependant of release $first gets $(depends old)"
[ "$(depends new)" = "libpeltovarnex6 (>= $new)" ] || fail "a dependant of release $new gets $(depends new)"
{ cmake -S "$src/tests/package/install_consumer" -B "$dep/cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DVARNEX_WANT_VERSION="$new" && cmake --build "$dep/cmake"; } >"$dep/cmake.log" 2>&1 ||
  { cat "$dep/cmake.log"; fail "find_package(PeltoVarnex) against the -dev package failed"; }
LD_LIBRARY_PATH=$lib "$dep/cmake/consumer" >/dev/null || fail "the find_package consumer fails against the packaged library"

# The daemon's and the gateway's files; the daemon's settings a conffile.
for f in usr/sbin/peltovarnexd usr/share/man/man8/peltovarnexd.8.gz lib/systemd/system/peltovarnexd.socket \
         lib/systemd/system/peltovarnexd.service etc/peltovarnex/daemon.conf usr/sbin/peltovarnex-web \
         usr/share/man/man8/peltovarnex-web.8.gz lib/systemd/system/peltovarnex-web.service \
         usr/share/peltovarnex-web/nginx-varnex.conf; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
grep -qx /etc/peltovarnex/daemon.conf "$tmp/control/peltovarnex-tools/conffiles" || fail "daemon.conf is no conffile"
# Enabled on installation; the gateway waits for its nginx and PAM service.
enabled="peltovarnexd.socket peltovarnex-sweep.timer"

# The units parse and name programs the packages hold: systemd-analyze
# verifies them in a root made of the extracted tree and the host's units.
sysroot=$tmp/sysroot
cp -a "$root" "$sysroot"
cp -an /lib/systemd/system/. "$sysroot/lib/systemd/system/"
for unit in "$root"/lib/systemd/system/*; do
  # A warning (an unknown key, a missing program) fails too.
  out=$(systemd-analyze --man=no --root="$sysroot" verify "/lib/systemd/system/${unit##*/}" 2>&1) ||
    fail "${unit##*/}: $out"
  [ -z "$out" ] || fail "${unit##*/}: $out"
done
# The sweep runs when its timer fires, not on installation.
postinst=$tmp/control/peltovarnex-tools/postinst
! grep -q "deb-systemd-invoke .*peltovarnex-sweep.service" "$postinst" || fail "postinst starts the sweep"

# The tools package's maintainer scripts, run as dpkg runs them but in a
# mount namespace of their own over copies of /etc and an empty /var/lib,
# with the packaged units and tmpfiles.d file where systemd looks: the group
# is made, the state directory too and the units enabled; purging keeps the
# group while an account uses it, and the database always.
if unshare -m true 2>/dev/null; then
  mkdir "$tmp/etc" "$tmp/varlib"
  cp -a /etc/. "$tmp/etc/"
  unshare -m env tmp="$tmp" sysroot="$sysroot" enabled="$enabled" sh -eus >"$tmp/scripts.log" 2>&1 <<'SCRIPTS' || { cat "$tmp/scripts.log"; fail "maintainer scripts (above)"; }
mount --make-rprivate /
mount --bind "$tmp/etc" /etc
mount --bind "$tmp/varlib" /var/lib
mount --bind "$sysroot/lib/systemd/system" /lib/systemd/system
mount --bind "$sysroot/usr/lib/tmpfiles.d" /usr/lib/tmpfiles.d
scripts=$tmp/control/peltovarnex-tools
export DPKG_MAINTSCRIPT_PACKAGE=peltovarnex-tools DPKG_MAINTSCRIPT_ARCH=$(dpkg --print-architecture)
no() { echo "maintainer scripts: $*" >&2; exit 1; }
kept() { "$scripts/postrm" purge 2>/dev/null; getent group peltovarnex >/dev/null; }
"$scripts/postinst" configure ""
gid=$(getent group peltovarnex | cut -d: -f3)
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || no "postinst made no system group peltovarnex"
[ "$(stat -c %a /var/lib/peltovarnex)" = 700 ] || no "postinst made no /var/lib/peltovarnex 0700"
for unit in $enabled; do
  ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1 || no "$unit is not enabled"
done
"$scripts/postinst" configure 6.2.0-1 || no "postinst fails on an upgrade"
DPKG_MAINTSCRIPT_PACKAGE=peltovarnex-web "$tmp/control/peltovarnex-web/postinst" configure ""
id -nG peltovarnex-web 2>/dev/null | grep -qx peltovarnex-web || no "the gateway's postinst made no user peltovarnex-web"
! ls /etc/systemd/system/*.wants/peltovarnex-web.service >/dev/null 2>&1 || no "the gateway is enabled"
echo records >/var/lib/peltovarnex/db.sqlite
adduser --system --quiet --no-create-home web
adduser --quiet web peltovarnex
kept || no "purge removed the group while an account is in it"
deluser --quiet web peltovarnex
adduser --system --quiet --no-create-home --ingroup peltovarnex keeper
kept || no "purge removed the group that is an account's primary group"
deluser --quiet keeper
! kept || no "purge kept the group nobody uses"
[ -f /var/lib/peltovarnex/db.sqlite ] || no "purge removed the database"
for unit in $enabled; do
  ! ls /etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1 || no "$unit is still enabled after purge"
done
SCRIPTS
else
  echo "package check: maintainer scripts not run (no mount namespace here); their parts checked alone"
  for unit in $enabled; do
    grep -q "deb-systemd-helper enable '$unit'" "$postinst" || fail "postinst does not enable $unit"
  done
  systemd-tmpfiles --root="$sysroot" --create peltovarnex-tools.conf || fail "systemd-tmpfiles failed"
  [ "$(stat -c '%a %u %g' "$sysroot/var/lib/peltovarnex")" = "700 0 0" ] ||
    fail "/var/lib/peltovarnex is $(stat -c '%a %u %g' "$sysroot/var/lib/peltovarnex")"
fi

# logrotate reads its file without an error.
logrotate -d -s "$tmp/logrotate.state" "$root/etc/logrotate.d/peltovarnex-tools" >"$tmp/logrotate.log" 2>&1 ||
  { cat "$tmp/logrotate.log"; fail "logrotate refuses its file"; }
grep -q "^rotating pattern: /var/log/peltonotify.log " "$tmp/logrotate.log" || fail "logrotate does not rotate peltonotify.log"

# The pam-auth-update profiles, enabled as README.Debian says in a mount
# namespace over copies of /etc/pam.d and /var/lib/pam, from the host's unix
# and capability profiles and the packaged ones: common-auth becomes the
# manual page's stack (its EXAMPLES). Beside a Kerberos profile (as
# libpam-krb5's), every jump on success still lands on pam_permit. The
# prerm then takes them out and leaves a stack without the module. The
# stacks are kept for the sign-ins below.
stacks=$tmp/stacks
mkdir -p "$stacks"
if unshare -m true 2>/dev/null; then
  for p in unix capability; do
    [ -f "/usr/share/pam-configs/$p" ] || fail "the host has no pam-configs/$p (libpam-runtime, libpam-cap)"
  done
  cat >"$tmp/krb5-profile" <<'KRB5'
Name: Kerberos authentication
Default: yes
Priority: 704
Auth-Type: Primary
Auth:
	[success=end default=ignore]	pam_krb5.so minimum_uid=1000
Auth-Initial:
	[success=end default=ignore]	pam_krb5.so minimum_uid=1000
KRB5
  unshare -m env tmp="$tmp" root="$root" stacks="$stacks" profiles="$profiles" sh -eus >"$tmp/profiles.log" 2>&1 <<'PROFILES' || { cat "$tmp/profiles.log"; fail "pam-auth-update profiles (above)"; }
mount --make-rprivate /
# pam-auth-update keeps the chosen profiles in debconf's database: a private
# copy, so the host's choice is neither read nor changed.
mkdir "$tmp/debconf"
cp -a /var/cache/debconf/. "$tmp/debconf/"
mount --bind "$tmp/debconf" /var/cache/debconf
auth_lines() { grep '^auth' /etc/pam.d/common-auth | sed 's/\\-/-/g' | awk '{ $1 = $1; print }'; }
fresh() {  # PROFILE...: a private /etc/pam.d, /var/lib/pam and pam-configs with these
  d=$(mktemp -d "$tmp/pam-XXXXXX")
  mkdir "$d/pam.d" "$d/varlib" "$d/configs"
  cp -a /etc/pam.d/. "$d/pam.d/"
  # Service files other tests on this host add for a while (each names the
  # module by path) are not the system's stack: the prerm would name them.
  grep -l pam_peltovarnex "$d/pam.d"/* 2>/dev/null | xargs -r rm -f
  for p in "$@"; do
    if [ -f "$root/usr/share/pam-configs/$p" ]; then cp "$root/usr/share/pam-configs/$p" "$d/configs/"
    elif [ "$p" = krb5 ]; then cp "$tmp/krb5-profile" "$d/configs/krb5"
    else cp "/usr/share/pam-configs/$p" "$d/configs/"; fi
  done
  mount --bind "$d/pam.d" /etc/pam.d
  mount --bind "$d/varlib" /var/lib/pam
  mount --bind "$d/configs" /usr/share/pam-configs
  echo "libpam-runtime libpam-runtime/profiles multiselect unix, capability" | debconf-set-selections
  DEBIAN_FRONTEND=noninteractive pam-auth-update --force --package
}
no() { echo "profiles: $*" >&2; exit 1; }
# A package's Default: no profile stays off until enabled.
fresh unix capability $profiles
! grep -q pam_peltovarnex /etc/pam.d/common-auth || no "the profiles are on before they are enabled"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive pam-auth-update --enable $profiles
# The one difference pam-auth-update makes: pam_unix after another primary
# module takes its password (try_first_pass); preauth asks for none.
auth_lines | sed 's/ try_first_pass$//' >"$tmp/got"
awk '/^\.SH EXAMPLES/ { e = 1 } e && /^\.nf/ { n = 1; next } e && n && /^\.fi/ { exit } e && n' \
  "$tmp/src/pam/pam_peltovarnex.8" | grep '^auth' | sed 's/\\-/-/g' | awk '{ $1 = $1; print }' >"$tmp/want"
[ -s "$tmp/want" ] || no "no stack in the manual page's EXAMPLES"
diff -u "$tmp/want" "$tmp/got" || no "common-auth differs from the manual page's stack"
cp /etc/pam.d/common-auth "$stacks/enabled"
# The prerm on removal: no line names the module, the rest is as before.
DPKG_MAINTSCRIPT_PACKAGE=libpam-peltovarnex "$tmp/control/libpam-peltovarnex/prerm" remove 2>"$tmp/prerm.err"
! grep -q pam_peltovarnex /etc/pam.d/common-auth || no "common-auth names the module after the prerm"
[ ! -s "$tmp/prerm.err" ] || { cat "$tmp/prerm.err"; no "the prerm warns with no line of the module left"; }
cp /etc/pam.d/common-auth "$stacks/removed"
# Beside Kerberos: each success jump lands on pam_permit, authfail is
# last before pam_deny, preauth first.
fresh unix capability krb5 $profiles
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive pam-auth-update --enable $profiles
auth_lines >"$tmp/krb5.got"
awk '{ print NR": "$0 }' "$tmp/krb5.got"
awk '
  $3 == "pam_permit.so" { permit = NR }
  match($2, /success=[0-9]+/) { jump[NR] = NR + 1 + substr($2, RSTART + 8, RLENGTH - 8) }
  { line[NR] = $3 " " $4 }
  END {
    if (line[1] != "pam_peltovarnex.so preauth") { print "preauth is not first"; exit 1 }
    for (i in jump) if (jump[i] != permit) { print "line " i " jumps to " jump[i] ", not to pam_permit at " permit; exit 1 }
    for (i = 1; i <= NR; i++) if (line[i] == "pam_peltovarnex.so authfail" && line[i + 1] != "pam_deny.so ") { print "authfail is not before pam_deny"; exit 1 }
    n = 0; for (i in jump) n++
    if (n != 2) { print n " jumps, not 2 (krb5, unix)"; exit 1 }
  }' "$tmp/krb5.got" || no "the stack beside Kerberos (above)"
PROFILES
else
  echo "package check: pam-auth-update profiles not run (no mount namespace here)"
fi

# One account's sign-ins through real libpam (pamtester under pam_wrapper)
# with the packaged module, library and varnexctl: admitted, locked after the
# threshold, refused with the right password, unlocked, admitted.
sandbox=$tmp/sandbox
mkdir -p "$sandbox/etc/peltovarnex" "$sandbox/var/lib" "$sandbox/var/log" "$sandbox/nss" "$sandbox/pam.d"
sandbox_users "$sandbox" alice:2001
echo "alice:right-password:signin" >"$sandbox/nss/passdb"
sandbox_pam_service "$sandbox" signin "$module"
run() {
  env VARNEX_ROOT="$sandbox" NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" NSS_WRAPPER_GROUP="$sandbox/nss/group" \
    LD_LIBRARY_PATH="$lib" "$@"
}
ctl() { run LD_PRELOAD="$(pkg-config --libs nss_wrapper | tr -d ' ')" "$ctl_bin" "$@"; }
pam_in_sandbox() {  # PASSWORD [VAR=VALUE...]: pamtester under pam_wrapper, root's as sshd's
  password=$1
  shift
  echo "$password" | run "$@" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$sandbox/pam.d" \
    LD_PRELOAD="$(pkg-config --libs pam_wrapper | tr -d ' ') $(pkg-config --libs nss_wrapper | tr -d ' ')" \
    pamtester signin alice authenticate
}
# Admitted, locked after the threshold, refused with the right password and
# told until when, listed, unlocked, admitted. SIGN_IN PASSWORD signs alice
# in; its output goes to $tmp/pam.out.
lock_and_unlock() {
  sign_in=$1
  $sign_in right-password >"$tmp/pam.out" 2>&1 ||
    { cat "$tmp/pam.out"; fail "$sign_in: the right password is refused before any failure"; }
  for _ in 1 2 3; do
    ! $sign_in wrong-password >"$tmp/pam.out" 2>&1 || fail "$sign_in: a wrong password is admitted"
  done
  ! $sign_in right-password >"$tmp/pam.out" 2>&1 || fail "$sign_in: a locked account is admitted"
  grep -q "The account is locked until" "$tmp/pam.out" ||
    { cat "$tmp/pam.out"; fail "$sign_in: the refusal does not say until when"; }
  ctl locked accounts --json | grep -q '"name": *"alice"' || fail "$sign_in: varnexctl does not list alice as locked"
  ctl unlock --user alice >/dev/null
  $sign_in right-password >"$tmp/pam.out" 2>&1 ||
    { cat "$tmp/pam.out"; fail "$sign_in: the right password is refused after the unlock"; }
}
# What runs is the packaged library, never another copy: varnexctl links it,
# the module loads it in a root process.
uses_packaged() {  # BINARY
  got=$(LD_LIBRARY_PATH=$lib ldd "$1" | awk '$1 == "libpeltovarnex.so.6" { print $3 }')
  [ "$(readlink -f "$got")" = "$(readlink -f "$lib/libpeltovarnex.so.6")" ] || fail "${1##*/} loads ${got:-no library}"
}
uses_packaged "$ctl_bin"
ctl enable >/dev/null
ctl config untrusted-attempts 3 >/dev/null
pam_in_sandbox right-password LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld" >/dev/null 2>&1 || fail "a first sign-in fails"
grep -qs "calling init: $lib/libpeltovarnex.so.6\$" "$tmp"/ld.* || fail "the module does not load the packaged library"
lock_and_unlock pam_in_sandbox
# The same through the stack the profiles gave, pam_matrix in pam_unix's
# place; and after the prerm, the stack without the module still signs in.
from_stack() {  # STACK: SANDBOX/pam.d/signin from a common-auth
  matrix="$(pkg-config --variable=modules pam_wrapper)/pam_matrix.so passdb=$sandbox/nss/passdb"
  { grep '^auth' "$1" | grep -v pam_cap.so | sed -e "s|pam_peltovarnex\.so|$module|" \
      -e "s|pam_unix\.so.*|$matrix|"
    echo "account required pam_permit.so"; } >"$sandbox/pam.d/signin"
}
if [ -f "$stacks/enabled" ]; then
  from_stack "$stacks/enabled"
  grep -q "$module authfail" "$sandbox/pam.d/signin" || fail "no module in the profiles' stack"
  lock_and_unlock pam_in_sandbox
  from_stack "$stacks/removed"
  pam_in_sandbox right-password >"$tmp/pam.out" 2>&1 ||
    { cat "$tmp/pam.out"; fail "after the prerm, common-auth refuses the right password"; }
  ! pam_in_sandbox wrong-password >"$tmp/pam.out" 2>&1 || fail "after the prerm, common-auth admits a wrong password"
  sandbox_pam_service "$sandbox" signin "$module"
fi

# The same through the packaged daemon, for a service that does not run as
# root: a member of the sign-in group (as a web server would be), through
# real libpam with a service file of its own in /etc/pam.d (removed at exit).
# Its module cannot open the database; only the daemon can answer it.
service=varnex-package-check-$$  # libpam looks service names up in lower case
pamd=/etc/pam.d/$service
[ ! -e "$pamd" ] || fail "$pamd exists"
trap 'rm -f "$pamd"; [ -z "${daemon:-}" ] || kill "$daemon" 2>/dev/null || true; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"  # the service's user reaches the module, the library and the root
echo "web:x:2002:2002:Web:/:/bin/sh" >>"$sandbox/nss/passwd"
printf 'web:x:2002:\npeltovarnex:x:990:web\n' >>"$sandbox/nss/group"
echo "alice:right-password:$service" >>"$sandbox/nss/passdb"
chmod 644 "$sandbox/nss/passdb"
cp "$sandbox/pam.d/signin" "$pamd"
cp "$root/etc/peltovarnex/daemon.conf" "$sandbox/etc/peltovarnex/"  # the group it names is the one we use
uses_packaged "$root/usr/sbin/peltovarnexd"
# Its plain start: it makes the socket itself. env execs it: $! is its pid.
env VARNEX_ROOT="$sandbox" NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" NSS_WRAPPER_GROUP="$sandbox/nss/group" \
  LD_LIBRARY_PATH="$lib" LD_PRELOAD="$(pkg-config --libs nss_wrapper | tr -d ' ')" \
  "$root/usr/sbin/peltovarnexd" >"$tmp/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do  # until the socket takes connections
  ! perl -MIO::Socket::UNIX -e 'exit !IO::Socket::UNIX->new(Peer => $ARGV[0])' \
    "$sandbox/run/peltovarnex/socket" 2>/dev/null || break
  kill -0 "$daemon" 2>/dev/null || { cat "$tmp/daemon.log"; fail "the packaged daemon did not start"; }
  sleep 0.1
done
pam_as_web() {  # PASSWORD: pamtester as uid 2002, a member of group 990
  echo "$1" | setpriv --reuid 2002 --regid 2002 --groups 990 env VARNEX_ROOT="$sandbox" \
    NSS_WRAPPER_PASSWD="$sandbox/nss/passwd" NSS_WRAPPER_GROUP="$sandbox/nss/group" LD_LIBRARY_PATH="$lib" \
    LD_PRELOAD="$(pkg-config --libs nss_wrapper | tr -d ' ')" pamtester "$service" alice authenticate
}
lock_and_unlock pam_as_web
# The sweep's service runs its command line as written in the unit.
sweep=$(sed -n 's|^ExecStart=||p' "$root/lib/systemd/system/peltovarnex-sweep.service")
# shellcheck disable=SC2086
set -- $sweep
[ "$1" = /usr/sbin/varnexctl ] || fail "the sweep service runs $1"
shift
ctl "$@" >/dev/null || fail "the sweep service's command fails: $sweep"
echo "package check: ok"
