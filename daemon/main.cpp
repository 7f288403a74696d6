// peltovarnexd: one library context for the host, served over a Unix socket
// to the sign-in services (peltovarnexd(8)).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common.h"
#include "server.h"

namespace {

constexpr const char *kConf = varnex::kDaemonConfFile;
constexpr char kDefaultGroup[] = "peltovarnex";

// The sign-in group daemon.conf names (its first group= line), else the
// default. Whoever could write the file could name a group of their own, so
// a file that is not root's or that others may write is refused, and then
// root alone is privileged; so also when the group does not exist (logged).
std::optional<gid_t> signin_group() {
  std::string name = kDefaultGroup;
  const std::optional<std::string> conf = varnex::host_path(kConf);
  if (conf) {
    varnex::UniqueFd fd(::open(conf->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) {
      if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR,
               "%s refused: it must be root's and writable by nobody else; only root "
               "may make sign-in requests for others",
               conf->c_str());
        return std::nullopt;
      }
      std::string text;
      if (!varnex::read_to_end(fd.fd, &text)) text.clear();
      if (auto v = varnex::find_value(text, "group")) name = *v;
    } else if (errno != ENOENT) {
      syslog(LOG_ERR, "cannot read %s: %m; only root may make sign-in requests for others",
             conf->c_str());
      return std::nullopt;
    }
  }
  if (const struct group *g = ::getgrnam(name.c_str()); g != nullptr) return g->gr_gid;
  syslog(LOG_WARNING,
         "sign-in group %s does not exist: only root may make sign-in requests for others",
         name.c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s (no arguments; see peltovarnexd(8))\n", argv[0]);
    return 2;
  }
  openlog("peltovarnexd", LOG_PID, LOG_AUTHPRIV);
  // Nothing of the starting shell's: the files we make get fixed modes.
  ::umask(022);
  if (::chdir("/") != 0) return 1;
  varnexd::ServerOptions opt;
  opt.signin_group = signin_group();
  return varnexd::serve(opt);
}
