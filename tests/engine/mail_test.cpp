// SPDX-License-Identifier: MIT
// The lock notification through the fake platform: what is handed over, in
// which order, and that every path gives back what it obtained.
#include "mail.h"

#include <gmock/gmock.h>
#include <time.h>

#include "fake_platform.h"
#include "test_support.h"

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

// Each test starts from a reset fake with two users: alice, who has a mail address, and bob, who
// has none. TearDown applies to every test here: whatever tables and user records the call
// obtained must be given back, and the log must be empty. A test that provokes a log line
// therefore has to clear the log before it ends.
class Mail : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    vtest::clear_logs();
    fake::state().users[1000] = {"alice", std::string("alice@example.org")};
    fake::state().users[1001] = {"bob", std::nullopt};
  }
  void TearDown() override {
    EXPECT_EQ(fake::state().tables_out, 0);
    EXPECT_EQ(fake::state().users_out, 0);
    EXPECT_TRUE(vtest::logs().empty());  // a notice that went out is not logged
  }
  static std::string end_text(time_t t) { return local_time_text(t); }
};

TEST_F(Mail, NotificationAndMailCarryTheVariablesInOrder) {
  // The notice reads the clock itself, so the call is bracketed by two readings. With a lock of 30
  // minutes the end is 1800 seconds after one of them, and either is accepted if a second ticks
  // over in between.
  time_t before = time(nullptr);
  EXPECT_EQ(
      notify_untrusted_lock({5, 1, 30, false, false}, 1000, LockSource{"192.0.2.7xx", 9, "sshd"}),
      1);
  time_t after = time(nullptr);
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  const auto &n = fake::state().notifications[0];
  EXPECT_EQ(n.tag, "VarnexUntrustLock");
  EXPECT_THAT(
      n.vars,
      ElementsAre(Pair("%USERNAME%", "alice"), Pair("%VARNEX_ATTEMPTS%", "5"),
                  Pair("%VARNEX_ATTEMPT_MIN%", "1"),
                  Pair("%VARNEX_TIME%", AnyOf(end_text(before + 1800), end_text(after + 1800))),
                  Pair("%VARNEX_LOCK_MIN%", "30"), Pair("%VARNEX_ESCALATED%", "no"),
                  Pair("%HOSTNAME%", "host.example"), Pair("%VARNEX_FAILED%", "5 failed sign-ins"),
                  Pair("%VARNEX_WINDOW%", "1 minute"), Pair("%VARNEX_RHOST%", "192.0.2.7"),
                  Pair("%VARNEX_SERVICE%", "sshd")));
  ASSERT_EQ(fake::state().mails.size(), 1u);
  EXPECT_EQ(fake::state().mails[0].tag, "VarnexUntrustLock");
  EXPECT_EQ(fake::state().mails[0].to, "alice@example.org");
  EXPECT_EQ(fake::state().mails[0].vars, n.vars);
  EXPECT_EQ(fake::last_error(), 0);
}

TEST_F(Mail, PhrasesAgreeInNumberAndNameTheSource) {
  // Only a count of exactly 1 takes the singular; 0 is plural like 2. A default source and one
  // with empty strings both fall back to the unknown wording, and a length of -1 takes the address
  // up to its terminator.
  const struct {
    uint32_t attempts, window;
    LockSource source;
    const char *failed, *in, *rhost, *service;
  } cases[] = {
      {1, 1, {}, "1 failed sign-in", "1 minute", "an unknown address", "unknown"},
      {2,
       10,
       {"2001:db8::1", -1, "login"},
       "2 failed sign-ins",
       "10 minutes",
       "2001:db8::1",
       "login"},
      {0, 0, {"", 0, ""}, "0 failed sign-ins", "0 minutes", "an unknown address", "unknown"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failed);
    fake::reset();
    fake::state().users[1000] = {"alice", std::nullopt};
    ASSERT_EQ(notify_untrusted_lock({c.attempts, c.window, 30, false, false}, 1000, c.source), 1);
    const auto &vars = fake::state().notifications.at(0).vars;
    // Stops the test before the fixed indices 7 to 10 below could run past the end.
    ASSERT_EQ(vars.size(), 11u);
    EXPECT_EQ(vars[7].second, c.failed);
    EXPECT_EQ(vars[8].second, c.in);
    EXPECT_EQ(vars[9].second, c.rhost);
    EXPECT_EQ(vars[10].second, c.service);
  }
}

// The end names its zone and ends no line (the notification log's records
// once carried ctime's line break).
TEST_F(Mail, TheEndIsLocalTimeWithItsZone) {
  const char *tz = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = tz != nullptr ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(local_time_text(1798799400), "2027-01-01 10:30:00 UTC");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // The same instant as above, one hour ahead in winter; the July instant below is 09:00 UTC and
  // so two hours ahead.
  EXPECT_EQ(local_time_text(1798799400), "2027-01-01 11:30:00 CET");
  EXPECT_EQ(local_time_text(1815123600), "2027-07-09 11:00:00 CEST");
  // TZ belongs to the whole process, so it is put back for the tests that follow. The checks above
  // are EXPECTs, which do not return early and skip this.
  if (tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // 2^40 seconds is about 34,800 years after 1970, a year of five digits, which gives an empty
  // text in whatever zone.
  EXPECT_EQ(local_time_text(int64_t{1} << 40), "");
}

// The owner learns how long this lock is and whether it grew; the cap has
// no end to name.
TEST_F(Mail, TheLockNamesItsLengthAndWhetherItEscalated) {
  struct Case {
    LockNotice notice;
    const char *minutes, *escalated;
    bool has_end;
  };
  // The third case sets both flags: capped wins over escalated, and its 30 minutes appear nowhere.
  const Case cases[] = {
      {{5, 1, 30, false, false}, "30", "no", true},
      {{5, 1, 120, true, false}, "120", "yes", true},
      {{5, 1, 30, true, true}, "until an administrator unlocks it", "capped", false}};
  for (const Case &c : cases) {
    // Makes at(0) below this round's notice and not the first round's.
    fake::state().notifications.clear();
    ASSERT_EQ(notify_untrusted_lock(c.notice, 1000), 1);
    const auto &vars = fake::state().notifications.at(0).vars;
    ASSERT_EQ(vars.size(), 11u);
    EXPECT_EQ(vars[3].second.empty(), !c.has_end) << c.minutes;
    EXPECT_THAT(vars[4], Pair("%VARNEX_LOCK_MIN%", c.minutes));
    EXPECT_THAT(vars[5], Pair("%VARNEX_ESCALATED%", c.escalated));
  }
}

// A source's lock is for the administrator: recorded, never mailed.
TEST_F(Mail, ASourceLockIsRecordedAndMailsNoOne) {
  // The 20 attempts and the window of 10 are passed in but are not among the three variables.
  notify_source_lock("192.0.2.0/24", {20, 10, 120, true, false});
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  const auto &n = fake::state().notifications[0];
  EXPECT_EQ(n.tag, "VarnexSourceLock");
  EXPECT_THAT(n.vars,
              ElementsAre(Pair("%SOURCE%", "192.0.2.0/24"), Pair("%VARNEX_LOCK_MIN%", "120"),
                          Pair("%VARNEX_ESCALATED%", "yes")));
  EXPECT_TRUE(fake::state().mails.empty());
}

TEST_F(Mail, NumbersAreUnsignedDecimals) {
  // 4294967295 is the largest uint32_t and would read "-1" if it were formatted as signed.
  EXPECT_EQ(notify_untrusted_lock({4294967295u, 999, 1, false, false}, 1001), 1);
  const auto &vars = fake::state().notifications.at(0).vars;
  EXPECT_EQ(vars[1].second, "4294967295");
  EXPECT_EQ(vars[2].second, "999");
}

TEST_F(Mail, NoAddressMeansNoMail) {
  EXPECT_EQ(notify_untrusted_lock({5, 1, 30, false, false}, 1001), 1);
  EXPECT_EQ(fake::state().notifications.size(), 1u);
  EXPECT_EQ(fake::state().notifications[0].vars[0].second, "bob");
  EXPECT_TRUE(fake::state().mails.empty());
}

TEST_F(Mail, HostNameFailureSendsLocalhostAndSetsTheError) {
  fake::state().hostname.reset();
  EXPECT_EQ(notify_untrusted_lock({5, 1, 30, false, false}, 1000), 1);
  ASSERT_EQ(fake::state().notifications.size(), 1u);
  EXPECT_EQ(fake::state().notifications[0].vars[6],
            (std::pair<std::string, std::string>("%HOSTNAME%", "localhost")));
  EXPECT_EQ(fake::state().mails.size(), 1u);
  // The call still returns 1 and the mail still goes out; only the last error tells that the name
  // was a substitute.
  EXPECT_EQ(fake::last_error(), 0x8100);
}

TEST_F(Mail, NothingIsSentWithoutATableOrAUser) {
  struct Case {
    const char *what;
    bool alloc_fails, lookup_fails;
    uint32_t uid;
    int error;
    const char *logged;  // the cause, for the caller's -1
  };
  // Only the failed table sets an error code; the other two causes show in the return value of 0
  // and the log alone.
  for (Case c :
       {Case{"table", true, false, 1000, 0x200, "lock of 1000 not announced: no memory"},
        Case{"unknown uid", false, false, 4242, 0, "lock of 4242 not announced: no such user"},
        Case{"lookup", false, true, 1000, 0,
             "lock of 1000 not announced: user look-up failed, peltoerr=.+"}}) {
    SCOPED_TRACE(c.what);
    fake::reset();
    vtest::clear_logs();
    fake::state().users[1000] = {"alice", std::string("alice@example.org")};
    fake::state().table_alloc_fails = c.alloc_fails;
    fake::state().user_lookup_fails = c.lookup_fails;
    EXPECT_EQ(notify_untrusted_lock({5, 1, 30, false, false}, c.uid), 0);
    // The pattern must match the whole of the single line; the digits after "mail:" are left open.
    EXPECT_THAT(
        vtest::log_texts(),
        ::testing::ElementsAre(::testing::MatchesRegex(std::string("mail:[0-9]+: ") + c.logged)));
    vtest::clear_logs();
    EXPECT_TRUE(fake::state().notifications.empty());
    EXPECT_TRUE(fake::state().mails.empty());
    EXPECT_EQ(fake::last_error(), c.error);
    // Counted in every round, so a leak is reported under the case that caused it.
    EXPECT_EQ(fake::state().tables_out, 0);
    EXPECT_EQ(fake::state().users_out, 0);
  }
}

// 4294967295 minutes are about 8,166 years, which puts the end beyond the year 9999. The product
// in seconds needs 64 bits: wrapped to 32 it would give a printable end. The notice itself still
// goes out.
TEST_F(Mail, AnEndPastTheLastPrintableYearIsLeftEmpty) {
  // Only a row written by another party can hold such a lock length.
  EXPECT_EQ(notify_untrusted_lock({5, 1, 4294967295u, false, false}, 1000), 1);
  EXPECT_EQ(fake::state().notifications.at(0).vars[3].second, "");
}

}  // namespace
