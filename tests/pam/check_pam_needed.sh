#!/bin/sh
# SPDX-License-Identifier: MIT
# The module needs libpam and libc, and no C++ runtime: a C service that
# loads it does not load libstdc++ or libgcc_s for it.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
case " $needed" in
  *" libstdc++"* | *" libgcc_s"*) echo "needs a C++ runtime: $needed"; exit 1 ;;
esac
case " $needed" in
  *" libpam.so"*) ;;
  *) echo "does not need libpam: $needed"; exit 1 ;;
esac
echo "ok: $needed"
