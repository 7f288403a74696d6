#!/bin/sh
# SPDX-License-Identifier: MIT
# The PAM module's dynamic symbols are exactly the entry points PAM calls.
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort -u | tr '\n' ' ')
want="pam_sm_authenticate pam_sm_setcred "
[ "$got" = "$want" ] || { echo "exported: $got; want: $want"; exit 1; }
echo "ok: $got"
