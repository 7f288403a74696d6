// SPDX-License-Identifier: MIT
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
#include <string_view>

#include "common.h"
#include "server.h"

namespace {

constexpr const char *kConf = varnex::kDaemonConfFile;
constexpr char kDefaultGroup[] = "peltovarnex";

std::optional<gid_t> group_id(const std::string &name) {
  if (const struct group *g = ::getgrnam(name.c_str()); g != nullptr) return g->gr_gid;
  return std::nullopt;
}

// A grant= line: a group's name, then what its members may ask for every
// account ("www-data check fail success").
void add_grant(std::string_view line, const std::string &conf, varnexd::Policy *policy) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return;
  line.remove_prefix(start);
  const std::string name(line.substr(0, line.find_first_of(" \t:")));
  std::string_view rest = line.substr(name.size());
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  const std::optional<unsigned> caps = varnexd::parse_caps(rest);
  if (!caps) {
    syslog(LOG_ERR, "%s: grant=\"%.*s\" names what no peer may ask; ignored", conf.c_str(),
           static_cast<int>(line.size()), line.data());
    return;
  }
  const std::optional<gid_t> gid = group_id(name);
  if (!gid) {
    syslog(LOG_WARNING, "%s: grant for group %s, which does not exist; ignored", conf.c_str(),
           name.c_str());
    return;
  }
  policy->grants.push_back({*gid, *caps});
}

// Who may ask what, from daemon.conf: the sign-in group (its first group=
// line, else the default) may ask everything, as root may; each grant= line
// gives a group what it names. Whoever could write the file could name a
// group of their own, so a file that is not root's or that others may write
// is refused, and then root alone is privileged; so also for a sign-in
// group that does not exist (logged).
varnexd::Policy read_policy() {
  varnexd::Policy policy;
  std::string name = kDefaultGroup;
  const std::optional<std::string> conf = varnex::host_path(kConf);
  std::string text;
  if (conf) {
    varnex::UniqueFd fd(::open(conf->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) {
      if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR,
               "%s refused: it must be root's and writable by nobody else; only root "
               "may make sign-in requests for others",
               conf->c_str());
        return policy;
      }
      if (!varnex::read_to_end(fd.fd, &text)) text.clear();
      if (auto v = varnex::find_value(text, "group")) name = *v;
    } else if (errno != ENOENT) {
      syslog(LOG_ERR, "cannot read %s: %m; only root may make sign-in requests for others",
             conf->c_str());
      return policy;
    }
  }
  policy.signin_group = group_id(name);
  if (!policy.signin_group)
    syslog(LOG_WARNING,
           "sign-in group %s does not exist: only root may make sign-in requests for others",
           name.c_str());
  varnex::for_each_line(text, [&](std::string_view line, bool) {
    auto kv = varnex::parse_line(line);
    if (kv && kv->first == "grant") add_grant(kv->second, *conf, &policy);
  });
  return policy;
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
  opt.policy = read_policy();
  return varnexd::serve(opt);
}
