#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the tests need, when missing.
# As root it runs apt-get; otherwise it prints the exact line and stops.
set -eu
# The Debian packages' build and their test (lintian, systemd-analyze,
# logrotate; build-essential, which dpkg-buildpackage checks for).
packaging="git dpkg-dev debhelper lintian devscripts systemd logrotate build-essential libpam-cap strace"
# curl: the tests configure only where it is (nginx's tests ask through it);
# ca-certificates: git and curl over https on a fresh root.
packages="cmake make g++ gcc pkg-config binutils curl ca-certificates libsqlite3-dev sqlite3 libsodium-dev
  libgtest-dev libgmock-dev libnss-wrapper libcli11-dev nlohmann-json3-dev
  libpam0g-dev libpam-wrapper libpamtest0-dev pamtester libpq-dev postgresql clang-16
  libclang-rt-16-dev libsystemd-dev libaudit-dev systemd nginx-light libnginx-mod-http-auth-pam
  libcpp-httplib-dev chromium chromium-driver python3-selenium pgbouncer
  clang-format-16 clang-tidy-16 liboath-dev libqrencode-dev python3-pyotp faketime
  libcbor-dev libssl-dev python3-cryptography"
missing=""
for p in $packages $packaging; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
line="apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages; run as root:" >&2
  echo "  apt-get update && $line" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$line
