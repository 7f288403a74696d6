// SPDX-License-Identifier: MIT
#include "daemon_support.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client.h"
#include "test_support.h"

extern char **environ;

namespace vtest {

Daemon::Daemon(std::string root, std::string passwd, std::string group)
    : root_(std::move(root)),
      passwd_(std::move(passwd)),
      group_(std::move(group)),
      socket_(root_ + "/run/peltovarnex/socket"),
      log_(root_ + "/daemon.log") {}

Daemon::~Daemon() {
  if (pid_ > 0) stop(SIGKILL);
}

std::vector<std::string> Daemon::environment() const {
  std::vector<std::string> env{
      "VARNEX_ROOT=" + root_,
      std::string("LD_PRELOAD=") + NSS_WRAPPER_LIB + " " + SYSLOG_CAPTURE_PATH + preload_,
      "NSS_WRAPPER_PASSWD=" + passwd_,
      "NSS_WRAPPER_GROUP=" + group_,
      "NSS_WRAPPER_HOSTNAME=lockhost.example",
      "VARNEX_TEST_SYSLOG=" + log_,
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1",
      "TZ=UTC",
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
  };
  env.insert(env.end(), env_.begin(), env_.end());
  return env;
}

namespace {

// Whether pid is stopped (SIGSTOP): only then does it need a SIGCONT, which
// a process in its exit (LeakSanitizer's check) gets nothing from.
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

}  // namespace

bool Daemon::start(Start how, const std::function<bool()> &in_child) {
  mkdir((root_ + "/run").c_str(), 0755);
  mkdir((root_ + "/run/peltovarnex").c_str(), 0755);
  std::vector<std::string> argv{PELTOVARNEXD_PATH};
  if (how != Start::plain) {
    // It hands the daemon only TERM, PATH, USER, HOME and what -E names.
    std::vector<std::string> front{SOCKET_ACTIVATE_PATH, "-l", socket_};
    if (how == Start::activated) front.insert(front.end(), {"-l", privileged_socket()});
    for (const std::string &e : environment()) front.insert(front.end(), {"-E", e});
    argv.insert(argv.begin(), front.begin(), front.end());
  }
  pid_ = spawn_program(argv, environment(), in_child);
  if (pid_ < 0) return false;
  const varnexd::Client client(socket_, 2000);
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    // systemd-socket-activate makes the socket with the umask's mode; the
    // socket unit gives it 0666, as the daemon does its own.
    if (how != Start::plain && stat(socket_.c_str(), &st) == 0 && (st.st_mode & 0777) != 0666)
      chmod(socket_.c_str(), 0666);
    bool on = false;
    // Answering from the root's own lock, not the host's.
    if (client.status(&on) == varnexd::Status::ok)
      return stat((root_ + "/run/peltovarnex/lock").c_str(), &st) == 0;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Daemon::privileged_socket() const {
  return root_ + "/run/peltovarnex/privileged.socket";
}

int Daemon::start_second() const {
  const pid_t pid = spawn_program({PELTOVARNEXD_PATH}, environment());
  return pid < 0 ? -1 : wait_exit(pid, "a second peltovarnexd", 60);
}

void Daemon::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int Daemon::stop(int sig) {
  if (pid_ <= 0) return -1;
  if (sig != SIGSTOP && sig != SIGKILL && stopped(pid_)) {
    // A stopped daemon takes the signal once it runs again.
    kill(pid_, sig);
    kill(pid_, SIGCONT);
  } else {
    kill(pid_, sig);
  }
  if (sig == SIGSTOP) return 0;
  // Bounded: its exit (the sanitizers' leak check among it) must not hold
  // the test until ctest's timeout.
  const int status = wait_exit(pid_, "peltovarnexd after signal " + std::to_string(sig), 60);
  pid_ = -1;
  return status;
}

std::string Daemon::log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int as_peer(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
            const std::function<int()> &fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(126);
    _exit(fn());
  }
  return pid < 0 ? -1 : wait_exit(pid, "a peer of the daemon (uid " + std::to_string(uid) + ")");
}

}  // namespace vtest
