# SPDX-License-Identifier: MIT
# Sourced by scripts/run.sh, scripts/test.sh, scripts/web-demo.sh and
# tests/package/package_check.sh:
# the sandbox's fake users and PAM services. Its variables start with sb_ so
# that they leave the caller's alone.

# sandbox_users SANDBOX NAME:ID...: root and each NAME (uid and gid ID) for
# nss_wrapper, in SANDBOX/nss.
sandbox_users() {
  sb_dir=$1
  shift
  mkdir -p "$sb_dir/nss"
  echo "root:x:0:0:root:/root:/bin/sh" >"$sb_dir/nss/passwd"
  echo "root:x:0:" >"$sb_dir/nss/group"
  for sb_user in "$@"; do
    sb_name=${sb_user%%:*}
    sb_id=${sb_user#*:}
    sb_gecos=$(printf '%s' "$sb_name" | sed 's/^./\U&/')
    echo "$sb_name:x:$sb_id:$sb_id:$sb_gecos:/home/$sb_name:/bin/sh" >>"$sb_dir/nss/passwd"
    echo "$sb_name:x:$sb_id:" >>"$sb_dir/nss/group"
  done
}

# sandbox_pam_service SANDBOX SERVICE MODULE [OPTION...]: SANDBOX/pam.d/SERVICE
# shaped like Debian's common-auth with MODULE around the password check
# (pam_matrix, from pam_wrapper, stands in for pam_unix and reads
# SANDBOX/nss/passdb), OPTIONs on its authsucc line; and an "other" service
# that denies.
sandbox_pam_service() {
  sb_dir=$1
  sb_module=$3
  sb_file=$sb_dir/pam.d/$2
  shift 3
  sb_matrix="$(pkg-config --variable=modules pam_wrapper)/pam_matrix.so"
  mkdir -p "$sb_dir/pam.d"
  cat >"$sb_file" <<PAMD
auth     requisite                   $sb_module preauth
auth     [success=2 default=ignore]  $sb_matrix passdb=$sb_dir/nss/passdb
auth     [default=die]               $sb_module authfail
auth     requisite                   pam_deny.so
auth     required                    pam_permit.so
auth     required                    $sb_module authsucc${*:+ $*}
account  required                    pam_permit.so
PAMD
  echo "auth required pam_deny.so" >"$sb_dir/pam.d/other"
}

# The demo and the tests act as root: they give files to other users, bind
# mounts over /etc/pam.d and run clients as other uids. An ordinary user is
# told so before anything is built. COMMAND names the script.
need_root() {  # COMMAND
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$1 needs root: it runs sign-ins as other users, writes service files to" >&2
  echo "/etc/pam.d (removed at exit) and mounts in private namespaces." >&2
  echo "Run it as root: sudo $1" >&2
  exit 1
}

# A clone that root does not own (sudo on the user's own checkout): git
# refuses to read it unless told the directory is safe. This tells it for
# this run only, through the environment, never in a config file.
trust_checkout() {  # TOP
  [ "$(stat -c %u "$1")" = "$(id -u)" ] && return 0
  export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$1"
}

# Whether a user other than root (nobody) can enter DIR: the daemon's
# clients and nginx's workers run as such users.
reachable_by_others() {  # DIR
  setpriv --reuid 65534 --regid 65534 --clear-groups test -x "$1" 2>/dev/null
}
