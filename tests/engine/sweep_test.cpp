// SPDX-License-Identifier: MIT
// The stale-user sweep against the fake user service, and the uid lookup.
#include <gmock/gmock.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "alloc_fault.h"
#include "lib_fixture.h"
#include "nss_files.h"
#include "user.h"

using ::testing::MatchesRegex;

namespace {

std::string nonce(int n) {
  char hex[65];
  for (int i = 0; i < 32; ++i)
    snprintf(hex + 2 * static_cast<ptrdiff_t>(i), 3, "%02x", (n * 11 + i) & 0xff);
  return std::string("x'") + hex + "'";
}

class Sweep : public vtest::BackendTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    fake::state().users[1000] = {"alice", std::nullopt};
    // 2000 has vanished: it owns tokens 1 and 2 and holds an account lock.
    add_token(1, 2000);
    add_token(2, 2000);
    add_token(3, 1000);
    exec("INSERT INTO trust VALUES (2000, " + nonce(1) + ", 1, '', '')");
    exec("INSERT INTO trust VALUES (1000, " + nonce(2) +
         ", 1, '', '')");  // alice trusts a 2000 token
    exec("INSERT INTO trust VALUES (3000, " + nonce(3) +
         ", 1, '', '')");  // 3000 only trusts alice's
    exec("INSERT INTO tfail VALUES (" + nonce(1) + ", 1)");
    // Locks in force: the sweep drops expired ones whoever holds them.
    const std::string now = "strftime('%s','now')";
    exec("INSERT INTO tjail VALUES (" + nonce(2) + ", " + now + ", '', '')");
    exec("INSERT INTO tjail VALUES (" + nonce(3) + ", " + now + ", '', '')");
    exec("INSERT INTO ujail VALUES (2000, " + now + ", '', '')");
    exec("INSERT INTO ujail VALUES (1000, " + now + ", '', '')");
    exec("INSERT INTO ufail VALUES (2000, 1)");
  }
  void add_token(int n, int uid) {
    exec("INSERT INTO token VALUES (" + nonce(n) + ", 1, " + std::to_string(uid) + ", 1, '', '')");
  }
  long long count(const std::string &table, const std::string &where = "1 = 1") {
    return scalar("SELECT count(1) FROM " + table + " WHERE " + where);
  }
};

TEST_P(Sweep, RemovesWhatVanishedAccountsOwn) {
  // Streaks: 2000's and 6000's, who has no other record, go; alice's stays.
  for (int uid : {1000, 2000, 6000})
    exec("INSERT INTO ustreak VALUES (" + std::to_string(uid) + ", 1, 1, 3, 1)");
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_EQ(count("ustreak"), 1);
  EXPECT_EQ(count("ustreak", "uid = 1000"), 1);
  EXPECT_EQ(count("token"), 1);
  EXPECT_EQ(count("token", "uid = 1000"), 1);
  EXPECT_EQ(count("trust", "nonce IN (" + nonce(1) + ", " + nonce(2) + ")"), 0);
  EXPECT_EQ(count("tfail"), 0);
  EXPECT_EQ(count("tjail"), 1);
  EXPECT_EQ(count("ujail", "uid = 2000"), 0);
  EXPECT_EQ(count("ujail", "uid = 1000"), 1);
  // A vanished uid that only trusts another's token keeps that trust row;
  // account failures are not the sweep's.
  EXPECT_EQ(count("trust", "uid = 3000"), 1);
  EXPECT_EQ(count("ufail"), 1);
  EXPECT_EQ(fake::state().users_out, 0);
  expect_no_open_transaction();
}

TEST_P(Sweep, FailedLookupKeepsRecords) {
  fake::state().user_lookup_fails = true;
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_EQ(count("token"), 3);
  EXPECT_EQ(count("ujail"), 2);
}

TEST_P(Sweep, EmptyDatabaseCommits) {
  exec("DELETE FROM token; DELETE FROM ujail; DELETE FROM ufail");
  EXPECT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_EQ(VarnexStripUsers(nullptr), -1);
  EXPECT_TRUE(vtest::logs().empty());
  expect_no_open_transaction();
}

TEST_P(Sweep, FailedDeleteRollsBack) {
  fault_store::arm("stmt_token_del_user", SQLITE_CONSTRAINT);
  EXPECT_EQ(VarnexStripUsers(ctx_), -1);
  fault_store::disarm();
  EXPECT_THAT(vtest::log_texts().back(), MatchesRegex("user:[0-9]+: stmt_token_del_user error"));
  expect_no_open_transaction();
  EXPECT_EQ(count("token"), 3);
  EXPECT_EQ(count("ujail", "uid = 2000"), 1);
  // The context's later writes are really committed.
  ASSERT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 7), 0);
  EXPECT_EQ(count("config", "value = 7"), 1);
}

TEST_P(Sweep, CommitThatKeepsFailingGivesUpAfterAFewAttempts) {
  fault_store::arm("commit", SQLITE_BUSY);
  EXPECT_EQ(VarnexStripUsers(ctx_), -1);
  EXPECT_EQ(fault_store::failed_steps(), 3);
  fault_store::disarm();
  EXPECT_EQ(vtest::count_logs("stmt_commit error"), 3u);
  expect_no_open_transaction();
  EXPECT_EQ(count("token"), 3);
}

TEST_P(Sweep, AnotherProcessWritingDuringTheLookUpsDoesNotFailIt) {
  // Each look-up, another connection commits a write, as a sign-in service
  // recording a failure would.
  int writes = 0;
  fake::state().on_user_lookup = [&](uid_t) {
    exec("INSERT INTO ufail VALUES (" + std::to_string(7000 + writes++) + ", 1)");
  };
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  fake::state().on_user_lookup = nullptr;
  EXPECT_EQ(writes, 3);  // 1000, 2000, 3000, each looked up once
  EXPECT_EQ(count("token", "uid = 2000"), 0);
  EXPECT_EQ(count("ujail", "uid = 2000"), 0);
  EXPECT_EQ(count("ufail", "uid >= 7000"), writes);
  expect_no_open_transaction();
}

// The lock checks only read; the sweep is one of the writers that drop
// the locks that have expired.
TEST_P(Sweep, DropsExpiredLocks) {
  exec("UPDATE ujail SET time = 1 WHERE uid = 1000");
  exec("UPDATE tjail SET time = 1 WHERE nonce = " + nonce(3));
  EXPECT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_EQ(count("ujail"), 0);
  EXPECT_EQ(count("tjail"), 0);
  EXPECT_EQ(count("token"), 1);
}

TEST_P(Sweep, AFailedReadOfTheUidListFails) {
  for (int after : {0, 1}) {
    fault_store::arm("stmt_list_user", SQLITE_IOERR, after);
    EXPECT_EQ(VarnexStripUsers(ctx_), -1) << after;
    EXPECT_EQ(fault_store::failed_steps(), 1);
  }
  fault_store::disarm();
  EXPECT_EQ(count("token"), 3);
  EXPECT_EQ(count("ujail"), 2);
  EXPECT_EQ(vtest::count_logs("stmt_list_user error"), 2u);
}

// Out of memory at any allocation of a sweep fails the call, logged, with
// no account half removed (a batch committed before stays so); no exception
// reaches the caller.
TEST_P(Sweep, RunningOutOfMemoryAnywhereFailsTheSweepAndKeepsTheRecords) {
  size_t failed = 0, guarded = 0;
  for (long n = 0;; ++n) {
    vtest::clear_logs();
    alloc_fault::fail_nth(n);
    const int rc = VarnexStripUsers(ctx_);
    const bool fired = alloc_fault::fired();
    alloc_fault::disarm();
    if (!fired) {
      EXPECT_EQ(rc, 0);
      break;
    }
    ++failed;
    EXPECT_EQ(rc, -1) << "allocation " << n;
    EXPECT_FALSE(vtest::logs().empty()) << "allocation " << n;
    guarded += vtest::count_logs("VarnexStripUsers(VarnexContext*) failed: out of memory");
    expect_no_open_transaction();
    const long long left = count("token", "uid = 2000");
    ASSERT_TRUE(left == 0 || left == 2) << "allocation " << n;
    EXPECT_EQ(count("ujail", "uid = 2000"), left / 2) << "allocation " << n;
    if (left == 0) {
      // What the batch left for the last step: put back for the next round.
      add_token(1, 2000);
      add_token(2, 2000);
      exec("INSERT INTO ujail VALUES (2000, strftime('%s','now'), '', '')");
    }
  }
  // Some reach the entry point's guard; others the store turns into a
  // failed statement itself.
  EXPECT_GT(failed, guarded);
  EXPECT_GT(guarded, 0u);
  EXPECT_EQ(count("token", "uid = 2000"), 0);
}

// A token issue killed between its two writes leaves a token row that no
// account trusts; one that nobody trusted or used for a day goes with the
// next sweep, also when no account vanished.
TEST_P(Sweep, RemovesTokensNoAccountTrustsAfterADay) {
  fake::state().users[2000] = {"bob", std::nullopt};
  fake::state().users[3000] = {"carol", std::nullopt};
  const long long t = now();
  const struct {
    int token;
    long long atime;
    bool trusted, kept;
  } cases[] = {
      {10, t - 2LL * 86400, false, false},
      {11, t - 86400 - 1, false, false},
      {12, t - 86400, false, true},  // exactly a day old stays
      {13, t, false, true},
      {14, t - 2LL * 86400, true, true},
  };
  for (const auto &c : cases) {
    exec("INSERT INTO token VALUES (" + nonce(c.token) + ", 1, 1000, " + std::to_string(c.atime) +
         ", '', '')");
    if (c.trusted) exec("INSERT INTO trust VALUES (1000, " + nonce(c.token) + ", 1, '', '')");
  }
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  for (const auto &c : cases)
    EXPECT_EQ(count("token", "nonce = " + nonce(c.token)), c.kept ? 1 : 0) << c.token;
  EXPECT_EQ(count("token", "uid = 2000"), 2);  // trusted, of accounts that exist
  expect_no_open_transaction();
}

// Each batch of vanished accounts commits by itself, so that a sign-in
// service waits for one batch at most; a sweep that fails part way keeps the
// batches before, and the next sweep removes the rest.
TEST_P(Sweep, RemovesVanishedAccountsInBatchesEachItsOwnCommit) {
  add_token(20, 3000);
  for (int uid = 5000; uid < 5006; ++uid) {
    add_token(uid, uid);
    exec("INSERT INTO ujail VALUES (" + std::to_string(uid) + ", strftime('%s','now'), '', '')");
  }
  struct Unlimited {
    ~Unlimited() { sweep_batch_limit(0); }
  } unlimited;
  const std::string vanished_tokens = "SELECT count(DISTINCT uid) FROM token WHERE uid <> 1000";
  ASSERT_EQ(scalar(vanished_tokens), 8);  // 2000, 3000 and 5000..5005
  sweep_batch_limit(2);
  fault_store::arm("commit", SQLITE_IOERR, 2);
  EXPECT_EQ(VarnexStripUsers(ctx_), -1);
  fault_store::disarm();
  expect_no_open_transaction();
  // Two batches of two committed; the third failed and was left whole.
  EXPECT_EQ(scalar(vanished_tokens), 4);
  EXPECT_EQ(count("ujail", "uid <> 1000"), scalar("SELECT count(1) FROM ujail WHERE uid IN "
                                                  "(SELECT uid FROM token) AND uid <> 1000"));
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_EQ(scalar(vanished_tokens), 0);
  EXPECT_EQ(count("ujail"), 1);
  EXPECT_EQ(count("token", "uid = 1000"), 1);
}

// Many accounts are looked up on several threads while the batches are
// deleted: each vanished one goes, and one whose look-up failed stays
// however the threads' answers interleave.
TEST_P(Sweep, ManyAccountsLookedUpTogetherKeepThoseTheServiceCouldNotAnswer) {
  constexpr int kFirst = 10000, kAccounts = 3000;
  exec("BEGIN");
  for (int i = 0; i < kAccounts; ++i) {
    const int uid = kFirst + i;
    char id[65];
    snprintf(id, sizeof id, "%08x%056d", uid, 0);
    exec("INSERT INTO token VALUES (x'" + std::string(id) + "', 1, " + std::to_string(uid) + ", " +
         std::to_string(now()) + ", '', '')");  // used now: not left over
    if (i % 3 == 0) fake::state().users[uid] = {"u" + std::to_string(uid), std::nullopt};
    if (i % 3 == 1) fake::state().lookup_fails_for.insert(uid);
  }
  exec("COMMIT");
  struct Limited {
    Limited() { sweep_batch_limit(97); }  // batches that end between the threads' answers
    ~Limited() { sweep_batch_limit(0); }
  } limited;
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_EQ(count("token", "uid >= 10000 AND uid % 3 = 10000 % 3"), kAccounts / 3);
  EXPECT_EQ(count("token", "uid >= 10000 AND uid % 3 = 10001 % 3"), kAccounts / 3);
  EXPECT_EQ(count("token", "uid >= 10000 AND uid % 3 = 10002 % 3"), 0);
  EXPECT_EQ(fake::state().users_out, 0);
  expect_no_open_transaction();
}

[[maybe_unused]] auto *const kNssFiles = ::testing::AddGlobalTestEnvironment(
    new vtest::NssFiles("carol:x:4321:4321:Carol:/home/carol:/bin/sh\n"
                        "dave:x:4322:4321:" +
                            std::string(3000, 'D') + ":/home/dave:/bin/sh\n",
                        "staff:x:4321:\n"));

using GetUid = ::testing::Test;

TEST_F(GetUid, ResolvesNames) {
  EXPECT_EQ(VarnexGetUid(nullptr), static_cast<uid_t>(-1));
  EXPECT_EQ(VarnexGetUid("nobody-here"), static_cast<uid_t>(-1));
  EXPECT_EQ(VarnexGetUid("carol"), 4321u);
  EXPECT_EQ(VarnexGetUid("dave"), 4322u);  // entry larger than the first buffer
}

VARNEX_BOTH_BACKENDS(Sweep);

}  // namespace
