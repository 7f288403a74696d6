// SPDX-License-Identifier: MIT
// peltovarnexd as the tests run it: the real binary under a temporary root,
// started plainly or by systemd-socket-activate, with nss_wrapper users and
// its syslog lines in a file; and clients that connect as another uid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vtest {

class Daemon {
 public:
  // activated: systemd-socket-activate passes both sockets; activated_shared:
  // only the shared one (the daemon makes the privileged one).
  enum class Start { plain, activated, activated_shared };

  // root: the temporary root; passwd and group: nss_wrapper's files.
  Daemon(std::string root, std::string passwd, std::string group);
  ~Daemon();

  // Starts it and waits until it answers; false when it does not.
  // in_child runs in its process just before the daemon starts (a fault).
  bool start(Start how, const std::function<bool()> &in_child = {});
  // Starts another one beside it and returns its exit status.
  int start_second() const;
  // Signals it and returns its exit status (128 + signal when killed).
  int stop(int sig = 15);
  void signal(int sig) const;
  bool running() const { return pid_ > 0; }

  std::string socket() const { return socket_; }
  std::string privileged_socket() const;
  // Its syslog lines so far, one per line.
  std::string log() const;
  // The environment it runs with (the client programs' too).
  std::vector<std::string> environment() const;
  // For the next start: one more library preloaded, one more variable.
  void add_preload(const std::string &lib) { preload_ += " " + lib; }
  void add_env(const std::string &entry) { env_.push_back(entry); }

 private:
  std::string root_, passwd_, group_, socket_, log_, preload_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// A peer of the daemon: runs fn in a forked child as uid:gid with groups,
// and returns its exit code (or 128 + signal).
int as_peer(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, const std::function<int()> &fn);

}  // namespace vtest
