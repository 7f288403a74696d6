// SPDX-License-Identifier: MIT
// A fixed workload (issue, trust, settings, failures of an account and of a
// token, a second issue) run with the Nth read, write or sync of the
// database failing, for every N the workload reaches. After each run the
// database is sound, every call that reported success left its record,
// every failure of a sign-in was recorded or reported, and the library works
// again once the fault is gone.
#include <gtest/gtest.h>

#include <string>

#include "fault_vfs.h"
#include "reliability.h"

namespace vtest {
namespace {

constexpr uint32_t kAttempts = 3;

// What each call of the workload returned.
struct Outcome {
  bool opened = false;
  int issue1 = -1, trust = -1, config = -1, issue2 = -1;
  std::string token1, token2;
  int account_failures[kAttempts] = {-1, -1, -1};
  int token_failures[2] = {-1, -1};
};

struct Sweep {
  const char *name;
  FaultOp op;
  int code;
  bool sticky;
};

const Sweep kSweeps[] = {
    {"disk full from the Nth write on", FaultOp::write, SQLITE_FULL, true},
    {"Nth write fails", FaultOp::write, SQLITE_IOERR_WRITE, false},
    {"Nth sync fails", FaultOp::sync, SQLITE_IOERR_FSYNC, false},
    {"Nth read fails", FaultOp::read, SQLITE_IOERR_READ, false},
    {"reads fail from the Nth on", FaultOp::read, SQLITE_IOERR_READ, true},
};

void PrintTo(const Sweep &s, std::ostream *os) { *os << s.name; }

class FaultSweep : public Reliability, public ::testing::WithParamInterface<Sweep> {
 protected:
  void SetUp() override {
    Reliability::SetUp();
    install_fault_vfs();
  }

  // A fresh database with the settings every run starts from.
  void prepare() {
    std::string cmd = "rm -rf '" + path("/var/lib/peltovarnex") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ::unlink(path("/var/log/peltonotify.log").c_str());
    configure(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, kAttempts);
    configure(VARNEX_CONFIG_TRUSTED_ATTEMPTS, 50);
  }

  Outcome workload() {
    Outcome r;
    VarnexContext *ctx = open_context();
    if (ctx == nullptr) return r;
    r.opened = true;
    r.token1 = issue(ctx, kAlice, &r.issue1);
    if (r.issue1 == 0)
      r.trust =
          VarnexTrust(ctx, kBob, r.token1.data(), r.token1.size(), "192.0.2.2", -1, "trust", -1);
    r.config = VarnexConfigSet(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, 77);
    for (auto &rc : r.account_failures) rc = fail_account(ctx, kCarol);
    if (r.issue1 == 0)
      for (auto &rc : r.token_failures) rc = fail_token(ctx, r.token1);
    r.token2 = issue(ctx, kBob, &r.issue2);
    VarnexFinalize(ctx);
    return r;
  }

  // What every run must leave, checked with the fault gone.
  void check(const Outcome &r, const std::string &at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(database_faults(), "ok");
    VarnexContext *ctx = open_context();
    ASSERT_NE(ctx, nullptr) << "the library does not open again";
    auto kept = [&](const std::string &token, uid_t uid) {
      EXPECT_EQ(VarnexIsValidToken(ctx, token.data(), token.size()), 1);
      EXPECT_EQ(VarnexIsTrusted(ctx, uid, token.data(), token.size()), 1);
    };
    if (r.issue1 == 0) kept(r.token1, kAlice);
    if (r.trust == 0) kept(r.token1, kBob);
    if (r.issue2 == 0) kept(r.token2, kBob);
    uint32_t minutes = 0;
    if (r.config == 0) {
      EXPECT_EQ(VarnexConfigGet(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &minutes), 0);
      EXPECT_EQ(minutes, 77u);
    }

    // A failure reported as 0 left its row; the account locks when the
    // last failure reported 0 with the threshold met, and only then is it
    // announced.
    long long rows = scalar("SELECT count(*) FROM ufail WHERE uid = " + std::to_string(kCarol));
    int reported = 0;
    for (int rc : r.account_failures) reported += rc == 0;
    EXPECT_GE(rows, reported);
    bool locked = VarnexIsUntrustedLocked(ctx, kCarol) == 1;
    if (locked) {
      EXPECT_GE(rows, kAttempts);
    }
    if (r.account_failures[kAttempts - 1] == 0 && rows >= kAttempts) {
      EXPECT_TRUE(locked);
      EXPECT_EQ(lock_notices(), 1u);
    }
    if (!locked) {
      EXPECT_EQ(lock_notices(), 0u);
    }
    int token_reported = (r.token_failures[0] == 0) + (r.token_failures[1] == 0);
    EXPECT_GE(scalar("SELECT count(*) FROM tfail"), token_reported);

    // And it works again.
    int rc = -1;
    std::string token = issue(ctx, kDave, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(VarnexIsTrusted(ctx, kDave, token.data(), token.size()), 1);
    EXPECT_EQ(fail_account(ctx, kDave), 0);
    EXPECT_EQ(VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, 31), 0);
    EXPECT_EQ(VarnexFinalize(ctx), 0);
  }
};

TEST_P(FaultSweep, EveryFaultPointLeavesASoundDatabase) {
  const Sweep &s = GetParam();
  // The clean run counts how many calls of the kind the workload makes.
  ASSERT_NO_FATAL_FAILURE(prepare());
  arm({s.op, 1 << 30, s.code, false});
  Outcome clean = workload();
  disarm();
  int calls = fault_calls(s.op);
  ASSERT_TRUE(clean.opened && clean.issue1 == 0 && clean.trust == 0 && clean.issue2 == 0);
  ASSERT_GT(calls, 0);
  RecordProperty("fault_points", calls);
  ASSERT_NO_FATAL_FAILURE(check(clean, "without a fault"));

  for (int n = 1; n <= calls; ++n) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    arm({s.op, n, s.code, s.sticky});
    Outcome run = workload();
    disarm();
    ASSERT_NO_FATAL_FAILURE(check(run, std::string(s.name) + ", N = " + std::to_string(n)));
    if (HasFailure()) break;  // one point's report is enough to go on
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, FaultSweep, ::testing::ValuesIn(kSweeps),
                         [](const auto &test) {
                           std::string name;
                           for (const char *c = test.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
}  // namespace vtest
