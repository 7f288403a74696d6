// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "root.h"

namespace vtest {
namespace {
// Gives tests a throwaway host root, captured syslog output and control over child processes. The
// syslog functions at the end take the place of the C library's and feed record, whose lines the
// log readers return. Programs are forked by spawn_program and collected by wait_exit, which turns
// a hang into a test failure; run_program adds redirected standard streams. For tests that run
// programs under other uids, reachable copies what those cannot read into a stage directory that
// is removed at exit.
std::vector<LogLine> g_logs;
std::mutex g_logs_mutex;  // contexts in parallel threads log at once

void record(int priority, const char *fmt, va_list ap) {
  // Longer messages are cut to 4095 characters. Formatting happens before the lock is taken, and
  // the functions that read or clear g_logs do not take it, so call them once the logging threads
  // are done.
  char buf[4096];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> hold(g_logs_mutex);
  g_logs.push_back({priority, buf});
}

void remove_tree(const std::string &dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}
}  // namespace

const std::vector<LogLine> &logs() { return g_logs; }
void clear_logs() { g_logs.clear(); }
std::vector<std::string> log_texts() {
  std::vector<std::string> out;
  for (const auto &l : g_logs) out.push_back(l.text);
  return out;
}
size_t count_logs(const std::string &needle) {
  size_t n = 0;
  for (const auto &l : g_logs) n += l.text.find(needle) != std::string::npos;
  return n;
}

namespace {
// An unlinked temporary file holding content, positioned at its start.
int temp_file(const std::string &content) {
  char tmpl[] = "/tmp/varnex-run-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  // The file lives on through its descriptor and vanishes when the last one is closed, so there is
  // nothing to clean up.
  unlink(tmpl);
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  // The child's descriptor shares this one's offset, which its output has moved to the end.
  // read_all also closes the descriptor.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}
}  // namespace

pid_t spawn_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::function<bool()> &in_child) {
  // The pointers refer to the callers' strings, and both lists end in the null that execve
  // requires. execve does not search PATH, so argv[0] must be a path.
  std::vector<char *> args, envp;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // 125 means in_child refused and 127 that the program could not be executed. _exit skips the
    // atexit handlers inherited from the test, among them the one that removes the stage.
    if (in_child && !in_child()) _exit(125);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

Run run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &input, const std::function<bool()> &in_child) {
  Run r;
  // Files rather than pipes: the program can write any amount while the parent just waits, with no
  // full pipe to block it.
  const int fds[3] = {temp_file(input), temp_file(""), temp_file("")};
  if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
    ADD_FAILURE() << "cannot make the files of " << argv[0];
    return r;
  }
  const pid_t pid = spawn_program(argv, env, [&] {
    // Redirection comes before in_child, so whatever that prints is captured as well.
    for (int i = 0; i < 3; ++i)
      if (dup2(fds[i], i) < 0) _exit(126);
    return !in_child || in_child();
  });
  if (pid < 0)
    ADD_FAILURE() << "cannot run " << argv[0];
  else
    r.status = wait_exit(pid, argv[0]);
  close(fds[0]);
  r.out = read_all(fds[1]);
  r.err = read_all(fds[2]);
  return r;
}

bool read_only_in_child(const std::string &dir) {
  // The order matters: a mount namespace of its own, then private propagation so that nothing
  // below reaches the host, then a bind of dir onto itself, which makes it a mount that can be
  // turned read-only alone. Without the privilege to do this it returns false.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

int run_together(int n, const std::function<int(int)> &body) {
  int ready[2], gate[2];
  if (pipe(ready) != 0 || pipe(gate) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      // The gate opens by end of file, which comes when no write end is left; a child keeping its
      // own copy would wait forever.
      close(gate[1]);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(gate[0], &c, 1);  // all go when the gate closes
      _exit(body(i));
    }
    children.push_back(pid);
  }
  // One byte per child shows that all of them have started and closed their copy of the gate.
  for (size_t i = 0; i < children.size(); ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) break;
  }
  close(gate[1]);
  // Counts the children that exited with 0, so a result of n means that all were forked and
  // succeeded.
  int ok = 0;
  for (size_t i = 0; i < children.size(); ++i)
    ok += wait_exit(children[i], "run_together's process " + std::to_string(i)) == 0;
  close(gate[0]);
  close(ready[0]);
  close(ready[1]);
  return ok;
}

int wait_exit(pid_t pid, const std::string &what, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Polls with growing pauses of 1, 2, 4, 8, 16, 32 and then 50 ms, so short programs are noticed
  // quickly and long ones cost little.
  for (auto pause = std::chrono::milliseconds(1);;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    int ws = 0;
    const pid_t got = waitpid(pid, &ws, WNOHANG);
    // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
    if (got == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (got < 0) {
      ADD_FAILURE() << "cannot wait for " << what << " (pid " << pid << "): " << strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  ADD_FAILURE() << what << " (pid " << pid << ") did not exit within " << seconds << " s: killed";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);  // SIGKILL ends it, even a stopped one
  return -1;
}

namespace {
// Whether every uid can reach path: each directory on the way searchable by
// others, and the file itself readable by them.
bool others_reach(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  // For /opt/a/tool this checks /opt/a and then /opt; the root directory itself is not checked.
  for (size_t at = path.rfind('/'); at != std::string::npos && at > 0;
       at = path.rfind('/', at - 1)) {
    if (stat(path.substr(0, at).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

std::string &stage_dir() {
  static std::string dir;
  return dir;
}

void remove_stage() {
  if (!stage_dir().empty()) remove_tree(stage_dir());
}

// Copies file into the stage (made on first use) with mode 0755.
std::string stage(const std::string &file) {
  if (stage_dir().empty()) {
    char tmpl[] = "/tmp/varnex-stage-XXXXXX";
    // mkdtemp makes the directory with mode 0700, which other uids could not enter.
    if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0755) != 0) return file;
    stage_dir() = tmpl;
    // Registered after stage_dir has built its static string, so the string is destroyed after
    // remove_stage has used it.
    std::atexit(remove_stage);
  }
  std::string copy = stage_dir() + file.substr(file.rfind('/'));
  std::ifstream in(file, std::ios::binary);
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Closed before the check because a failed write may not show until the buffer is flushed.
  out.close();
  if (!in || !out || chmod(copy.c_str(), 0755) != 0)
    ADD_FAILURE() << "cannot copy " << file << " to " << copy;
  return copy;
}
}  // namespace

std::string reachable(const std::string &file) {
  static std::map<std::string, std::string> copies;  // once per process
  if (const auto it = copies.find(file); it != copies.end()) return it->second;
  if (others_reach(file)) return copies[file] = file;
  std::string copy = copies[file] = stage(file);
  // The libraries the loader finds for it that others could not reach.
  const std::string cmd = "ldd '" + file + "' 2>/dev/null";
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
      // From "libx.so => /opt/libx.so (0x7f00)" this takes /opt/libx.so. Lines without a path
      // after the arrow, such as a library not found, are skipped.
      const char *arrow = strstr(line, "=> /");
      if (arrow == nullptr) continue;
      std::string lib(arrow + 3);
      lib = lib.substr(0, lib.find(' '));
      if (!others_reach(lib)) stage(lib);
    }
    pclose(p);
  }
  return copy;
}

std::string reachable_libraries() {
  // A complete environment entry for the program's env; call it after reachable, which is what
  // fills the stage.
  return stage_dir().empty() ? "" : "LD_LIBRARY_PATH=" + stage_dir();
}

void TempRoot::SetUp() {
  // The directories and files a test makes hold the host's state, which
  // nobody else may write: a runner's umask of 002 would make them refused.
  ::umask(022);
  char tmpl[] = "/tmp/varnex-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  setenv("VARNEX_ROOT", root_.c_str(), 1);
  // A root the rule refused would leave the code under test on the host's
  // own /etc and /var.
  ASSERT_EQ(varnex::host_root().prefix, root_) << varnex::host_root().ignored;
  // Drops lines from earlier tests and from the setup above.
  clear_logs();
}

void TempRoot::TearDown() {
  unsetenv("VARNEX_ROOT");
  remove_tree(root_);
}

void TempRoot::write_file(const std::string &abs, const std::string &content, int mode) const {
  std::string full = path(abs);
  std::string cmd = "mkdir -p \"$(dirname '" + full + "')\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The temporary stream is flushed and closed at the end of this statement, before the chmod,
  // which sets the exact mode whatever the umask.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(chmod(full.c_str(), static_cast<mode_t>(mode)), 0);
}

std::string TempRoot::read_file(const std::string &abs) const {
  // A missing file reads as empty; use exists to tell the two apart.
  std::ifstream in(path(abs), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempRoot::exists(const std::string &abs) const {
  struct stat st;
  return stat(path(abs).c_str(), &st) == 0;
}

}  // namespace vtest

// The code under test logs through syslog; capture instead of sending.
extern "C" void syslog(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtest::record(priority, fmt, ap);
  va_end(ap);
}
// The form that fortified builds call in place of syslog; without it their messages would go to
// the host's log.
extern "C" void __syslog_chk(int priority, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtest::record(priority, fmt, ap);
  va_end(ap);
}
extern "C" void vsyslog(int priority, const char *fmt, va_list ap) {
  vtest::record(priority, fmt, ap);
}
