// peltovarnexd: one library context for the host, served over a Unix socket
// to the sign-in services (peltovarnexd(8)).
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common.h"
#include "server.h"

namespace {

constexpr char kConf[] = "/etc/peltovarnex/daemon.conf";
constexpr char kDefaultGroup[] = "peltovarnex";

// The sign-in group daemon.conf names (its first group= line), else the
// default. A group the host does not have is logged: then root alone is
// privileged.
std::optional<gid_t> signin_group() {
  std::string name = kDefaultGroup;
  const std::optional<std::string> conf = varnex::host_path(kConf);
  if (conf) {
    std::ifstream in(*conf);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto v = varnex::find_value(text.str(), "group")) name = *v;
    }
  }
  if (const struct group *g = ::getgrnam(name.c_str()); g != nullptr) return g->gr_gid;
  syslog(LOG_WARNING, "sign-in group %s does not exist: only root may make sign-in requests for others",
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
