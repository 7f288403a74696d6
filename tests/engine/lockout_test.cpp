// SPDX-License-Identifier: MIT
// Device-token and account lockout: sliding windows, locks and their lazy
// expiry. Rows with chosen past times are written through the second
// connection; nothing sleeps through a window.
#include <gmock/gmock.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "codec.h"
#include "config.h"
#include "lib_fixture.h"
#include "mail.h"
#include "peltoplatform.h"
#include "untrusted.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

constexpr uid_t kAlice = 1000;
constexpr char kIp[] = "192.0.2.7";
constexpr char kAgent[] = "agent/1.0";

std::string hex(const unsigned char *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

class LockoutBase : public vtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    fake::state().users[kAlice] = {"alice", std::string("alice@example.org")};
  }

  // A token row for a nonce of 32 bytes of fill, and the token's text with
  // any tag (lockout does not check tags).
  std::string add_token(unsigned char fill, uid_t uid = kAlice) {
    unsigned char bytes[kTokenBytes];
    std::fill(bytes, bytes + kNonceBytes, fill);
    exec("INSERT INTO token VALUES (x'" + hex(bytes, kNonceBytes) + "', 1, " + std::to_string(uid) +
         ", 1, '', '')");
    return token_text(fill, 0x5a);
  }
  static std::string token_text(unsigned char fill, unsigned char tag) {
    unsigned char bytes[kTokenBytes];
    std::fill(bytes, bytes + kNonceBytes, fill);
    std::fill(bytes + kNonceBytes, bytes + kTokenBytes, tag);
    char text[kTokenLen];
    EXPECT_EQ(encode_base64(bytes, sizeof bytes, text, sizeof text), 86);
    return std::string(text, sizeof text);
  }
  static std::string id_text(unsigned char fill) { return token_text(fill, 0).substr(0, kIdLen); }
  static std::string nonce_sql(unsigned char fill) {
    unsigned char n[kNonceBytes];
    std::fill(n, n + kNonceBytes, fill);
    return "x'" + hex(n, kNonceBytes) + "'";
  }

  int token_failed(const std::string &token, const char *ip = kIp) {
    return VarnexTrustedFailed(ctx_, token.data(), token.size(), ip, -1, kAgent, -1);
  }
  int token_locked(const std::string &token) {
    return VarnexIsTrustedLocked(ctx_, token.data(), token.size());
  }
  int account_failed(uid_t uid, const char *ip = kIp) {
    return VarnexUntrustedFailed(ctx_, uid, ip, -1, kAgent, -1);
  }
  void set(VarnexConfigKey key, uint32_t value) { ASSERT_EQ(VarnexConfigSet(ctx_, key, value), 0); }
  // Makes writing a lock into jail fail: the step's statement in the file;
  // on the server, where the attempt is one statement, the table itself.
  void refuse_locks(const std::string &jail) {
    if (!on_postgresql()) return fault_store::arm("stmt_" + jail + "_add", SQLITE_CONSTRAINT);
    exec(
        "CREATE FUNCTION peltovarnex.refuse() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'no locks today'; END$$;"
        "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON peltovarnex." +
        jail + " FOR EACH ROW EXECUTE FUNCTION peltovarnex.refuse()");
  }
  void allow_locks(const std::string &jail) {
    if (!on_postgresql()) return fault_store::disarm();
    exec("DROP TRIGGER refuse ON peltovarnex." + jail);
  }
  // The line that names the failed attempt's statement: the lock step in
  // the file, the whole attempt on the server.
  std::string failed_lock_step(const std::string &unit, const std::string &jail) const {
    if (!on_postgresql()) return unit + ":[0-9]+: stmt_done\\(stmt_" + jail + "_add\\) error";
    // A token's is the one that also queues its lock's notice.
    return unit + ":[0-9]+: stmt_row\\(stmt_" +
           std::string(jail == "ujail" ? "ufail_once" : "tfail_told") + "\\) error";
  }
};

// What the lockouts share, run against each of them.
struct Kind {
  const char *name;
  const char *fail_table;
  const char *jail_table;
  const char *column;
  VarnexConfigKey attempts_key, window_key, lock_key;
  uint32_t attempts;  // default
  // The rules beyond the short window, where the kind has them: its streak
  // (escalating locks), a long window's threshold, a consecutive cap.
  const char *streak_table = nullptr;
  bool long_window = false;
  bool consecutive = false;
};
const Kind kToken{"token",
                  "tfail",
                  "tjail",
                  "nonce",
                  VARNEX_CONFIG_TRUSTED_ATTEMPTS,
                  VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN,
                  VARNEX_CONFIG_TRUSTED_LOCK_MIN,
                  10};
const Kind kAccount{"account",
                    "ufail",
                    "ujail",
                    "uid",
                    VARNEX_CONFIG_UNTRUSTED_ATTEMPTS,
                    VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN,
                    VARNEX_CONFIG_UNTRUSTED_LOCK_MIN,
                    5,
                    "ustreak",
                    true,
                    true};
const Kind kSource{"source",
                   "sfail",
                   "sjail",
                   "prefix",
                   VARNEX_CONFIG_SOURCE_ATTEMPTS,
                   VARNEX_CONFIG_SOURCE_ATTEMPT_MIN,
                   VARNEX_CONFIG_SOURCE_LOCK_MIN,
                   20,
                   "sstreak"};
// The sources of the subject under test and of the other one.
constexpr char kSourceIp[] = "192.0.2.7";
constexpr char kOtherSourceIp[] = "192.0.2.8";

class BothLockouts
    : public LockoutBase,
      public ::testing::WithParamInterface<std::tuple<Kind, Backend, vtest::Instant>> {
 protected:
  void SetUp() override {
    LockoutBase::SetUp();
    if (IsSkipped()) return;
    token_ = add_token(0x11);
    add_token(0x22);
  }
  Backend backend() const override { return std::get<1>(GetParam()); }
  long long start_instant() const override { return std::get<2>(GetParam()).at(); }
  const Kind &kind() const { return std::get<0>(GetParam()); }
  bool tokens() const { return kind().fail_table == std::string("tfail"); }
  bool sources() const { return kind().fail_table == std::string("sfail"); }
  // Whether the attempt is the server's one statement.
  bool whole() const { return on_postgresql(); }
  // The subject under test (0x11 / alice) and a second one (0x22 / uid 2000).
  std::string key_sql(bool other = false) const {
    if (tokens()) return nonce_sql(other ? 0x22 : 0x11);
    if (sources()) return std::string("'") + (other ? kOtherSourceIp : kSourceIp) + "/32'";
    return other ? "2000" : std::to_string(kAlice);
  }
  int fail(bool other = false) {
    if (tokens()) return token_failed(token_text(other ? 0x22 : 0x11, 0x5a));
    if (sources()) {
      // A name the host does not know: the source alone counts it.
      const VarnexAttempt a{kNoUid, nullptr, 0, other ? kOtherSourceIp : kSourceIp, -1, kAgent, -1};
      VarnexFailure out{};
      return VarnexRecordAttempts(ctx_, &a, 1, &out) == 0 ? out.result : -1;
    }
    return account_failed(other ? 2000 : kAlice);
  }
  int locked() {
    if (tokens()) return token_locked(token_);
    if (sources()) return VarnexGetSourceLockState(ctx_, kSourceIp, -1, nullptr) == 1 ? 1 : 0;
    return VarnexIsUntrustedLocked(ctx_, kAlice);
  }
  // The subject's streak row: its locks, when the last began, its run, and
  // the escalated lock's end.
  void add_streak(long long locks, long long last, long long until) {
    exec(std::string("INSERT INTO ") + kind().streak_table + " VALUES (" + key_sql() + ", " +
         std::to_string(locks) + ", " + std::to_string(last) + ", 0, " + std::to_string(until) +
         ")");
  }
  void forget_all() {
    for (const char *t : {kind().fail_table, kind().jail_table, kind().streak_table})
      if (t != nullptr) exec(std::string("DELETE FROM ") + t);
  }
  void add_fails(int n, long long time, bool other = false) {
    for (int i = 0; i < n; ++i)
      exec(std::string("INSERT INTO ") + kind().fail_table + " VALUES (" + key_sql(other) + ", " +
           std::to_string(time) + ")");
  }
  void add_lock(long long time, const char *ip = "198.51.100.1") {
    exec(std::string("INSERT INTO ") + kind().jail_table + " VALUES (" + key_sql() + ", " +
         std::to_string(time) + ", '" + ip + "', 'old agent')");
  }
  long long fails(bool other = false) {
    return scalar(std::string("SELECT count(1) FROM ") + kind().fail_table + " WHERE " +
                  kind().column + " = " + key_sql(other));
  }
  long long locks() { return scalar(std::string("SELECT count(1) FROM ") + kind().jail_table); }
  void set_row(VarnexConfigKey key, long long value) {
    exec("DELETE FROM config WHERE key = " + std::to_string(key));
    exec("INSERT INTO config VALUES (" + std::to_string(key) + ", " + std::to_string(value) + ")");
  }
  std::string token_;
};

TEST_P(BothLockouts, TheThresholdFailureLocksAndEarlierOnesDoNot) {
  for (uint32_t i = 1; i < kind().attempts; ++i) {
    ASSERT_EQ(fail(), 0);
    ASSERT_EQ(locked(), 0) << "after failure " << i;
  }
  EXPECT_EQ(locks(), 0);
  EXPECT_EQ(fail(), 0);
  EXPECT_EQ(locked(), 1);
  EXPECT_EQ(fails(), kind().attempts);
  EXPECT_EQ(text(std::string("SELECT ip || '|' || agent FROM ") + kind().jail_table),
            std::string(kIp) + "|" + kAgent);
  // The other subject has its own count.
  EXPECT_EQ(fail(true), 0);
  EXPECT_EQ(fails(true), 1);
  EXPECT_EQ(locks(), 1);
}

TEST_P(BothLockouts, ASmallerThresholdIsReadAfresh) {
  set(kind().attempts_key, 2);
  EXPECT_EQ(fail(), 0);
  EXPECT_EQ(locked(), 0);
  EXPECT_EQ(fail(), 0);
  EXPECT_EQ(locked(), 1);
}

TEST_P(BothLockouts, ShrinkDeletesEveryonesFailuresOlderThanTwoWindows) {
  set(kind().window_key, 2);
  // An account's failures are kept for its long window too.
  if (!tokens()) set(VARNEX_CONFIG_UNTRUSTED_LONG_MIN, 1);
  const long long t = now();
  add_fails(1, t - 240);
  add_fails(2, t - 241);
  EXPECT_EQ(fail(true), 0);  // the other subject's failure shrinks ours
  EXPECT_EQ(fails(), 1);
  EXPECT_EQ(scalar(std::string("SELECT min(time) FROM ") + kind().fail_table), t - 240);
}

// The library's own rows take their time from the clock it counts with: the
// failures it recorded at T count at T + window and not a second later, and
// the lock it set at T holds until T + lock minutes and not a second later.
TEST_P(BothLockouts, TheLibrarysOwnRowsAgeWithTheClock) {
  set(kind().window_key, 3);
  set(kind().lock_key, 2);
  const long long t = now();
  struct Case {
    long long failures_at, last_at;  // the earlier failures' and the last's times
    int locked;
  };
  for (Case c : {Case{t, t + 181, 0}, Case{t, t + 180, 1}}) {
    SCOPED_TRACE(testing::Message() << "last failure " << c.last_at - c.failures_at << " s later");
    exec(std::string("DELETE FROM ") + kind().fail_table);
    exec(std::string("DELETE FROM ") + kind().jail_table);
    set_now(c.failures_at);
    for (uint32_t i = 1; i < kind().attempts; ++i) ASSERT_EQ(fail(), 0);
    set_now(c.last_at);
    ASSERT_EQ(fail(), 0);
    EXPECT_EQ(locked(), c.locked);
  }
  // The lock just set (at t + 180) in its last second and after it.
  set_now(t + 180 + 120);
  EXPECT_EQ(locked(), 1);
  set_now(t + 180 + 121);
  EXPECT_EQ(locked(), 0);
}

TEST_P(BothLockouts, LockMinutesApplyToLocksAlreadySet) {
  const long long t = now();
  add_lock(t - 1801);  // expired under 30 minutes, but not yet cleaned
  set(kind().lock_key, 31);
  EXPECT_EQ(locked(), 1);
  set(kind().lock_key, 29);
  EXPECT_EQ(locked(), 0);
}

// The lock checks keep the minutes they read while the database is
// unchanged; a change by any connection counts at the next check.
TEST_P(BothLockouts, LockMinutesAreKeptUntilAnyConnectionChangesTheDatabase) {
  VARNEX_SQLITE_ONLY();
  const long long t = now();
  add_lock(t - 1801);  // expired under 30 minutes, not under 31
  set_row(kind().lock_key, 31);
  auto reads = [&] {
    return sqlite3_stmt_status(sqlite_of(ctx_->stmt_config_get), SQLITE_STMTSTATUS_RUN, 0);
  };
  EXPECT_EQ(locked(), 1);
  int after_first = reads();
  EXPECT_EQ(locked(), 1);
  EXPECT_EQ(locked(), 1);
  EXPECT_EQ(reads(), after_first);  // nothing changed: no read of the setting
  set_row(kind().lock_key, 29);     // another connection
  EXPECT_EQ(locked(), 0);
  EXPECT_EQ(reads(), after_first + 1);
}

// A check is a read: it takes no write lock and waits for no writer.
TEST_P(BothLockouts, ALockCheckNeedsNoWriteLock) {
  const long long t = now();
  add_lock(t - 1801);  // expired under the default 30 minutes
  fault_store::arm("begin", SQLITE_BUSY);
  EXPECT_EQ(locked(), 0);
  exec(std::string("DELETE FROM ") + kind().jail_table);
  add_lock(t - 10);
  EXPECT_EQ(locked(), 1);
  EXPECT_EQ(fault_store::failed_steps(), 0);
  fault_store::disarm();
  if (on_postgresql()) return;
  // Another connection writes and holds the write lock meanwhile.
  exec("BEGIN IMMEDIATE");
  exec(std::string("DELETE FROM ") + kind().fail_table);
  int waits = 0;
  sqlite3_busy_handler(
      db(), [](void *n, int) { return ++*static_cast<int *>(n), 0; }, &waits);
  EXPECT_EQ(locked(), 1);
  EXPECT_EQ(waits, 0);
  sqlite3_busy_timeout(db(), 30000);
  exec("ROLLBACK");
}

// A locked listing's row carries the failures of its window, as the lock
// state counts them, so that a view of many locks needs no state per row.
TEST_P(BothLockouts, LockListingsCountTheFailuresAsTheLockStateDoes) {
  const long long t = now();
  add_lock(t - 10);
  add_fails(3, t - 60);   // inside the 1-minute window, the bound included
  add_fails(2, t - 61);   // outside it
  add_fails(4, t, true);  // another subject's
  std::vector<uint32_t> listed;
  auto keep = [](void *d, const VarnexEntry *e) {
    static_cast<std::vector<uint32_t> *>(d)->push_back(e->failures);
  };
  VarnexLockState state{};
  if (tokens()) {
    ASSERT_EQ(VarnexEnumLockedTokens(ctx_, &listed, keep), 0);
    ASSERT_EQ(VarnexGetTokenLockState(ctx_, token_.data(), token_.size(), &state), 1);
  } else {
    ASSERT_EQ(VarnexEnumLockedAccounts(ctx_, &listed, keep), 0);
    ASSERT_EQ(VarnexGetAccountLockState(ctx_, kAlice, &state), 1);
  }
  EXPECT_EQ(state.failures, 3u);
  EXPECT_EQ(listed, std::vector<uint32_t>{3});
}

TEST_P(BothLockouts, FailingOnceMoreRestartsTheLock) {
  const long long t = now();
  add_lock(t - 100);
  add_fails(static_cast<int>(kind().attempts) - 1, t - 10);
  EXPECT_EQ(fail(), 0);
  EXPECT_EQ(locks(), 1);
  EXPECT_EQ(scalar(std::string("SELECT time FROM ") + kind().jail_table), t);
  EXPECT_EQ(text(std::string("SELECT ip || '|' || agent FROM ") + kind().jail_table),
            std::string(kIp) + "|" + kAgent);
}

// Clocks that jump, on a pinned clock. A lock set while the clock ran a year
// fast is read as ended once the clock is put right (its end lay beyond any
// lock set now), and the next failure locks afresh from now; one set a little
// ahead, within its own length, holds to its end. The server's functions keep
// their own rules.
TEST_P(BothLockouts, ALockFromAFastClockIsClampedWhenRead) {
  if (on_postgresql()) GTEST_SKIP() << "the server's lock functions read their own clock";
  set(kind().attempts_key, 1);
  set(kind().lock_key, 30);
  const long long t = now();
  set_now(t + 365LL * 86400);
  ASSERT_EQ(fail(), 0);
  EXPECT_EQ(locked(), 1);
  set_now(t);
  EXPECT_EQ(locked(), 0) << "a year-ahead lock outlived the clock's correction";
  ASSERT_EQ(fail(), 0);
  EXPECT_EQ(scalar(std::string("SELECT time FROM ") + kind().jail_table), t);
  set_now(t + 1800);
  EXPECT_EQ(locked(), 1);
  set_now(t + 1801);
  EXPECT_EQ(locked(), 0);

  exec(std::string("DELETE FROM ") + kind().jail_table);
  set_now(t);
  add_lock(t + 1800);  // ahead by its own length: the most a lock may be
  EXPECT_EQ(locked(), 1);
  set_now(t + 3600);
  EXPECT_EQ(locked(), 1);
  set_now(t + 3601);
  EXPECT_EQ(locked(), 0);
}

// A failure while the clock runs behind renews the lock without ending it
// sooner than it would have ended; an expired lock restarts from now.
TEST_P(BothLockouts, ARenewalNeverShortensALockInForce) {
  if (on_postgresql()) GTEST_SKIP() << "the server's lock functions read their own clock";
  set(kind().attempts_key, 1);
  set(kind().lock_key, 60);
  // An account's later lock in a streak would escalate: here every lock
  // lasts the same, so only the renewal decides its end.
  if (kind().name == std::string("account")) set(VARNEX_CONFIG_UNTRUSTED_LOCK_MAX_MIN, 60);
  const long long t = now();
  struct Case {
    long long renewed_at;  // the failure's time on the clock that renews
    long long start;       // the lock's start afterwards
  };
  for (Case c : {Case{t - 3600 + 300, t}, Case{t + 600, t + 600}, Case{t + 3601, t + 3601}}) {
    SCOPED_TRACE(testing::Message() << "renewed " << c.renewed_at - t << " s after the lock");
    exec(std::string("DELETE FROM ") + kind().jail_table);
    exec(std::string("DELETE FROM ") + kind().fail_table);
    set_now(t);
    ASSERT_EQ(fail(), 0);
    set_now(c.renewed_at);
    ASSERT_EQ(fail(), 0);
    EXPECT_EQ(scalar(std::string("SELECT time FROM ") + kind().jail_table), c.start);
    set_now(c.start + 3600);
    EXPECT_EQ(locked(), 1);
    set_now(c.start + 3601);
    EXPECT_EQ(locked(), 0);
  }
}

// Record, count and lock are one write: another process's failure cannot
// land between this failure's record and its count (which would lock, and
// notify, one failure early), and each attempt costs one commit; an
// account's lock one more, the write that takes its notice from the outbox.
TEST_P(BothLockouts, EachFailureIsOneCommitLockIncluded) {
  VARNEX_SQLITE_ONLY();
  int commits = 0;
  sqlite3_commit_hook(
      db(), [](void *n) { return ++*static_cast<int *>(n), 0; }, &commits);
  // Both kinds' locks are told to their owners, each notice handed on in a
  // write of its own.
  for (uint32_t i = 1; i <= kind().attempts; ++i) {
    ASSERT_EQ(fail(), 0);
    const int notices = i == kind().attempts ? 1 : 0;
    EXPECT_EQ(commits, static_cast<int>(i) + notices) << "failure " << i;
  }
  sqlite3_commit_hook(db(), nullptr, nullptr);
  EXPECT_EQ(locks(), 1);
}

TEST_P(BothLockouts, ALockThatCannotBeWrittenTakesItsFailureWithIt) {
  add_fails(static_cast<int>(kind().attempts) - 1, now() - 10);
  refuse_locks(kind().jail_table);
  EXPECT_EQ(fail(), -1);
  if (!on_postgresql()) {
    EXPECT_EQ(fault_store::failed_steps(), 1);
  }
  allow_locks(kind().jail_table);
  EXPECT_EQ(fails(), kind().attempts - 1);
  EXPECT_EQ(locks(), 0);
  expect_no_open_transaction();
}

TEST_P(BothLockouts, UnlockLiftsTheLockAndTheNextFailureRelocks) {
  for (uint32_t i = 0; i < kind().attempts; ++i) ASSERT_EQ(fail(), 0);
  ASSERT_EQ(locked(), 1);
  if (tokens())
    VarnexTrustedUnlock(ctx_, id_text(0x11).data(), kIdLen);
  else
    VarnexUntrustedUnlock(ctx_, kAlice);
  EXPECT_EQ(locked(), 0);
  EXPECT_EQ(fails(), kind().attempts);  // failures are kept
  EXPECT_EQ(fail(), 0);
  EXPECT_EQ(locked(), 1);
  EXPECT_TRUE(vtest::logs().empty());
}

// Rows are read unvalidated, so a stored minute count may be any value. The
// seconds must neither wrap into a negative window (deleting every failure
// and counting none) nor into a negative lock length (deleting every lock).
TEST_P(BothLockouts, HugeStoredMinutesGiveHugeWindowsAndLocks) {
  for (long long minutes : {35791395LL, 2147483648LL, 4294967295LL, -1LL}) {
    SCOPED_TRACE(minutes);
    exec(std::string("DELETE FROM ") + kind().fail_table);
    exec(std::string("DELETE FROM ") + kind().jail_table);
    set_row(kind().window_key, minutes);
    set_row(kind().lock_key, 1);
    long long t = now();
    add_fails(static_cast<int>(kind().attempts) - 1, t - 400LL * 86400);
    EXPECT_EQ(fail(), 0);
    EXPECT_EQ(fails(), kind().attempts);  // nothing shrunk
    EXPECT_EQ(locks(), 1);                // all counted

    exec(std::string("DELETE FROM ") + kind().jail_table);
    set_row(kind().lock_key, minutes);
    add_lock(t - 400LL * 86400);
    EXPECT_EQ(locked(), 1);
  }
}

TEST_P(BothLockouts, FailedStepsGoOn) {
  // A shrink that fails only leaves an old failure behind in the SQLite
  // file. (On the server the attempt is one statement: see
  // ALockThatCannotBeWrittenTakesItsFailureWithIt.)
  VARNEX_SQLITE_ONLY();
  long long t = now();
  add_fails(static_cast<int>(kind().attempts) - 1, t - 10);
  add_fails(1, t - 1000);
  fault_store::arm(std::string("stmt_") + kind().fail_table + "_shrink", SQLITE_CONSTRAINT);
  EXPECT_EQ(fail(), on_postgresql() ? -1 : 0);
  fault_store::disarm();
  const std::string unit = tokens() ? "trusted" : "untrusted";
  const std::string shrunk =
      unit + ":[0-9]+: stmt_done\\(stmt_" + kind().fail_table + "_shrink\\) error";
  if (on_postgresql()) {
    EXPECT_EQ(fails(), kind().attempts);
    EXPECT_EQ(locks(), 0);
    expect_no_open_transaction();
    EXPECT_THAT(vtest::log_texts(),
                ElementsAre(MatchesRegex(step_error("")), MatchesRegex(shrunk),
                            MatchesRegex("store_pg:[0-9]+: .+ current transaction is aborted.+"),
                            MatchesRegex(unit + ":[0-9]+: stmt_[a-z]+\\(stmt_" + kind().fail_table +
                                         "_add\\) error")));
    return;
  }
  EXPECT_EQ(fails(), kind().attempts + 1);
  EXPECT_EQ(locks(), 1);
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex(step_error("19 constraint failed")), MatchesRegex(shrunk)));
}

TEST_P(BothLockouts, AFailureThatCouldNotBeRecordedFails) {
  // The disk fills up after the first failure is written.
  const std::string record = std::string("stmt_") + kind().fail_table +
                             (whole() ? (tokens() ? "_told" : "_once") : "_add");
  fault_store::arm(record, SQLITE_FULL, 1);
  EXPECT_EQ(fail(), 0);
  for (uint32_t i = 0; i < kind().attempts * 2; ++i) EXPECT_EQ(fail(), -1) << i;
  fault_store::disarm();
  EXPECT_EQ(fails(), 1);
  EXPECT_EQ(locks(), 0);
  EXPECT_EQ(vtest::count_logs((whole() ? "stmt_row(" : "stmt_done(") + record + ") error"),
            kind().attempts * 2);
}

TEST_P(BothLockouts, AMissingTableFailsWithTheSlotsName) {
  exec(std::string("DROP TABLE ") + kind().fail_table);
  EXPECT_EQ(fail(), -1);
  exec(std::string("DROP TABLE ") + kind().jail_table);
  EXPECT_EQ(locked(), 0);
  const std::string unit = tokens() ? "trusted" : "untrusted";
  const std::string jail = kind().jail_table;
  if (on_postgresql()) {
    if (!tokens()) {
      // An account's attempt runs as steps: the first names the table.
      EXPECT_THAT(vtest::log_texts(), ::testing::Contains(MatchesRegex(".*ufail.*")));
      return;
    }
    // The attempt and the check are the schema's functions, described
    // without their tables: each fails as it runs, naming its slot.
    EXPECT_THAT(
        vtest::log_texts(),
        ElementsAre(
            MatchesRegex(step_error("")),
            MatchesRegex(unit + ":[0-9]+: stmt_row\\(stmt_" + kind().fail_table + "_told\\) error"),
            MatchesRegex(step_error("")),
            MatchesRegex(unit + ":[0-9]+: stmt_row\\(stmt_" + jail + "_once\\) error")));
    return;
  }
  EXPECT_THAT(vtest::log_texts(), ElementsAre(MatchesRegex(prepare_error()),
                                              MatchesRegex(unit + ":[0-9]+: stmt_init\\(stmt_" +
                                                           kind().fail_table + "_shrink\\) error"),
                                              MatchesRegex(prepare_error()),
                                              MatchesRegex(unit + ":[0-9]+: stmt_init\\(stmt_" +
                                                           jail + "_in\\) error")));
}

VARNEX_KINDS_BACKENDS_INSTANTS(Lockout, BothLockouts, kToken, kAccount);

// The rules' tables, each row at the three instants on both stores, for
// every kind that has the row's rule: a source, an account and a token
// alike where they share it.
using Lockouts = BothLockouts;

// A failure counts while it is at most the window old, in the short window
// and (an account's) in the long one.
TEST_P(Lockouts, WindowBoundsAreInclusive) {
  struct Case {
    bool long_window;  // the long window's threshold, the short one's out of reach
    uint32_t window;
    long long age;
    int locks;
  };
  // A long window of 3 minutes over a short one of 1: its oldest minute is
  // past twice the short window, which is all a failure was once kept for.
  const Case cases[] = {{false, 1, 60, 1},     {false, 1, 61, 0}, {false, 3, 180, 1},
                        {false, 3, 181, 0},    {true, 3, 180, 1}, {true, 3, 181, 0},
                        {true, 5, 300, 1},     {true, 5, 301, 0}, {true, 1440, 86400, 1},
                        {true, 1440, 86401, 0}};
  for (const Case &c : cases) {
    if (c.long_window && !kind().long_window) continue;
    SCOPED_TRACE(testing::Message() << (c.long_window ? "long" : "short") << " window " << c.window
                                    << " age " << c.age);
    forget_all();
    uint32_t attempts = kind().attempts;
    if (c.long_window) {
      set(kind().attempts_key, 999);
      set(kind().window_key, 1);
      set(VARNEX_CONFIG_UNTRUSTED_LONG_MIN, c.window);
      set(VARNEX_CONFIG_UNTRUSTED_LONG_ATTEMPTS, attempts = 4);
    } else {
      set(kind().window_key, c.window);
    }
    const long long t = now();
    add_fails(static_cast<int>(attempts) - 1, t - c.age);
    EXPECT_EQ(fail(), 0);
    EXPECT_EQ(locks(), c.locks);
  }
}

// A lock holds for its minutes, an escalated one (the n-th of a streak)
// for its own end, a capped one until an unlock; a check only reads, and
// the expired row stays until a writer (any failure) drops it.
TEST_P(Lockouts, LocksHoldForTheirLengthAndAWriterCleansThemAfter) {
  struct Case {
    uint32_t lock_min;
    long long step;  // the lock's place in its streak; 0 without a streak row
    bool capped;     // the consecutive cap's lock
    long long age;
    int locked;
  };
  const Case cases[] = {{30, 0, false, 1800, 1}, {30, 0, false, 1801, 0},
                        {2, 0, false, 120, 1},   {2, 0, false, 121, 0},
                        {2, 2, false, 240, 1},   {2, 2, false, 241, 0},
                        {2, 3, false, 480, 1},   {2, 3, false, 481, 0},
                        {2, 1, true, 100000, 1}, {30, 1, true, 86400LL * 400, 1}};
  for (const Case &c : cases) {
    if (c.step > 0 && kind().streak_table == nullptr) continue;
    if (c.capped && !kind().consecutive) continue;
    SCOPED_TRACE(testing::Message() << "lock " << c.lock_min << " step " << c.step
                                    << (c.capped ? " capped" : "") << " age " << c.age);
    forget_all();
    set(kind().lock_key, c.lock_min);
    const long long t = now();
    add_lock(t - c.age);
    if (c.step > 0) {
      const long long seconds = (c.lock_min * 60LL) << (c.step - 1);
      add_streak(c.step, t - c.age, c.capped ? (1LL << 62) : t - c.age + seconds);
    }
    EXPECT_EQ(locked(), c.locked);
    EXPECT_EQ(locks(), 1);
    EXPECT_EQ(fail(true), 0);
    EXPECT_EQ(locks(), c.locked);
  }
}

// Each lock that begins within a streak lasts twice the last, up to the
// longest; a long window without a lock ends the streak.
TEST_P(Lockouts, ALockBegunWithinAStreakEscalates) {
  if (kind().streak_table == nullptr) GTEST_SKIP() << "the kind's locks never escalate";
  set(kind().attempts_key, 1);
  set(kind().lock_key, 30);
  set(VARNEX_CONFIG_UNTRUSTED_LOCK_MAX_MIN, 100);
  struct Case {
    long long streak_age;  // seconds since the streak's last lock began
    long long minutes;     // the next lock's length
    long long locks;       // locks in the streak after it
  };
  const Case cases[] = {
      {0, 30, 1}, {1801, 60, 2}, {3601, 100, 3}, {6001, 100, 4}, {1440 * 60 + 1, 30, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "streak " << c.streak_age << " s old");
    // The last lock ended; the streak's row says when it began.
    exec(std::string("DELETE FROM ") + kind().jail_table);
    exec(std::string("UPDATE ") + kind().streak_table + " SET last = last - " +
         std::to_string(c.streak_age) + ", until = 0");
    ASSERT_EQ(fail(), 0);
    VarnexLockState state{};
    const int got = sources() ? VarnexGetSourceLockState(ctx_, kSourceIp, -1, &state)
                              : VarnexGetAccountLockState(ctx_, kAlice, &state);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(state.until - state.since, c.minutes * 60);
    EXPECT_EQ(scalar(std::string("SELECT locks FROM ") + kind().streak_table), c.locks);
    if (kind().consecutive) {
      VarnexAccountStreak streak{};
      ASSERT_EQ(VarnexGetAccountStreak(ctx_, kAlice, &state, &streak), 1);
      EXPECT_EQ(streak.locks, static_cast<uint32_t>(c.locks));
      EXPECT_EQ(streak.capped, 0);
    }
  }
  if (sources()) return;
  // The owner is told each lock's own length, and that it escalated.
  ASSERT_GE(fake::state().notifications.size(), 2u);
  EXPECT_EQ(fake::state().notifications[1].vars[4].second, "60");
  EXPECT_EQ(fake::state().notifications[1].vars[5].second, "yes");
}

// The consecutive cap counts failures at any pace, across windows.
TEST_P(Lockouts, TheConsecutiveCountCapsAtAnyPace) {
  if (!kind().consecutive) GTEST_SKIP() << "the kind has no cap";
  set(VARNEX_CONFIG_UNTRUSTED_CONSECUTIVE, 3);
  const long long t = now();
  struct Case {
    long long apart;  // seconds between the failures
    int locked;       // after the third
  };
  for (Case c : {Case{0, 1}, Case{3600, 1}, Case{86400LL * 3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.apart << " s apart");
    forget_all();
    for (int i = 0; i < 3; ++i) {
      set_now(t + i * c.apart);
      ASSERT_EQ(fail(), 0);
      EXPECT_EQ(locked(), i == 2 ? c.locked : 0) << "after failure " << i + 1;
    }
    set_now(t + 2 * c.apart + 86400LL * 30);
    EXPECT_EQ(locked(), c.locked) << "the cap holds until an unlock";
  }
}

VARNEX_KINDS_BACKENDS_INSTANTS(Pinned, Lockouts, kToken, kAccount, kSource);

class TokenLockout : public LockoutBase, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

TEST_P(TokenLockout, AnyTagCountsAgainstTheNonce) {
  std::string token = add_token(0x33);
  for (unsigned char tag = 0; tag < 10; ++tag) ASSERT_EQ(token_failed(token_text(0x33, tag)), 0);
  EXPECT_EQ(token_locked(token), 1);
  EXPECT_EQ(token_locked(token_text(0x33, 0xee)), 1);
}

TEST_P(TokenLockout, ATokenWithoutARowRecordsAndLocksNothing) {
  set(VARNEX_CONFIG_TRUSTED_ATTEMPTS, 1);
  std::string stray = token_text(0x44, 0x01);
  vtest::clear_logs();
  EXPECT_EQ(token_failed(stray), -1);  // nothing recorded, so not a success
  EXPECT_EQ(scalar("SELECT count(1) FROM tfail"), 0);
  EXPECT_EQ(scalar("SELECT count(1) FROM tjail"), 0);
  EXPECT_THAT(
      vtest::log_texts(),
      ElementsAre(
          MatchesRegex(step_error("19 constraint failed")),
          MatchesRegex(on_postgresql() ? "trusted:[0-9]+: stmt_row\\(stmt_tfail_told\\) error"
                                       : "trusted:[0-9]+: stmt_done\\(stmt_tfail_add\\) error")));
  vtest::clear_logs();
  EXPECT_EQ(token_locked(stray), 0);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_P(TokenLockout, AFailedLockStepIsLoggedAndFails) {
  std::string token = add_token(0x55);
  set(VARNEX_CONFIG_TRUSTED_ATTEMPTS, 1);
  refuse_locks("tjail");
  vtest::clear_logs();
  EXPECT_EQ(token_failed(token), -1);
  allow_locks("tjail");
  EXPECT_EQ(token_locked(token), 0);
  EXPECT_THAT(vtest::log_texts(), ElementsAre(MatchesRegex(step_error("19 constraint failed")),
                                              MatchesRegex(failed_lock_step("trusted", "tjail"))));
}

TEST_P(TokenLockout, ArgumentsAndUndecodableTexts) {
  std::string token = add_token(0x66);
  vtest::clear_logs();
  for (size_t len : {size_t{85}, size_t{87}}) {
    std::string t = token + "A";
    EXPECT_EQ(VarnexTrustedFailed(ctx_, t.data(), len, kIp, -1, kAgent, -1), -1);
    EXPECT_EQ(VarnexIsTrustedLocked(ctx_, t.data(), len), 0);
    VarnexTrustedUnlock(ctx_, t.data(), len - 43);
  }
  EXPECT_EQ(VarnexTrustedFailed(nullptr, token.data(), 86, kIp, -1, kAgent, -1), -1);
  EXPECT_EQ(VarnexTrustedFailed(ctx_, nullptr, 86, kIp, -1, kAgent, -1), -1);
  EXPECT_EQ(VarnexTrustedFailed(ctx_, token.data(), 86, nullptr, -1, kAgent, -1), -1);
  EXPECT_EQ(VarnexTrustedFailed(ctx_, token.data(), 86, kIp, -1, nullptr, -1), -1);
  EXPECT_EQ(VarnexIsTrustedLocked(nullptr, token.data(), 86), 0);
  EXPECT_EQ(VarnexIsTrustedLocked(ctx_, nullptr, 86), 0);
  VarnexTrustedUnlock(nullptr, token.data(), 43);
  VarnexTrustedUnlock(ctx_, nullptr, 43);
  EXPECT_TRUE(vtest::logs().empty());
  EXPECT_EQ(scalar("SELECT count(1) FROM tfail"), 0);

  std::string bad = "*" + token.substr(1);
  EXPECT_EQ(token_failed(bad), -1);
  EXPECT_EQ(token_locked(bad), 0);
  VarnexTrustedUnlock(ctx_, bad.data(), 43);
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex("codec:[0-9]+: decode_base64 return 0, except 86"),
                          MatchesRegex("codec:[0-9]+: decode_base64 return 0, except 86"),
                          MatchesRegex("codec:[0-9]+: decode_base64 return 0, except 43")));
  EXPECT_EQ(scalar("SELECT count(1) FROM tfail"), 0);
}

TEST_P(TokenLockout, DestroyingTheTokenRowTakesItsFailuresAndLock) {
  std::string token = add_token(0x77);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(token_failed(token), 0);
  ASSERT_EQ(token_locked(token), 1);
  exec("DELETE FROM token WHERE nonce = " + nonce_sql(0x77));
  EXPECT_EQ(scalar("SELECT count(1) FROM tfail") + scalar("SELECT count(1) FROM tjail"), 0);
  EXPECT_EQ(token_locked(token), 0);
}

TEST_P(TokenLockout, TokenAndAccountFailuresNeverCountTogether) {
  std::string token = add_token(0x88, kAlice);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(token_failed(token), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(account_failed(kAlice), 0);
  EXPECT_EQ(token_locked(token), 0);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 0);
  EXPECT_EQ(account_failed(kAlice), 0);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 1);
  EXPECT_EQ(token_locked(token), 0);
  EXPECT_EQ(token_failed(token), 0);
  EXPECT_EQ(token_locked(token), 1);
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail"), 5);
  EXPECT_EQ(scalar("SELECT count(1) FROM tfail"), 10);
}

// A trusted device's lock is its owner's news as an account's is: told once
// when it begins, with the device, where the last guess came from and the
// lock's end; renewals tell no one.
TEST_P(TokenLockout, ALockTellsTheTokensOwnerOncePerLock) {
  std::string token = add_token(0x99);
  set(VARNEX_CONFIG_TRUSTED_ATTEMPTS, 3);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(token_failed(token), 0);
  EXPECT_TRUE(fake::state().notifications.empty());
  ASSERT_EQ(token_failed(token, "198.51.100.4"), 0);
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  const auto &n = fake::state().notifications[0];
  EXPECT_EQ(n.tag, "VarnexTrustLock");
  auto var = [&n](const std::string &key) {
    for (const auto &[k, v] : n.vars)
      if (k == key) return v;
    return std::string("(missing)");
  };
  EXPECT_EQ(var("%USERNAME%"), "alice");
  EXPECT_EQ(var("%VARNEX_TOKEN_ID8%"), id_text(0x99).substr(0, 8));
  EXPECT_EQ(var("%VARNEX_FAILED%"), "3 failed sign-ins");
  EXPECT_EQ(var("%VARNEX_WINDOW%"), "1 minute");
  EXPECT_EQ(var("%VARNEX_RHOST%"), "198.51.100.4");
  EXPECT_EQ(var("%VARNEX_AGENT%"), kAgent);
  EXPECT_EQ(var("%VARNEX_TIME%"), local_time_text(scalar("SELECT time FROM tjail") + 30LL * 60));
  ASSERT_EQ(fake::state().mails.size(), 1u);
  EXPECT_EQ(fake::state().mails[0].tag, "VarnexTrustLock");
  EXPECT_EQ(fake::state().mails[0].to, "alice@example.org");

  for (int i = 0; i < 5; ++i) ASSERT_EQ(token_failed(token), 0);
  EXPECT_EQ(fake::state().notifications.size(), 1u);
  // Lifted, the next locking failure begins a lock of its own.
  const std::string id = id_text(0x99);
  VarnexTrustedUnlock(ctx_, id.data(), id.size());
  ASSERT_EQ(token_failed(token), 0);
  EXPECT_EQ(fake::state().notifications.size(), 2u);
  EXPECT_EQ(fake::state().mails.size(), 2u);
  EXPECT_EQ(scalar("SELECT count(1) FROM dnotice"), 0);
  EXPECT_TRUE(vtest::logs().empty());
}

// A token whose owner this host does not have locks all the same; the
// notice has no one to go to.
TEST_P(TokenLockout, ATokenOfAnAccountTheHostLacksLocksUntold) {
  std::string token = add_token(0xaa, 4999);
  set(VARNEX_CONFIG_TRUSTED_ATTEMPTS, 1);
  EXPECT_EQ(token_failed(token), 0);
  EXPECT_EQ(token_locked(token), 1);
  EXPECT_TRUE(fake::state().notifications.empty());
  EXPECT_EQ(scalar("SELECT count(1) FROM dnotice"), 0);
}

class AccountLockout : public LockoutBase, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

TEST_P(AccountLockout, ALockNotifiesItsOwnerOnceWhenItBegins) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(account_failed(kAlice), 0);
  EXPECT_TRUE(fake::state().notifications.empty());
  EXPECT_EQ(account_failed(kAlice), 0);
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  const auto &sent = fake::state().notifications[0];
  EXPECT_EQ(sent.tag, "VarnexUntrustLock");
  // The template's eleven, then the outbox key that a retried notice is
  // known by in the log.
  ASSERT_EQ(sent.vars.size(), 12u);
  EXPECT_EQ(sent.vars[0], (std::pair<std::string, std::string>{"%USERNAME%", "alice"}));
  EXPECT_EQ(sent.vars[11].first, "%VARNEX_NOTICE%");
  EXPECT_EQ(sent.vars[1].second, "5");
  EXPECT_EQ(sent.vars[2].second, "1");
  EXPECT_THAT(sent.vars[3].second, Not(EndsWith("\n")));
  EXPECT_EQ(sent.vars[9], (std::pair<std::string, std::string>{"%VARNEX_RHOST%", kIp}));
  ASSERT_EQ(fake::state().mails.size(), 1u);
  EXPECT_EQ(fake::state().mails[0].to, "alice@example.org");

  // Failures past the threshold renew the lock and tell no one again.
  long long first = scalar("SELECT time FROM ujail");
  exec("UPDATE ujail SET time = time - 100");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(account_failed(kAlice), 0);
  EXPECT_GE(scalar("SELECT time FROM ujail"), first);
  EXPECT_EQ(fake::state().notifications.size(), 1u);
  EXPECT_EQ(fake::state().mails.size(), 1u);
  // A lock that ends (here lifted) lets the next locking failure begin and
  // announce a new one.
  VarnexUntrustedUnlock(ctx_, kAlice);
  EXPECT_EQ(account_failed(kAlice), 0);
  EXPECT_EQ(fake::state().notifications.size(), 2u);
  EXPECT_EQ(fake::state().mails.size(), 2u);
  EXPECT_EQ(scalar("SELECT count(1) FROM ujail"), 1);
  EXPECT_EQ(fake::state().users_out, 0);
  EXPECT_EQ(fake::state().tables_out, 0);
}

TEST_P(AccountLockout, TheLockMinutesAtLockTimeAreAnnounced) {
  set(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 1);
  set(VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN, 7);
  set(VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, 90);
  ASSERT_EQ(account_failed(kAlice), 0);
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  const auto &vars = fake::state().notifications[0].vars;
  EXPECT_EQ(vars[1].second, "1");
  EXPECT_EQ(vars[2].second, "7");
  // The end is the lock's own, by the store's clock, however late it is sent.
  EXPECT_EQ(vars[3].second, local_time_text(scalar("SELECT time FROM ujail") + 90L * 60));
  EXPECT_EQ(vars[7].second, "1 failed sign-in");
  EXPECT_EQ(vars[8].second, "7 minutes");
}

// Every failure is an event; the one that sets the lock adds its beginning,
// each later one its renewal, and an administrator's unlock names who did it.
TEST_P(AccountLockout, EachStepIsAnEvent) {
  auto kinds = [] {
    std::vector<int> out;
    for (const auto &e : fake::state().events) out.push_back(e.kind);
    return out;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(account_failed(kAlice), 0);
  EXPECT_THAT(kinds(),
              ElementsAre(PELTO_EVENT_FAILURE, PELTO_EVENT_FAILURE, PELTO_EVENT_FAILURE,
                          PELTO_EVENT_FAILURE, PELTO_EVENT_FAILURE, PELTO_EVENT_LOCK_BEGUN));
  const auto &began = fake::state().events.back().fields;
  EXPECT_EQ(began.at("uid"), std::to_string(kAlice));
  EXPECT_EQ(began.at("user"), "alice");
  EXPECT_EQ(began.at("rhost"), kIp);
  VarnexLockState state{};
  ASSERT_EQ(VarnexGetAccountLockState(ctx_, kAlice, &state), 1);
  EXPECT_EQ(began.at("until"), std::to_string(state.until));
  fake::state().events.clear();
  ASSERT_EQ(account_failed(kAlice), 0);
  EXPECT_THAT(kinds(), ElementsAre(PELTO_EVENT_FAILURE, PELTO_EVENT_LOCK_RENEWED));
  fake::state().events.clear();
  VarnexUntrustedUnlock(ctx_, kAlice);
  ASSERT_THAT(kinds(), ElementsAre(PELTO_EVENT_UNLOCK));
  EXPECT_FALSE(fake::state().events[0].fields.at("actor").empty());
  for (const auto &e : fake::state().events) EXPECT_EQ(e.fields.count("message"), 0u);
}

TEST_P(AccountLockout, AnUnknownUidIsLockedButNobodyIsTold) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(account_failed(4242), 0);
  EXPECT_EQ(account_failed(4242), -1);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, 4242), 1);
  EXPECT_TRUE(fake::state().notifications.empty());
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail WHERE uid = 4242"), 5);
}

TEST_P(AccountLockout, AFailedLockStepFailsAndTellsNoOne) {
  set(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 1);
  refuse_locks("ujail");
  vtest::clear_logs();
  EXPECT_EQ(account_failed(kAlice), -1);
  allow_locks("ujail");
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 0);
  EXPECT_TRUE(fake::state().notifications.empty());
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex(step_error("19 constraint failed")),
                          MatchesRegex(failed_lock_step("untrusted", "ujail"))));
}

TEST_P(AccountLockout, UidsAreKeptApartByAllTheir32Bits) {
  const uid_t high = 4000000000u;  // stored as a negative 32-bit number
  fake::state().users[high] = {"high", std::nullopt};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(account_failed(high), 0);
    ASSERT_EQ(account_failed(kAlice), 0);
  }
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, high), 0);
  EXPECT_EQ(account_failed(high), 0);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, high), 1);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 0);
  EXPECT_EQ(scalar("SELECT uid FROM ujail"), static_cast<int32_t>(high));
  EXPECT_TRUE(fake::state().mails.empty());  // high has no address
  VarnexUntrustedUnlock(ctx_, high);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, high), 0);
}

TEST_P(AccountLockout, InternalUnlockSucceedsForAnAccountNotLockedAndFailsWhenItCannotRun) {
  EXPECT_EQ(untrusted_unlock(ctx_, kAlice), 1);
  EXPECT_TRUE(vtest::logs().empty());
  exec("DROP TABLE ujail");
  EXPECT_EQ(untrusted_unlock(ctx_, kAlice), 0);  // a failed step is a failure
  EXPECT_THAT(
      vtest::log_texts(),
      ElementsAre(MatchesRegex(step_error("1 SQL logic error")),
                  MatchesRegex("untrusted:[0-9]+: stmt_done\\(stmt_ujail_pardon\\) error")));
  // Unprepared, the statement cannot be made: that is a failure.
  VarnexContext *fresh = nullptr;
  ASSERT_EQ(VarnexInitialize(&fresh), 0);
  // Opening gives the SQLite file its table again, not the server's schema.
  if (!on_postgresql()) exec_for_prepare(fresh, "DROP TABLE ujail");
  vtest::clear_logs();
  EXPECT_EQ(untrusted_unlock(fresh, kAlice), 0);
  EXPECT_THAT(
      vtest::log_texts(),
      ElementsAre(MatchesRegex(prepare_error()),
                  MatchesRegex("untrusted:[0-9]+: stmt_init\\(stmt_ujail_pardon\\) error")));
  EXPECT_EQ(VarnexFinalize(fresh), 0);
}

TEST_P(AccountLockout, ArgumentsAreRefusedSilently) {
  const uid_t none = static_cast<uid_t>(-1);
  exec("INSERT INTO ujail VALUES (-1, strftime('%s','now'), '', '')");
  EXPECT_EQ(account_failed(none), -1);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, none), 0);
  VarnexUntrustedUnlock(ctx_, none);
  EXPECT_EQ(scalar("SELECT count(1) FROM ujail"), 1);
  EXPECT_EQ(VarnexUntrustedFailed(nullptr, kAlice, kIp, -1, kAgent, -1), -1);
  EXPECT_EQ(VarnexUntrustedFailed(ctx_, kAlice, nullptr, -1, kAgent, -1), -1);
  EXPECT_EQ(VarnexUntrustedFailed(ctx_, kAlice, kIp, -1, nullptr, -1), -1);
  EXPECT_EQ(VarnexIsUntrustedLocked(nullptr, kAlice), 0);
  VarnexUntrustedUnlock(nullptr, kAlice);
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail"), 0);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_P(AccountLockout, AddressAndAgentKeepTheirGivenLengths) {
  set(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 1);
  const char ip[] = "203.0.113.9-cut";
  const char agent[] = "a\0b";
  ASSERT_EQ(VarnexUntrustedFailed(ctx_, kAlice, ip, 11, agent, 3), 0);
  EXPECT_EQ(text("SELECT ip FROM ujail"), "203.0.113.9");
  EXPECT_EQ(text("SELECT agent FROM ujail"), std::string("a\0b", 3));
}

// Several failures recorded in one write give what the single calls give
// one after another.
class FailureBatch : public LockoutBase, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
  void SetUp() override {
    LockoutBase::SetUp();
    if (IsSkipped()) return;
    token_ = add_token(0x11);
    set(VARNEX_CONFIG_TRUSTED_ATTEMPTS, 3);
    set(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 4);
  }
  // What the calls left: failures and locks per subject, and who was told.
  std::string recorded() {
    return std::to_string(scalar("SELECT count(1) FROM ufail WHERE uid = 1000")) + " " +
           std::to_string(scalar("SELECT count(1) FROM ufail WHERE uid = 4242")) + " " +
           std::to_string(scalar("SELECT count(1) FROM tfail")) + " " +
           std::to_string(scalar("SELECT count(1) FROM ujail")) + " " +
           text("SELECT ip FROM ujail WHERE uid = 1000") + " " +
           std::to_string(scalar("SELECT count(1) FROM tjail")) + " " +
           std::to_string(fake::state().notifications.size()) + " " +
           std::to_string(fake::state().mails.size());
  }
  void forget() {
    for (const char *t : {"ufail", "tfail", "ujail", "tjail", "ustreak"})
      exec(std::string("DELETE FROM ") + t);
    fake::state().notifications.clear();
    fake::state().mails.clear();
  }
  std::string token_;
};

TEST_P(FailureBatch, EqualsTheSingleCallsOneByOne) {
  const std::string stray = token_text(0x44, 1);  // no row: cannot be recorded
  const std::string bad = "*" + token_.substr(1);
  struct Step {
    uid_t uid;
    const std::string *token;
    const char *ip;
  };
  // alice locks at her 4th failure and renews at the 5th and 6th; the token
  // at its 3rd; 4242 locks but has no owner to tell.
  std::vector<Step> steps;
  for (int i = 0; i < 6; ++i) {
    steps.push_back({kAlice, nullptr, i == 5 ? "203.0.113.4" : kIp});
    steps.push_back({0, &token_, kIp});
    if (i == 1) steps.push_back({0, &stray, kIp});
    if (i == 2) steps.push_back({0, &bad, kIp});
    if (i < 4) steps.push_back({4242, nullptr, kIp});
  }
  std::vector<VarnexAttempt> attempts;
  for (const Step &st : steps)
    attempts.push_back({st.uid, st.token ? st.token->data() : nullptr,
                        st.token ? st.token->size() : 0, st.ip, -1, kAgent, -1});

  std::vector<int> results;
  std::vector<VarnexLockState> states;
  for (const VarnexAttempt &a : attempts) {
    results.push_back(a.token
                          ? VarnexTrustedFailed(ctx_, a.token, a.token_len, a.ip, -1, kAgent, -1)
                          : VarnexUntrustedFailed(ctx_, a.uid, a.ip, -1, kAgent, -1));
    VarnexLockState st{};
    if (a.token)
      VarnexGetTokenLockState(ctx_, a.token, a.token_len, &st);
    else
      VarnexGetAccountLockState(ctx_, a.uid, &st);
    states.push_back(st);
  }
  const std::string one_by_one = recorded();
  // The last renewal's address; two notices, alice's and her token's (4242
  // has no owner to tell).
  EXPECT_EQ(one_by_one, "6 4 6 2 203.0.113.4 1 2 2");
  forget();

  int commits = 0;
  if (!on_postgresql())
    sqlite3_commit_hook(
        db(), [](void *n) { return ++*static_cast<int *>(n), 0; }, &commits);
  std::vector<VarnexFailure> out(attempts.size());
  ASSERT_EQ(VarnexRecordFailures(ctx_, attempts.data(), attempts.size(), out.data()), 0);
  if (!on_postgresql()) {
    sqlite3_commit_hook(db(), nullptr, nullptr);
    // One write for the batch, and one for each notice it queued.
    int notices = 0;
    for (size_t i = 0; i < attempts.size(); ++i) notices += out[i].lock_began;
    EXPECT_EQ(commits, 1 + notices);
  }
  EXPECT_EQ(recorded(), one_by_one);
  int alice = 0, token = 0, other = 0;
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    const VarnexAttempt &a = attempts[i];
    int nth = a.token == token_.data()      ? ++token
              : a.uid == kAlice && !a.token ? ++alice
              : a.uid == 4242               ? ++other
                                            : 0;
    EXPECT_EQ(out[i].result, results[i]);
    // The lock begins at the threshold failure, and only there.
    bool begins = (a.token == token_.data() && nth == 3) || (!a.token && nth == 4);
    EXPECT_EQ(out[i].lock_began, begins ? 1 : 0);
    const VarnexLockState &got = out[i].state;
    if (results[i] != 0 && !(a.uid == 4242 && nth == 4)) {
      EXPECT_EQ(got.since, 0);
      continue;
    }
    EXPECT_EQ(got.failures, states[i].failures);
    EXPECT_EQ(got.attempts, states[i].attempts);
    EXPECT_EQ(got.window_min, states[i].window_min);
    EXPECT_EQ(got.since != 0, states[i].since != 0);
    if (got.since != 0) {
      EXPECT_EQ(got.until - got.since, states[i].until - states[i].since);
    }
  }
}

TEST_P(FailureBatch, ABatchThatCannotCommitRecordsAndTellsNothing) {
  VarnexAttempt attempts[4];
  for (VarnexAttempt &a : attempts) a = {kAlice, nullptr, 0, kIp, -1, kAgent, -1};
  VarnexFailure out[4];
  fault_store::arm("commit", SQLITE_IOERR);
  EXPECT_EQ(VarnexRecordFailures(ctx_, attempts, 4, out), -1);
  fault_store::disarm();
  for (const VarnexFailure &f : out) EXPECT_EQ(f.result, -1);
  EXPECT_EQ(recorded(), "0 0 0 0 <none> 0 0 0");
  expect_no_open_transaction();
  // Nothing well formed, or nothing at all.
  attempts[0].uid = static_cast<uid_t>(-1);
  EXPECT_EQ(VarnexRecordFailures(ctx_, attempts, 1, out), -1);
  EXPECT_EQ(VarnexRecordFailures(ctx_, attempts, 0, out), 0);
  EXPECT_EQ(VarnexRecordFailures(ctx_, nullptr, 1, out), -1);
  EXPECT_EQ(VarnexRecordFailures(ctx_, attempts, 1, nullptr), -1);
  EXPECT_EQ(VarnexRecordFailures(nullptr, attempts, 1, out), -1);
}

// A pace under the short window still meets the long one: failures a
// minute and more apart, within the long window or not.
TEST_P(AccountLockout, PatientFailuresMeetTheLongWindow) {
  struct Case {
    int earlier;        // failures before the last one
    long long spacing;  // seconds between them
    int locked;
  };
  for (Case c : {Case{49, 1200, 1}, Case{48, 1200, 0}, Case{49, 1800, 0}}) {
    SCOPED_TRACE(testing::Message() << c.earlier << " every " << c.spacing << " s");
    for (const char *t : {"ufail", "ujail", "ustreak"}) exec(std::string("DELETE FROM ") + t);
    const long long t = now();
    for (int i = 1; i <= c.earlier; ++i)
      exec("INSERT INTO ufail VALUES (1000, " + std::to_string(t - i * c.spacing) + ")");
    ASSERT_EQ(account_failed(kAlice), 0);
    EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), c.locked);
  }
}

// The cap counts failures at any pace and holds until an unlock; a reset
// (a success without a device) starts the count again.
TEST_P(AccountLockout, TheConsecutiveCapHoldsUntilAnUnlock) {
  set(VARNEX_CONFIG_UNTRUSTED_CONSECUTIVE, 3);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(account_failed(kAlice), 0);
  ASSERT_EQ(VarnexResetAccountFailures(ctx_, kAlice), 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(account_failed(kAlice), 0);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 0);
  ASSERT_EQ(account_failed(kAlice), 0);
  // Long after any lock's minutes the cap stands.
  exec("UPDATE ujail SET time = time - 100000");
  exec("DELETE FROM ufail");
  VarnexLockState state{};
  VarnexAccountStreak streak{};
  ASSERT_EQ(VarnexGetAccountStreak(ctx_, kAlice, &state, &streak), 1);
  EXPECT_EQ(streak.capped, 1);
  EXPECT_EQ(streak.consecutive, 3u);
  EXPECT_EQ(state.until, INT64_MAX);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 1);
  VarnexUntrustedUnlock(ctx_, kAlice);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 0);
  ASSERT_EQ(VarnexGetAccountStreak(ctx_, kAlice, &state, &streak), 0);
  EXPECT_EQ(streak.consecutive, 0u);
}

// Every failure from an address counts for its prefix, known name or not;
// the locked source is refused for all, other sources are not.
TEST_P(AccountLockout, ASourceCountsEveryNameToItsPrefix) {
  struct Case {
    const char *first, *second;  // the first half's address and the rest's
    const char *other;           // an address of another source
    int locked;
  };
  const Case cases[] = {{"192.0.2.7", "192.0.2.7", "192.0.2.8", 1},
                        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:3::1", 1},
                        {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.9", 1},
                        {"host.example", "host.example", "192.0.2.7", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    for (const char *t : {"sfail", "sjail", "sstreak", "ufail", "ujail", "ustreak"})
      exec(std::string("DELETE FROM ") + t);
    std::vector<VarnexAttempt> attempts;
    for (int i = 0; i < 20; ++i)
      attempts.push_back({i % 2 == 0 ? static_cast<uid_t>(2000 + i) : kNoUid, nullptr, 0,
                          i < 10 ? c.first : c.second, -1, kAgent, -1});
    std::vector<VarnexFailure> out(attempts.size());
    ASSERT_EQ(VarnexRecordAttempts(ctx_, attempts.data(), attempts.size(), out.data()), 0);
    for (const VarnexFailure &f : out) EXPECT_EQ(f.result, 0);
    VarnexLockState state{};
    EXPECT_EQ(VarnexGetSourceLockState(ctx_, c.second, -1, &state), c.locked);
    EXPECT_EQ(state.until - state.since, c.locked ? 60 * 60 : 0);
    EXPECT_EQ(VarnexGetSourceLockState(ctx_, c.other, -1, nullptr), 0);
  }
  // The known names were counted one failure each, and none is locked.
  EXPECT_EQ(scalar("SELECT count(1) FROM ufail"), 10);
  EXPECT_EQ(scalar("SELECT count(1) FROM ujail"), 0);
  // A source lock is recorded, and mails no one.
  EXPECT_TRUE(fake::state().mails.empty());
}

TEST_P(AccountLockout, AnUnlockedSourceStartsAgain) {
  set(VARNEX_CONFIG_SOURCE_ATTEMPTS, 2);
  VarnexAttempt a{kNoUid, nullptr, 0, "198.51.100.3", -1, kAgent, -1};
  VarnexFailure out[2];
  VarnexAttempt two[2] = {a, a};
  ASSERT_EQ(VarnexRecordAttempts(ctx_, two, 2, out), 0);
  EXPECT_EQ(VarnexGetSourceLockState(ctx_, "198.51.100.3", -1, nullptr), 1);
  ASSERT_EQ(VarnexUnlockSource(ctx_, "198.51.100.3/32", -1), 0);
  EXPECT_EQ(VarnexGetSourceLockState(ctx_, "198.51.100.3", -1, nullptr), 0);
  EXPECT_EQ(scalar("SELECT count(1) FROM sfail"), 0);
  EXPECT_EQ(VarnexUnlockSource(ctx_, "not an address", -1), -1);
}

// The checks before a password in one read: each lock told apart, an
// unknown name or a missing address asking for the other alone, each state
// as its own call gives it.
TEST_P(AccountLockout, ASignInReadsTheAccountAndItsSourceTogether) {
  set(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 1);
  set(VARNEX_CONFIG_SOURCE_ATTEMPTS, 2);
  const char source_ip[] = "198.51.100.3";
  VarnexLockState account{};
  VarnexLockState source{};
  auto both = [&](uid_t uid, const char *ip) {
    account = source = VarnexLockState{-1, -1, 99, 99, 99};
    return VarnexGetSignInLockState(ctx_, uid, ip, -1, &account, &source);
  };
  EXPECT_EQ(both(kAlice, source_ip), 0);
  EXPECT_EQ(account.attempts, 1u);
  EXPECT_EQ(source.attempts, 2u);
  EXPECT_EQ(source.until, 0);
  // Alice alone, from an address of another source.
  ASSERT_EQ(account_failed(kAlice, "192.0.2.99"), 0);
  EXPECT_EQ(both(kAlice, source_ip), VARNEX_LOCKED_ACCOUNT);
  EXPECT_NE(account.until, 0);
  EXPECT_EQ(source.failures, 0u);
  VarnexAttempt two[2];
  for (VarnexAttempt &a : two) a = {kNoUid, nullptr, 0, source_ip, -1, kAgent, -1};
  VarnexFailure out[2];
  ASSERT_EQ(VarnexRecordAttempts(ctx_, two, 2, out), 0);
  EXPECT_EQ(both(kAlice, source_ip), VARNEX_LOCKED_ACCOUNT | VARNEX_LOCKED_SOURCE);
  VarnexLockState single{};
  ASSERT_EQ(VarnexGetSourceLockState(ctx_, source_ip, -1, &single), 1);
  EXPECT_EQ(source.since, single.since);
  EXPECT_EQ(source.until, single.until);
  EXPECT_EQ(source.failures, 2u);
  ASSERT_EQ(VarnexGetAccountLockState(ctx_, kAlice, &single), 1);
  EXPECT_EQ(account.until, single.until);
  EXPECT_EQ(both(kNoUid, source_ip), VARNEX_LOCKED_SOURCE);
  EXPECT_EQ(account.attempts, 0u) << "no account asked for";
  EXPECT_EQ(both(kAlice, nullptr), VARNEX_LOCKED_ACCOUNT);
  EXPECT_EQ(source.attempts, 0u) << "no source asked for";
  EXPECT_EQ(both(kAlice, "host.example"), VARNEX_LOCKED_ACCOUNT);
  EXPECT_EQ(source.until, 0);
  EXPECT_EQ(VarnexGetSignInLockState(nullptr, kAlice, source_ip, -1, nullptr, nullptr), -1);
}

// allow.conf counts as it stands at each attempt: a change, or a mode that
// lets others write it, is seen at the next one.
TEST_P(AccountLockout, AllowConfIsReadAsItStandsAtEachAttempt) {
  set(VARNEX_CONFIG_SOURCE_ATTEMPTS, 1);
  auto fail_from = [&](const char *ip) {
    VarnexAttempt a{kNoUid, nullptr, 0, ip, -1, kAgent, -1};
    VarnexFailure out{};
    EXPECT_EQ(VarnexRecordAttempts(ctx_, &a, 1, &out), 0);
    return VarnexGetSourceLockState(ctx_, ip, -1, nullptr);
  };
  struct Case {
    const char *allow;  // allow.conf's text, null for none
    int mode;
    int office, other;  // whether 203.0.113.5 and 198.51.100.5 lock
  };
  const Case cases[] = {{nullptr, 0, 1, 1},
                        {"203.0.113.0/28\n", 0644, 0, 1},
                        {"# both\n203.0.113.0/28\n198.51.100.0/24\n", 0644, 0, 0},
                        {"# both\n203.0.113.0/28\n198.51.100.0/24\n", 0664, 1, 1},
                        {"198.51.100.0/24\n", 0600, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.allow ? c.allow : "none") << " mode " << c.mode);
    for (const char *t : {"sfail", "sjail", "sstreak"}) exec(std::string("DELETE FROM ") + t);
    if (c.allow != nullptr) write_file("/etc/peltovarnex/allow.conf", c.allow, c.mode);
    EXPECT_EQ(fail_from("203.0.113.5"), c.office);
    EXPECT_EQ(fail_from("198.51.100.5"), c.other);
  }
}

VARNEX_BOTH_BACKENDS(TokenLockout);
VARNEX_BOTH_BACKENDS(AccountLockout);
VARNEX_BOTH_BACKENDS(FailureBatch);

}  // namespace
