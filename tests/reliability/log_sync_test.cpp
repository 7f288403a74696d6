// SPDX-License-Identifier: MIT
// The log's directory is synced once per log file, not once per process:
// a process that records one failure syncs the log alone once its log is
// marked, and syncs the directory again whenever the mark cannot vouch for
// the file at the log's path (no mark, a copy carrying one, a new log).
// Counted from outside: the sync calls of a process of one attempt, traced
// with the paths of their descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

extern char **environ;

namespace {

constexpr char kMark[] = "user.peltovarnex.dirsynced";

class LogSyncTest : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    write_file("/var/lib/.keep", "");
    write_file("/var/log/.keep", "");
    enable_switch();
    dir_ = path("/var/lib/peltovarnex");
    wal_ = dir_ + "/db.sqlite-wal";
  }

  struct Syncs {
    int dir = 0, log = 0;
  };
  // One attempt's process; the syncs it made of the database's directory
  // and of its log.
  Syncs attempt() {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("VARNEX_ROOT=", 0) != 0 &&
          std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0)
        env.emplace_back(*e);
    env.push_back("VARNEX_ROOT=" + root_);
    // The leak check cannot run under a tracer; a sanitizer build's child
    // would fail at exit for that alone.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    const std::string trace = path("/syncs");
    vtest::Run r =
        vtest::run_program({STRACE_PATH, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o",
                            trace, FAIL_ONCE_PATH, std::to_string(++uid_)},
                           env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Syncs s;
    const std::string calls = read_file("/syncs");
    for (size_t at = 0; (at = calls.find("sync(", at)) != std::string::npos; ++at) {
      const size_t end = calls.find('\n', at);
      const std::string call = calls.substr(at, end - at);
      if (call.find("<" + dir_ + ">") != std::string::npos) ++s.dir;
      if (call.find("<" + wal_ + ">") != std::string::npos) ++s.log;
    }
    return s;
  }

  // Whether this file system keeps what a mark needs.
  bool marks_possible() const {
    write_file("/probe", "");
    const std::string probe = path("/probe");
    struct statx sx {};
    return lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 &&
           statx(AT_FDCWD, probe.c_str(), 0, STATX_BTIME, &sx) == 0 &&
           (sx.stx_mask & STATX_BTIME) != 0;
  }

  std::string dir_, wal_;
  unsigned uid_ = 4000;
};

TEST_F(LogSyncTest, TheDirectoryIsSyncedOnlyForALogItsMarkDoesNotVouchFor) {
  // The first attempt makes the log: its entry is synced, and marked.
  Syncs first = attempt();
  EXPECT_GE(first.dir, 1);
  if (!marks_possible())
    GTEST_SKIP() << "no extended attributes or birth times here: the directory is synced each time";
  char mark[96];
  ASSERT_GT(lgetxattr(wal_.c_str(), kMark, mark, sizeof mark), 0) << "the new log is not marked";

  const struct {
    const char *what;
    void (*change)(const std::string &wal);
    bool dir_synced;  // by the attempt after the change
  } cases[] = {
      {"a marked log", [](const std::string &) {}, false},
      {"the mark removed",
       [](const std::string &w) { ASSERT_EQ(lremovexattr(w.c_str(), kMark), 0); }, true},
      {"the mark back, by the attempt before", [](const std::string &) {}, false},
      {"a copy with the mark in the log's place",
       [](const std::string &w) {
         const std::string cmd =
             "cp --preserve=xattr '" + w + "' '" + w + ".copy' && mv '" + w + ".copy' '" + w + "'";
         ASSERT_EQ(std::system(cmd.c_str()), 0);
       },
       true},
      {"a marked log again", [](const std::string &) {}, false},
      {"the log gone", [](const std::string &w) { ASSERT_EQ(::unlink(w.c_str()), 0); }, true},
      {"the new log, marked", [](const std::string &) {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.change(wal_);
    const Syncs s = attempt();
    // A log made anew is synced by SQLite as it creates it, and once more
    // before it is marked; a marked one not at all.
    EXPECT_EQ(s.dir > 0, c.dir_synced) << s.dir << " directory syncs";
    EXPECT_GE(s.log, 1);
  }
  // Each attempt committed: every failure is there.
  EXPECT_EQ(uid_ - 4000, 8u);
}

}  // namespace
