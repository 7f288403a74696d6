#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and checks the package as a
# packager and a consumer see it: the files and links, then a C program built
# against the installed copy through pkg-config and through
# find_package(PeltoVarnex), run, and the installed varnexctl.
#
# install_check.sh BUILD_DIR CONSUMER_DIR LIBDIR INCLUDEDIR SBINDIR MANDIR PAMDIR PAMDIR_EXPECTED
#                  VERSION [CFLAGS]
#
# PAMDIR is the PAM module's directory as configured (absolute, or relative
# to the prefix); PAMDIR_EXPECTED, when not empty, the directory it must be
# (the system's PAM modules').
set -eu
build=$1 consumer=$2 libdir=$3 includedir=$4 sbindir=$5 mandir=$6 pamdir=$7 pamdir_expected=$8
version=$9 cflags=${10:-}
file=libpeltovarnex.so.${version%.*}  # the file is named by major.minor
tmp=$(mktemp -d /tmp/varnex-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
p=$tmp/prefix
fail() { echo "install check: $*" >&2; exit 1; }
# The libpeltovarnex.so.6 a program loads must be the installed one.
uses_installed() {
  got=$(ldd "$1" | awk '$1 == "libpeltovarnex.so.6" { print $3 }')
  [ -n "$got" ] && [ "$(readlink -f "$got")" = "$(readlink -f "$lib/libpeltovarnex.so.6")" ]
}

# Staged, then moved into place: what goes outside the prefix (the PAM
# module, by default) lands in the stage rather than on the host.
DESTDIR=$tmp/stage cmake --install "$build" --prefix "$p" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; fail "cmake --install failed"; }
mv "$tmp/stage$p" "$p"

lib=$p/$libdir
[ -f "$lib/$file" ] && [ ! -L "$lib/$file" ] || fail "no $file"
[ "$(readlink "$lib/libpeltovarnex.so.6")" = "$file" ] || fail "libpeltovarnex.so.6 is not a link to $file"
[ "$(readlink "$lib/libpeltovarnex.so")" = libpeltovarnex.so.6 ] || fail "libpeltovarnex.so is not a link to .so.6"
readelf -d "$lib/$file" | grep -q 'SONAME.*\[libpeltovarnex\.so\.6\]' || fail "wrong SONAME"
cmp -s "$p/$includedir/peltovarnex.h" "$(dirname "$0")/../../include/peltovarnex.h" || fail "header missing or different"
for f in "$lib/pkgconfig/peltovarnex.pc" "$lib/cmake/PeltoVarnex/PeltoVarnexConfig.cmake" \
         "$lib/cmake/PeltoVarnex/PeltoVarnexConfigVersion.cmake" "$p/$mandir/man8/varnexctl.8" \
         "$p/$mandir/man8/pam_peltovarnex.8"; do
  [ -f "$f" ] || fail "missing $f"
done
[ -x "$p/$sbindir/varnexctl" ] || fail "missing $p/$sbindir/varnexctl"
# The daemon, its manual page and its units.
[ -n "$(find "$p" -path '*bin/peltovarnexd' -type f -perm -u+x)" ] || fail "missing peltovarnexd"
for f in man8/peltovarnexd.8; do [ -f "$p/$mandir/$f" ] || fail "missing $f"; done
[ -n "$(find "$p" -name peltovarnexd.socket)" ] && [ -n "$(find "$p" -name peltovarnexd.service)" ] ||
  fail "missing the daemon's units"
# Nothing installed may point back into the build or source tree.
if grep -rl -e "$build" -e "$(cd "$(dirname "$0")/../.." && pwd)" "$lib/pkgconfig" "$lib/cmake"; then
  fail "installed files name the build or source tree"
fi
# The manual page formats without warnings.
if command -v groff >/dev/null; then
  for page in man8/varnexctl.8 man8/pam_peltovarnex.8 man8/peltovarnexd.8; do
    warnings=$(groff -man -ww -z "$p/$mandir/$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
fi

# The installed varnexctl finds the installed library by itself.
"$p/$sbindir/varnexctl" --version >/dev/null || fail "installed varnexctl does not run"
uses_installed "$p/$sbindir/varnexctl" || fail "varnexctl does not use the installed library"

# The PAM module sits where PAM loads modules from and exports only its
# entry points. Within the prefix it finds the installed library by itself;
# outside it, through the loader's path or its runpath to the configured
# LIBDIR, neither of which is this temporary prefix.
case $pamdir in
  /*) pam_module=$tmp/stage$pamdir/pam_peltovarnex.so pam_libs=$lib ;;
  *) pam_module=$p/$pamdir/pam_peltovarnex.so pam_libs= ;;
esac
[ -f "$pam_module" ] || fail "missing $pam_module"
if [ -n "$pamdir_expected" ] && [ "$(readlink -f "$pamdir")" != "$(readlink -f "$pamdir_expected")" ]; then
  fail "the PAM module goes to $pamdir, not to $pamdir_expected where PAM loads modules from"
fi
"$(dirname "$0")/../pam/check_pam_symbols.sh" "$pam_module" >/dev/null || fail "the PAM module exports more than pam_sm_*"
# It links no database code: it asks peltovarnexd, or loads the library by
# its SONAME through its runpath (within the prefix, to the installed one) or
# the loader's path.
if LD_LIBRARY_PATH=$pam_libs ldd "$pam_module" | grep -E 'libpeltovarnex|libsqlite3|libsodium|libpq'; then
  fail "the PAM module links database code"
fi
case $pamdir in
  /*) ;;
  *) runpath=$(readelf -d "$pam_module" | sed -n 's/.*RUNPATH.*\[\(.*\)\].*/\1/p')
     found=$(echo "$runpath" | sed "s|\$ORIGIN|$(dirname "$pam_module")|")
     [ "$(readlink -f "$found")" = "$(readlink -f "$lib")" ] ||
       fail "the PAM module's runpath '$runpath' does not lead to the installed library" ;;
esac

# Route 1: pkg-config. A consumer needs nothing but -lpeltovarnex.
export PKG_CONFIG_PATH="$lib/pkgconfig"
# shellcheck disable=SC2046
pc() { echo $(pkg-config "$1" peltovarnex); }  # words joined by one space
[ "$(pc --modversion)" = "$version" ] || fail "pkg-config version: $(pc --modversion)"
[ "$(pc --libs)" = "-L$lib -lpeltovarnex" ] || fail "pkg-config --libs: $(pc --libs)"
[ "$(pc --cflags)" = "-I$p/$includedir" ] || fail "pkg-config --cflags: $(pc --cflags)"
mkdir "$tmp/pc"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $cflags $(pkg-config --cflags peltovarnex) "$consumer/consumer.c" \
  $(pkg-config --libs peltovarnex) -o "$tmp/pc/consumer" || fail "pkg-config build failed"
LD_LIBRARY_PATH=$lib uses_installed "$tmp/pc/consumer" || fail "pkg-config consumer links another copy"
LD_LIBRARY_PATH=$lib "$tmp/pc/consumer" || fail "pkg-config consumer failed"

# Route 2: find_package(PeltoVarnex) and PeltoVarnex::peltovarnex.
cmake -S "$consumer" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$p" -DCMAKE_C_FLAGS="$cflags" \
  -DVARNEX_WANT_VERSION="${version%.*}" >"$tmp/cm.log" 2>&1 ||
  { cat "$tmp/cm.log"; fail "find_package(PeltoVarnex) failed"; }
cmake --build "$tmp/cm" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "find_package build failed"; }
uses_installed "$tmp/cm/consumer" || fail "find_package consumer links another copy"
"$tmp/cm/consumer" || fail "find_package consumer failed"
echo "install check: ok"
