// SPDX-License-Identifier: MIT
// Shared test fixtures: a fresh temporary root per test and the captured
// syslog lines of the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vtest {

struct LogLine {
  int priority;
  std::string text;
};

// Every syslog line written since the last clear, in order.
const std::vector<LogLine> &logs();
void clear_logs();
// The texts alone, for EXPECT_THAT(..., ElementsAre(...)).
std::vector<std::string> log_texts();
// Lines whose text contains needle.
size_t count_logs(const std::string &needle);

// What a program run by run_program did.
struct Run {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};
// Starts argv[0] with exactly env as its environment and the caller's
// standard streams, without waiting; in_child as for run_program. The pid,
// or -1.
pid_t spawn_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::function<bool()> &in_child = {});
// Runs argv[0] with exactly env as its environment and input on its standard
// input. in_child, when given, runs in the child just before the program
// (to drop privileges, say); the child exits 125 when it gives false.
Run run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &input = "", const std::function<bool()> &in_child = {});
// For run_program's in_child: gives the child a mount namespace of its own
// in which dir is on a read-only file system, as a database directory on a
// read-only mount is. False where namespaces are not allowed (the caller
// skips).
bool read_only_in_child(const std::string &dir);
// Waits for pid to exit, at most seconds: its exit status (128 + signal).
// At the deadline the test fails naming what and its pid, and the process is
// killed and reaped; the result is then -1. No wait on a child may hang a
// test until ctest's own timeout, which says nothing of what hung.
int wait_exit(pid_t pid, const std::string &what, int seconds = 120);
// A path to file that every uid can read and run: file itself when they
// can, or else a copy in a world-readable directory of this process's
// (removed at exit), as for a build tree in a 0700 home. The libraries the
// file links from such a tree go beside the copy; run it with
// LD_LIBRARY_PATH set to the copy's directory (reachable_libraries()).
std::string reachable(const std::string &file);
// "LD_LIBRARY_PATH=DIR" for the copies reachable() made, or "" when it made
// none: an environment entry for programs run as another uid.
std::string reachable_libraries();
// Forks n processes that start body(i) together (once all are ready) and
// exit with its result; the number of them that exited 0.
int run_together(int n, const std::function<int(int)> &body);

// A temporary directory set as VARNEX_ROOT for the test's lifetime.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The real location of a host path under the root.
  std::string path(const std::string &abs) const { return root_ + abs; }
  void write_file(const std::string &abs, const std::string &content, int mode = 0644) const;
  std::string read_file(const std::string &abs) const;
  bool exists(const std::string &abs) const;
  // Turns the feature switch on in the root's settings file.
  void enable_switch() const { write_file("/etc/peltoinfo.conf", "varnex=\"yes\"\n"); }
  std::string root_;
};

}  // namespace vtest
