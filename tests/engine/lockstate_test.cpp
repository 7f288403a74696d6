// SPDX-License-Identifier: MIT
// Lock states, failure resets, token owners, destroying by id and the
// switch set without a context. Rows with chosen past times are written
// through the second connection; nothing sleeps through a window.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "codec.h"
#include "fake_platform.h"
#include "lib_fixture.h"

using ::testing::MatchesRegex;

namespace {

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

std::string fill_hex(unsigned char fill) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < kNonceBytes; ++i) {
    s += kHex[fill >> 4];
    s += kHex[fill & 15];
  }
  return s;
}

// The text of a token whose nonce is 32 bytes of fill (any tag), or its id.
std::string token_text(unsigned char fill) {
  unsigned char bytes[kTokenBytes];
  std::fill(bytes, bytes + kNonceBytes, fill);
  std::fill(bytes + kNonceBytes, bytes + kTokenBytes, 0x5a);
  char text[kTokenLen];
  EXPECT_EQ(encode_base64(bytes, sizeof bytes, text, sizeof text), 86);
  return std::string(text, sizeof text);
}
std::string id_text(unsigned char fill) {
  unsigned char nonce[kNonceBytes];
  std::fill(nonce, nonce + kNonceBytes, fill);
  char text[kIdLen];
  EXPECT_EQ(encode_base64(nonce, sizeof nonce, text, sizeof text), 43);
  return std::string(text, sizeof text);
}

class StateTest : public vtest::LibTest {
 protected:
  void TearDown() override {
    expect_statements_reset();
    LibTest::TearDown();
  }
  void add_token(unsigned char fill, uid_t uid) {
    exec("INSERT INTO token VALUES (x'" + fill_hex(fill) + "', 1, " + std::to_string(uid) +
         ", 1, '', '')");
  }
  void set(VarnexConfigKey key, uint32_t value) { ASSERT_EQ(VarnexConfigSet(ctx_, key, value), 0); }
};

class StateBoth : public StateTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

// What the two kinds share, run against each: an account (alice, and uid
// 2000 beside it) and a token (nonce 0x11, and 0x22 beside it).
struct Kind {
  const char *name;
  const char *fail_table, *jail_table, *column;
  VarnexConfigKey attempts_key, window_key, lock_key;
  // Beyond the short window: the streak's table (locks that escalate), and
  // the account's long window and cap.
  const char *streak_table = nullptr;
  bool account_rules = false;
};
const Kind kAccount{"account",
                    "ufail",
                    "ujail",
                    "uid",
                    VARNEX_CONFIG_UNTRUSTED_ATTEMPTS,
                    VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN,
                    VARNEX_CONFIG_UNTRUSTED_LOCK_MIN,
                    "ustreak",
                    true};
// A source (192.0.2.7's, and 192.0.2.8's beside it).
const Kind kSource{"source",
                   "sfail",
                   "sjail",
                   "prefix",
                   VARNEX_CONFIG_SOURCE_ATTEMPTS,
                   VARNEX_CONFIG_SOURCE_ATTEMPT_MIN,
                   VARNEX_CONFIG_SOURCE_LOCK_MIN,
                   "sstreak"};
const Kind kToken{"token",
                  "tfail",
                  "tjail",
                  "nonce",
                  VARNEX_CONFIG_TRUSTED_ATTEMPTS,
                  VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN,
                  VARNEX_CONFIG_TRUSTED_LOCK_MIN};
void PrintTo(const Kind &kind, std::ostream *os) { *os << kind.name; }

class BothKinds : public StateTest,
                  public ::testing::WithParamInterface<std::tuple<Kind, Backend, vtest::Instant>> {
 protected:
  Backend backend() const override { return std::get<1>(GetParam()); }
  long long start_instant() const override { return std::get<2>(GetParam()).at(); }
  const Kind &kind() const { return std::get<0>(GetParam()); }
  void SetUp() override {
    StateTest::SetUp();
    if (IsSkipped()) return;
    fake::state().users[kAlice] = {"alice", std::nullopt};  // a lock notifies her
    add_token(0x11, kAlice);
    add_token(0x22, kBob);
  }
  bool tokens() const { return kind().fail_table == std::string("tfail"); }
  bool sources() const { return kind().fail_table == std::string("sfail"); }
  std::string key_sql(bool other = false) const {
    if (tokens()) return "x'" + fill_hex(other ? 0x22 : 0x11) + "'";
    if (sources()) return other ? "'192.0.2.8/32'" : "'192.0.2.7/32'";
    return other ? "2000" : std::to_string(kAlice);
  }
  void add_fails(int n, long long time, bool other = false) {
    for (int i = 0; i < n; ++i)
      exec(std::string("INSERT INTO ") + kind().fail_table + " VALUES (" + key_sql(other) + ", " +
           std::to_string(time) + ")");
  }
  void add_lock(long long time) {
    exec(std::string("INSERT INTO ") + kind().jail_table + " VALUES (" + key_sql() + ", " +
         std::to_string(time) + ", '192.0.2.1', 'agent')");
  }
  long long rows(const char *table, bool other = false) {
    return scalar(std::string("SELECT count(1) FROM ") + table + " WHERE " + kind().column + " = " +
                  key_sql(other));
  }
  // The state through the id for tokens; by_text asks with the token text.
  int state(VarnexLockState *s, bool by_text = false) {
    if (sources()) return VarnexGetSourceLockState(ctx_, "192.0.2.7", -1, s);
    if (!tokens()) return VarnexGetAccountLockState(ctx_, kAlice, s);
    std::string t = by_text ? token_text(0x11) : id_text(0x11);
    return VarnexGetTokenLockState(ctx_, t.data(), t.size(), s);
  }
  int reset(bool by_text = false) {
    if (!tokens()) return VarnexResetAccountFailures(ctx_, kAlice);
    std::string t = by_text ? token_text(0x11) : id_text(0x11);
    return VarnexResetTokenFailures(ctx_, t.data(), t.size());
  }
};

// The state table of every kind at the three instants: the windows' and
// the lock's bounds, an escalated lock's own end and the cap's, where the
// kind has them.
using StateTables = BothKinds;

TEST_P(StateTables, StateBeforeAtAndAfterTheWindowAndTheLock) {
  struct Case {
    uint32_t window_min, lock_min;
    long long fail_age;  // age of 3 failures, -1 for none
    long long lock_age;  // -1 for no lock
    long long step;      // the lock's place in its streak; 0 without a streak row
    bool capped;         // the consecutive cap's lock
    int locked;
    uint32_t failures;
    uint32_t long_failures;  // an account's, in its long window (1440 minutes)
  };
  const Case cases[] = {
      {1, 30, -1, -1, 0, false, 0, 0, 0},    // nothing recorded
      {1, 30, 60, -1, 0, false, 0, 3, 3},    // failures exactly one window old count
      {1, 30, 61, -1, 0, false, 0, 0, 3},    // a second older do not, but in the long one
      {3, 30, 180, -1, 0, false, 0, 3, 3},   // the window's minutes are read afresh
      {1, 30, 10, 1800, 0, false, 1, 3, 3},  // a lock holds at its last second
      {1, 30, 10, 1801, 0, false, 0, 3, 3},  // and not one second later (row not cleaned)
      {1, 2, -1, 120, 0, false, 1, 0, 0},    // the lock's minutes are read afresh
      {1, 2, -1, 121, 0, false, 0, 0, 0},
      {1, 30, 86400, -1, 0, false, 0, 0, 3},  // the long window's bound, inclusive
      {1, 30, 86401, -1, 0, false, 0, 0, 0},
      {1, 2, -1, 240, 2, false, 1, 0, 0},  // the streak's second lock: twice as long
      {1, 2, -1, 241, 2, false, 0, 0, 0},
      {1, 2, -1, 480, 3, false, 1, 0, 0},    // its third: four times
      {1, 2, -1, 100000, 1, true, 1, 0, 0},  // the cap's, until an unlock
  };
  for (const Case &c : cases) {
    if (c.step > 0 && kind().streak_table == nullptr) continue;
    if (c.capped && !kind().account_rules) continue;
    SCOPED_TRACE(testing::Message() << "window " << c.window_min << " lock " << c.lock_min
                                    << " fail age " << c.fail_age << " lock age " << c.lock_age
                                    << " step " << c.step << (c.capped ? " capped" : ""));
    set(kind().window_key, c.window_min);
    set(kind().lock_key, c.lock_min);
    set(kind().attempts_key, 7);
    for (const char *t : {kind().fail_table, kind().jail_table, kind().streak_table})
      if (t != nullptr) exec(std::string("DELETE FROM ") + t);
    const long long t = now();
    if (c.fail_age >= 0) add_fails(3, t - c.fail_age);
    add_fails(2, t, true);  // the other subject's never count
    if (c.lock_age >= 0) add_lock(t - c.lock_age);
    long long until = c.locked ? t - c.lock_age + 60LL * c.lock_min : 0;
    if (c.step > 0) {
      const long long end =
          c.capped ? (1LL << 62) : t - c.lock_age + ((60LL * c.lock_min) << (c.step - 1));
      exec(std::string("INSERT INTO ") + kind().streak_table + " VALUES (" + key_sql() + ", " +
           std::to_string(c.step) + ", " + std::to_string(t - c.lock_age) + ", 0, " +
           std::to_string(end) + ")");
      if (c.locked) until = c.capped ? INT64_MAX : end;
    }
    VarnexLockState s{-1, -1, 99, 99, 99};
    EXPECT_EQ(state(&s), c.locked);
    EXPECT_EQ(s.failures, c.failures);
    EXPECT_EQ(s.attempts, 7u);
    EXPECT_EQ(s.window_min, c.window_min);
    EXPECT_EQ(s.since, c.locked ? t - c.lock_age : 0);
    EXPECT_EQ(s.until, until);
    if (kind().account_rules) {
      VarnexAccountStreak streak{};
      EXPECT_EQ(VarnexGetAccountStreak(ctx_, kAlice, &s, &streak), c.locked);
      EXPECT_EQ(streak.long_failures, c.long_failures);
      EXPECT_EQ(streak.locks, static_cast<uint32_t>(c.step));
      EXPECT_EQ(streak.capped, c.capped && c.locked ? 1 : 0);
    }
    // A pure read: an expired lock row stays for the lock checks to clean.
    EXPECT_EQ(rows(kind().jail_table), c.lock_age >= 0 ? 1 : 0);
  }
  if (tokens()) {  // the token text names the same nonce as its id
    VarnexLockState s{};
    EXPECT_EQ(state(&s, true), 0);
    EXPECT_EQ(state(nullptr, true), 0);
  }
}

VARNEX_KINDS_BACKENDS_INSTANTS(Pinned, StateTables, kAccount, kToken, kSource);

TEST_P(BothKinds, StateAgreesWithTheLockCheckAfterRealFailures) {
  set(kind().attempts_key, 2);
  for (int i = 0; i < 2; ++i) {
    int rc = tokens() ? VarnexTrustedFailed(ctx_, token_text(0x11).data(), 86, "ip", -1, "a", -1)
                      : VarnexUntrustedFailed(ctx_, kAlice, "ip", -1, "a", -1);
    ASSERT_EQ(rc, 0);
  }
  VarnexLockState s{};
  ASSERT_EQ(state(&s), 1);
  EXPECT_EQ(s.since, now());
  EXPECT_EQ(s.until, now() + 30LL * 60);
  EXPECT_EQ(s.failures, 2u);
  int checked = tokens() ? VarnexIsTrustedLocked(ctx_, token_text(0x11).data(), 86)
                         : VarnexIsUntrustedLocked(ctx_, kAlice);
  EXPECT_EQ(checked, 1);
}

TEST_P(BothKinds, ResetForgetsExactlyTheSubjectsFailuresAndKeepsTheLock) {
  long long t = now();
  add_fails(3, t - 5);
  add_fails(2, t - 5, true);
  add_lock(t - 5);
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(rows(kind().fail_table), 0);
  EXPECT_EQ(rows(kind().fail_table, true), 2);
  EXPECT_EQ(rows(kind().jail_table), 1);
  VarnexLockState s{};
  EXPECT_EQ(state(&s), 1);
  EXPECT_EQ(s.failures, 0u);
  if (tokens()) {  // by the token text too
    add_fails(1, t);
    EXPECT_EQ(reset(true), 0);
    EXPECT_EQ(rows(kind().fail_table), 0);
  }
  EXPECT_EQ(reset(), 0);  // nothing left to forget is success
}

TEST_P(BothKinds, AFailingStepCannotTell) {
  struct Case {
    const char *name;
    std::string sql;
  };
  const std::string jail = kind().jail_table, fail = kind().fail_table;
  const Case cases[] = {
      {"settings", "DROP TABLE config"},
      {"locks", "DROP TABLE " + jail},
      {"failures", "DROP TABLE " + fail},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VarnexContext *fresh = nullptr;
    ASSERT_EQ(VarnexInitialize(&fresh), 0);  // recreates what the last case dropped
    exec(c.sql);
    vtest::clear_logs();
    VarnexLockState s{};
    std::string id = id_text(0x11);
    int rc = tokens() ? VarnexGetTokenLockState(fresh, id.data(), id.size(), &s)
                      : VarnexGetAccountLockState(fresh, kAlice, &s);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(vtest::logs().empty());
    int reset_rc = tokens() ? VarnexResetTokenFailures(fresh, id.data(), id.size())
                            : VarnexResetAccountFailures(fresh, kAlice);
    EXPECT_EQ(reset_rc, c.sql.find(fail) != std::string::npos ? -1 : 0);
    EXPECT_EQ(VarnexFinalize(fresh), 0);
  }
}

VARNEX_KINDS_BACKENDS_INSTANTS(LockState, BothKinds, kAccount, kToken);

TEST_P(StateBoth, ArgumentsAreRefusedSilently) {
  const std::string token = token_text(0x11), id = id_text(0x11);
  const uid_t none = static_cast<uid_t>(-1);
  uid_t owner = 0;
  VarnexLockState s{};
  EXPECT_EQ(VarnexGetAccountLockState(nullptr, kAlice, &s), -1);
  EXPECT_EQ(VarnexGetAccountLockState(ctx_, none, &s), -1);
  EXPECT_EQ(VarnexResetAccountFailures(nullptr, kAlice), -1);
  EXPECT_EQ(VarnexResetAccountFailures(ctx_, none), -1);
  for (size_t len : {size_t{0}, size_t{42}, size_t{44}, size_t{85}, size_t{87}}) {
    std::string t = token + "A";
    EXPECT_EQ(VarnexGetTokenLockState(ctx_, t.data(), len, &s), -1) << len;
    EXPECT_EQ(VarnexResetTokenFailures(ctx_, t.data(), len), -1) << len;
  }
  for (size_t len : {size_t{42}, size_t{44}, size_t{86}}) {
    std::string t = token + "A";
    EXPECT_EQ(VarnexGetTokenOwner(ctx_, t.data(), len, &owner), -1) << len;
    EXPECT_EQ(VarnexDestroyTokenById(ctx_, t.data(), len), -1) << len;
  }
  EXPECT_EQ(VarnexGetTokenLockState(nullptr, id.data(), id.size(), &s), -1);
  EXPECT_EQ(VarnexGetTokenLockState(ctx_, nullptr, id.size(), &s), -1);
  EXPECT_EQ(VarnexResetTokenFailures(ctx_, nullptr, id.size()), -1);
  EXPECT_EQ(VarnexGetTokenOwner(nullptr, id.data(), id.size(), &owner), -1);
  EXPECT_EQ(VarnexGetTokenOwner(ctx_, id.data(), id.size(), nullptr), -1);
  EXPECT_EQ(VarnexGetTokenOwner(ctx_, nullptr, id.size(), &owner), -1);
  EXPECT_EQ(VarnexDestroyTokenById(nullptr, id.data(), id.size()), -1);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, nullptr, id.size()), -1);
  EXPECT_TRUE(vtest::logs().empty());
  // Well-formed lengths with characters outside the alphabet: the decoder says so.
  std::string bad = "*" + id.substr(1);
  EXPECT_EQ(VarnexGetTokenLockState(ctx_, bad.data(), bad.size(), &s), -1);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, bad.data(), bad.size()), -1);
  EXPECT_EQ(vtest::count_logs("decode_base64 return 0, except 43"), 2u);
}

TEST_P(StateBoth, OwnerAndDestroyById) {
  add_token(0x11, kAlice);
  add_token(0x22, kBob);
  const std::string t = "x'" + fill_hex(0x11) + "'";
  exec("INSERT INTO trust VALUES (" + std::to_string(kBob) + ", " + t + ", 1, '', '')");
  exec("INSERT INTO tfail VALUES (" + t + ", 1)");
  exec("INSERT INTO tjail VALUES (" + t + ", strftime('%s','now'), '', '')");
  const uid_t high = 4000000000u;  // stored as a negative 32-bit number
  add_token(0x33, high);

  struct Case {
    unsigned char fill;
    int found;
    uid_t owner;
  };
  for (Case c :
       {Case{0x11, 1, kAlice}, Case{0x22, 1, kBob}, Case{0x33, 1, high}, Case{0x44, 0, 0}}) {
    uid_t owner = 12345;
    std::string id = id_text(c.fill);
    EXPECT_EQ(VarnexGetTokenOwner(ctx_, id.data(), id.size(), &owner), c.found) << int{c.fill};
    EXPECT_EQ(owner, c.found ? c.owner : 12345u) << int{c.fill};
  }

  std::string id = id_text(0x11);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, id.data(), id.size()), 0);
  for (const char *table : {"token", "trust", "tfail", "tjail"})
    EXPECT_EQ(scalar(std::string("SELECT count(1) FROM ") + table + " WHERE nonce = " + t), 0)
        << table;
  EXPECT_EQ(scalar("SELECT count(1) FROM token"), 2);  // the others stay
  uid_t owner = 0;
  EXPECT_EQ(VarnexGetTokenOwner(ctx_, id.data(), id.size(), &owner), 0);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, id.data(), id.size()), 0);  // gone already: success

  exec("DROP TABLE token");
  std::string other = id_text(0x22);
  EXPECT_EQ(VarnexGetTokenOwner(ctx_, other.data(), other.size(), &owner), -1);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, other.data(), other.size()), -1);
  EXPECT_TRUE(vtest::logs().size() >= 2);
}

// A context whose database was never opened (the switch was off).
VARNEX_BOTH_BACKENDS(StateBoth);

class NoDatabaseTest : public vtest::UnopenedTest {};

TEST_F(NoDatabaseTest, ReadsAndResetsCreateNothing) {
  std::string id = id_text(0x11);
  VarnexLockState s{-1, -1, 99, 99, 99};
  EXPECT_EQ(VarnexGetAccountLockState(ctx_, kAlice, &s), 0);
  EXPECT_EQ(s.since, 0);
  EXPECT_EQ(s.until, 0);
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.attempts, 5u);  // the defaults
  EXPECT_EQ(s.window_min, 1u);
  EXPECT_EQ(VarnexGetTokenLockState(ctx_, id.data(), id.size(), &s), 0);
  EXPECT_EQ(s.attempts, 10u);
  uid_t owner = 0;
  EXPECT_EQ(VarnexGetTokenOwner(ctx_, id.data(), id.size(), &owner), 0);
  EXPECT_EQ(VarnexResetAccountFailures(ctx_, kAlice), 0);
  EXPECT_EQ(VarnexResetTokenFailures(ctx_, id.data(), id.size()), 0);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, id.data(), id.size()), 0);
  EXPECT_FALSE(exists("/var"));
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_F(NoDatabaseTest, AnUnopenableDatabaseCannotTell) {
  // A directory where the file belongs fails to open for root too.
  ASSERT_EQ(system(("mkdir -p '" + path(kDatabaseFile) + "'").c_str()), 0);
  std::string id = id_text(0x11);
  uid_t owner = 0;
  VarnexLockState s{};
  EXPECT_EQ(VarnexGetAccountLockState(ctx_, kAlice, &s), -1);
  EXPECT_EQ(VarnexGetTokenLockState(ctx_, id.data(), id.size(), &s), -1);
  EXPECT_EQ(VarnexGetTokenOwner(ctx_, id.data(), id.size(), &owner), -1);
  EXPECT_EQ(VarnexResetAccountFailures(ctx_, kAlice), -1);
  EXPECT_EQ(VarnexDestroyTokenById(ctx_, id.data(), id.size()), -1);
}

TEST_F(NoDatabaseTest, TheSwitchIsSetWithoutAContextWhileTheDatabaseCannotOpen) {
  ASSERT_EQ(system(("mkdir -p '" + path(kDatabaseFile) + "'").c_str()), 0);
  ASSERT_EQ(VarnexSetEnabled(1), 0);
  EXPECT_EQ(VarnexIsEnabled(), 1);
  VarnexContext *other = nullptr;
  EXPECT_EQ(VarnexInitialize(&other), -1);  // on, it must open the database
  ASSERT_EQ(VarnexSetEnabled(0), 0);
  EXPECT_EQ(VarnexIsEnabled(), 0);
  ASSERT_EQ(VarnexInitialize(&other), 0);
  EXPECT_EQ(VarnexFinalize(other), 0);
  for (int bad : {2, -1}) {
    EXPECT_EQ(VarnexSetEnabled(bad), -1) << bad;
    EXPECT_EQ(VarnexIsEnabled(), 0);
  }
  fake::state().lock_fails = true;
  EXPECT_EQ(VarnexSetEnabled(1), -1);
  EXPECT_EQ(fake::state().locks_held, 0);
  fake::state().lock_fails = false;
  EXPECT_EQ(VarnexIsEnabled(), 0);
}

TEST(Version, MatchesTheHeader) {
  EXPECT_STREQ(VarnexVersion(), VARNEX_VERSION_STRING);
  EXPECT_EQ(std::string(VARNEX_VERSION_STRING), std::to_string(VARNEX_VERSION_MAJOR) + "." +
                                                    std::to_string(VARNEX_VERSION_MINOR) + "." +
                                                    std::to_string(VARNEX_VERSION_PATCH));
}

}  // namespace
