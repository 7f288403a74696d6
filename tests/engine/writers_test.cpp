// SPDX-License-Identifier: MIT
// The SQLite store under many connections: the write-ahead log stays
// bounded however connections come and go, writers are served in the order
// they came, and a success with nothing to forget takes no write lock.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"
#include "lib_fixture.h"

namespace {

constexpr uid_t kFirstUid = 700000;
// The log's bound is a quarter of this; a log restarted by nobody passes it
// within a few hundred attempts.
constexpr off_t kLogCeiling = 1 << 20;

off_t log_size(const std::string &db) {
  struct stat st {};
  return stat((db + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

bool fail_in(VarnexContext *ctx, uid_t uid) {
  return VarnexUntrustedFailed(ctx, uid, "192.0.2.5", -1, "test", -1) == 0;
}

// One attempt through a context of its own.
bool fail_alone(uid_t uid) {
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) return false;
  const bool ok = fail_in(ctx, uid);
  return VarnexFinalize(ctx) == 0 && ok;
}

bool read_alone(uid_t uid) {
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) return false;
  VarnexLockState state{};
  const bool ok = VarnexGetAccountLockState(ctx, uid, &state) == 0 && state.failures == 1;
  return VarnexFinalize(ctx) == 0 && ok;
}

// How connections come and go around each failed attempt.
enum class Shape { fail_alone, fail_then_read_alone, beside_a_long_lived_one };

struct LogCase {
  const char *name;
  Shape shape;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class LogBound : public vtest::LibTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogBound, StaysBoundedAndLosesNothing) {
  // No connection of the fixture's stays open: each attempt's is alone.
  ASSERT_EQ(VarnexFinalize(ctx_), 0);
  ctx_ = nullptr;
  VarnexContext *long_lived = nullptr;
  if (GetParam().shape == Shape::beside_a_long_lived_one) {
    ASSERT_EQ(VarnexInitialize(&long_lived), 0);
  }
  constexpr int kAttempts = 2500;
  off_t largest = 0;
  int failed = 0;
  for (int i = 0; i < kAttempts; ++i) {
    const uid_t uid = kFirstUid + static_cast<uid_t>(i);
    switch (GetParam().shape) {
      case Shape::fail_alone:
        failed += !fail_alone(uid);
        break;
      case Shape::fail_then_read_alone:
        failed += !fail_alone(uid) || !read_alone(uid);
        break;
      case Shape::beside_a_long_lived_one:
        failed += !(i % 2 == 0 ? fail_alone(uid) : fail_in(long_lived, uid));
        break;
    }
    largest = std::max(largest, log_size(db_path()));
  }
  if (long_lived != nullptr) {
    EXPECT_EQ(VarnexFinalize(long_lived), 0);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_LT(largest, kLogCeiling);
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail"), kAttempts);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LogBound,
    ::testing::Values(LogCase{"FailAlone", Shape::fail_alone},
                      LogCase{"FailThenReadAlone", Shape::fail_then_read_alone},
                      LogCase{"BesideALongLivedOne", Shape::beside_a_long_lived_one}),
    [](const auto &c) { return std::string(c.param.name); });

using WriterOrder = vtest::LibTest;

// Writers that came one after another while the lock was held begin in the
// order they came. SQLite's busy handler alone lets the newest, which
// sleeps least, win each release.
TEST_F(WriterOrder, WritersBeginInTheOrderTheyCame) {
  constexpr int kWriters = 6;
  std::vector<VarnexContext *> ctxs(kWriters);
  for (auto &ctx : ctxs) {
    ASSERT_EQ(VarnexInitialize(&ctx), 0);
    ASSERT_NE(ctx->store, nullptr);
  }
  ASSERT_TRUE(ctx_->store->begin());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      if (!ctxs[w]->store->begin()) return;
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(w);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ctxs[w]->store->commit();
    });
    // Long enough apart that each is waiting before the next comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  ASSERT_TRUE(ctx_->store->commit());
  for (auto &t : writers) t.join();
  for (auto *ctx : ctxs) EXPECT_EQ(VarnexFinalize(ctx), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A writer killed in its turn frees it: the next one begins at once.
TEST_F(WriterOrder, AWriterThatDiesInItsTurnFreesIt) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VarnexContext *ctx = nullptr;
    if (VarnexInitialize(&ctx) != 0 || !ctx->store->begin()) _exit(1);
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);  // killed while waiting here
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx_->store->begin());
  EXPECT_TRUE(ctx_->store->commit());
  // Far below the store's 30 s bound, which a turn left held would reach.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// The side file is root's alone: one that another could open is not used.
TEST_F(WriterOrder, TheQueueIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(stat((db_path() + "-writers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

struct ForgetCase {
  const char *name;
  const char *rows;  // what the subject has before the forget
  bool waits;        // whether the forget must wait for the write lock
};

void PrintTo(const ForgetCase &c, std::ostream *os) { *os << c.name; }

class Forget : public vtest::LibTest, public ::testing::WithParamInterface<ForgetCase> {};

// A forget with nothing to forget returns while another connection holds
// the write lock; one with failures, however old, waits for it and
// deletes them all.
TEST_P(Forget, WritesOnlyWhenThereIsSomethingToForget) {
  constexpr uid_t kUid = 4321, kOther = 4322;
  exec("INSERT INTO ufail VALUES (" + std::to_string(kOther) + ", strftime('%s','now'))");
  if (*GetParam().rows != '\0') exec(GetParam().rows);
  ASSERT_EQ(open_database(ctx_), 1);
  exec("BEGIN IMMEDIATE");
  std::atomic<bool> released{false};
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    // Holds the lock until the forget returns, or a while at most.
    for (int i = 0; i < 200 && !returned; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    released = true;
    exec("COMMIT");
  });
  EXPECT_EQ(VarnexResetAccountFailures(ctx_, kUid), 0);
  const bool before_release = !released;
  returned = true;
  holder.join();
  EXPECT_EQ(before_release, !GetParam().waits);
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail WHERE uid = " + std::to_string(kUid)), 0);
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail WHERE uid = " + std::to_string(kOther)), 1);
  expect_no_open_transaction();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Forget,
    ::testing::Values(
        ForgetCase{"NothingToForget", "", false},
        ForgetCase{"ARecentFailure", "INSERT INTO ufail VALUES (4321, strftime('%s','now'))", true},
        ForgetCase{"OnlyAFailureLongPast", "INSERT INTO ufail VALUES (4321, 1)", true}),
    [](const auto &c) { return std::string(c.param.name); });

}  // namespace
