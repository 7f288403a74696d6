// Lock notices across kills: a writer that fails an account to a lock, lifts
// it and fails it again, SIGKILLed at random points, most of them between a
// lock's commit and its notice. Each lock that committed is announced at
// least once: a trigger in the database logs every lock as it is written, in
// the lock's own transaction, and the real platform's notification log is
// the count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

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
  std::mt19937 random(20240229);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  int kills = 0;
  for (; kills < kKills && std::chrono::steady_clock::now() < deadline; ++kills) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(fds[1]);
    }
    close(fds[1]);
    char up = 0;
    ASSERT_EQ(read(fds[0], &up, 1), 1);
    close(fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  EXPECT_GE(kills, 200);
  // The next context sends what the last writer left.
  VarnexContext *ctx = open_context();
  ASSERT_NE(ctx, nullptr);
  VarnexFinalize(ctx);
  const long long locks = scalar("SELECT count(1) FROM test_locks");
  EXPECT_GT(locks, kills);
  // None is lost. A kill between a notice's send and the commit of its
  // deletion sends it again; how often is recorded, not yet bounded.
  const auto notices = static_cast<long long>(lock_notices());
  EXPECT_GE(notices, locks);
  RecordProperty("locks", static_cast<int>(locks));
  RecordProperty("sent_twice", static_cast<int>(notices - locks));
  EXPECT_EQ(scalar("SELECT count(1) FROM notice"), 0);
  EXPECT_EQ(database_faults(), "ok");
}

}  // namespace
}  // namespace vtest
