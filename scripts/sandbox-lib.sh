# Sourced by scripts/run.sh, scripts/web-demo.sh and tests/package_check.sh:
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
