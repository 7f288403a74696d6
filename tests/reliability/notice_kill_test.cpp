// SPDX-License-Identifier: MIT
// Lock notices across kills: a writer that fails an account to a lock, lifts
// it and fails it again, SIGKILLed at random points, most of them between a
// lock's commit and its notice. Each lock that committed is announced at
// least once: a trigger in the database logs every lock as it is written, in
// the lock's own transaction, and the real platform's notification log is
// the count.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reliability.h"

namespace vtest {
namespace {

constexpr int kKills = 240;

class NoticeKill : public Reliability {
 protected:
  void exec(const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path("/var/lib/peltovarnex/db.sqlite").c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // The outbox key of each lock notice in the notification log, in order.
  std::vector<std::string> notice_keys() {
    std::vector<std::string> keys;
    std::istringstream in(read_file("/var/log/peltonotify.log"));
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      if (record.at("tag") == "VarnexUntrustLock")
        keys.push_back(record.at("vars").value("%VARNEX_NOTICE%", ""));
    }
    return keys;
  }

  // Lifts and locks carol's account until killed (each failure begins a
  // lock, none renews one); says "up" once its context is open, so that the
  // kill falls among the locks.
  [[noreturn]] void writer(int out) {
    VarnexContext *ctx = open_context();
    if (ctx == nullptr || write(out, "u", 1) != 1) _exit(1);
    for (;;) {
      VarnexUntrustedUnlock(ctx, kCarol);
      fail_account(ctx, kCarol);
    }
  }
};

TEST_F(NoticeKill, EveryCommittedLockIsAnnouncedOnce) {
  configure(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 1);
  configure(VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, 600);
  exec(
      "CREATE TABLE test_locks(uid INT, time INT);"
      "CREATE TRIGGER test_lock_written AFTER INSERT ON ujail BEGIN "
      "INSERT INTO test_locks VALUES (NEW.uid, NEW.time); END");
  // Each kill follows a notice's append to the log by a random delay: it
  // falls between that append and its commit, in the mail, or in the next
  // lock's gap between commit and notice. The log grows by whole lines.
  const std::string log = path("/var/log/peltonotify.log");
  write_file("/var/log/peltonotify.log", "", 0600);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, log.c_str(), IN_MODIFY), 0);
  std::mt19937 random(20240229);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  int kills = 0;
  for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      close(watch);
      writer(fds[1]);
    }
    close(fds[1]);
    char up = 0;
    ASSERT_EQ(read(fds[0], &up, 1), 1);
    close(fds[0]);
    // Events from the last writer are dropped: this one's append is awaited.
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
    pollfd appended{watch, POLLIN, 0};
    ASSERT_EQ(poll(&appended, 1, 10000), 1) << "no notice within 10 s";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  close(watch);
  EXPECT_GE(kills, 200);
  // The next context sends what the last writer left.
  VarnexContext *ctx = open_context();
  ASSERT_NE(ctx, nullptr);
  VarnexFinalize(ctx);
  const long long locks = scalar("SELECT count(1) FROM test_locks");
  EXPECT_GE(locks, kills);
  // None is lost and none goes twice, a kill between a notice's append and
  // the commit of its deletion included: each key stands on one line.
  const std::vector<std::string> keys = notice_keys();
  const std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(static_cast<long long>(lock_notices()), locks);
  EXPECT_EQ(static_cast<long long>(keys.size()), locks);
  EXPECT_EQ(distinct.size(), keys.size()) << "a notice went twice";
  RecordProperty("locks", static_cast<int>(locks));
  RecordProperty("kills", kills);
  EXPECT_EQ(scalar("SELECT count(1) FROM notice"), 0);
  EXPECT_EQ(database_faults(), "ok");
}

}  // namespace
}  // namespace vtest
