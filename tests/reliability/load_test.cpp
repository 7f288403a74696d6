// SPDX-License-Identifier: MIT
// Many processes, and many threads with a context each, failing against one
// account and one token at once: no failure is lost, the lock comes exactly
// when the threshold is crossed, and each failure that meets the threshold
// sets (or restarts) the lock and is announced once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "reliability.h"

namespace vtest {
namespace {

constexpr int kWorkers = 8;
constexpr int kFailuresEach = 20;
constexpr uint32_t kThreshold = 50;  // crossed partway, by whichever worker gets there

class Load : public Reliability {
 protected:
  void SetUp() override {
    Reliability::SetUp();
    configure(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, kThreshold);
    configure(VARNEX_CONFIG_TRUSTED_ATTEMPTS, kThreshold);
    configure(VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN, 999);
    configure(VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN, 999);
    VarnexContext *ctx = open_context();
    ASSERT_NE(ctx, nullptr);
    int rc = -1;
    token_ = issue(ctx, kAlice, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(VarnexFinalize(ctx), 0);
  }

  // One worker's part: its own context, then its failures, alternating
  // between the account and the token. The number that did not report 0.
  int work() {
    VarnexContext *ctx = open_context();
    if (ctx == nullptr) return 2 * kFailuresEach;
    int failed = 0;
    for (int i = 0; i < kFailuresEach; ++i) {
      failed += fail_account(ctx, kCarol) != 0;
      failed += fail_token(ctx, token_) != 0;
    }
    failed += VarnexFinalize(ctx) != 0;
    return failed;
  }

  void check_totals() {
    const long long total = static_cast<long long>(kWorkers) * kFailuresEach;
    EXPECT_EQ(scalar("SELECT count(*) FROM ufail WHERE uid = " + std::to_string(kCarol)), total);
    EXPECT_EQ(scalar("SELECT count(*) FROM tfail"), total);
    EXPECT_EQ(scalar("SELECT count(*) FROM ujail"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM tjail"), 1);
    // Failures 1 .. threshold-1 lock nothing; every one from the threshold
    // on sets or restarts the lock, and only the one that began it tells
    // the owner.
    EXPECT_EQ(lock_notices(), 1u);
    EXPECT_EQ(database_faults(), "ok");
  }

  std::string token_;
};

TEST_F(Load, ProcessesFailingAtOnceLoseNothing) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWorkers; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(100);  // starts when the pipe closes
      _exit(work() == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
  }
  check_totals();
}

TEST_F(Load, ThreadsWithTheirOwnContextsLoseNothing) {
  std::atomic<bool> start{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w)
    threads.emplace_back([&] {
      while (!start) std::this_thread::yield();
      failed += work();
    });
  start = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed, 0) << ::testing::PrintToString(log_texts());
  check_totals();
}

}  // namespace
}  // namespace vtest
