// SPDX-License-Identifier: MIT
// The sign-in history on both stores: what is kept of each attempt, the
// filters, the order, the bound on texts and the prune.
#include "history.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "lib_fixture.h"

using ::testing::ElementsAre;

namespace {

// The texts are copied into strings, so the rows do not depend on the entry's pointers once the
// callback has returned.
struct Row {
  std::string user, rhost, service, ruser, tty, host;
  uid_t uid;
  int outcome;
  int64_t time;
};

// record and list wrap the two calls under test, and each test runs once per store.
class History : public vtest::BackendTest {
 protected:
  int record(uid_t uid, const char *user, const char *rhost, int outcome,
             const char *service = "sshd") {
    // Time and host stay zero here, yet come back filled in, so recording supplies them.
    VarnexHistoryEntry e{};
    e.uid = uid;
    e.user = user;
    e.rhost = rhost;
    e.service = service;
    e.ruser = "root";
    e.tty = "ssh";
    e.outcome = outcome;
    return VarnexRecordHistory(ctx_, &e);
  }
  std::vector<Row> list(VarnexHistoryFilter f) {
    std::vector<Row> rows;
    // The callback captures nothing, as a plain function pointer requires, so the vector travels
    // through the data argument.
    EXPECT_EQ(VarnexEnumHistory(ctx_, &f, &rows,
                                [](void *data, const VarnexHistoryEntry *e) {
                                  static_cast<std::vector<Row> *>(data)->push_back(
                                      {e->user, e->rhost, e->service, e->ruser, e->tty, e->host,
                                       e->uid, e->outcome, e->time});
                                  return 0;
                                }),
              0);
    return rows;
  }
  // These values filter nothing. A uid of -1 means any account here, although in a stored row it
  // marks an attempt without a known one.
  static VarnexHistoryFilter any() { return {static_cast<uid_t>(-1), nullptr, nullptr, 0, -1}; }
  static std::vector<std::string> addresses(const std::vector<Row> &rows) {
    std::vector<std::string> out;
    for (const auto &r : rows) out.push_back(r.rhost);
    return out;
  }
};

TEST_P(History, NewestFirstWithEveryFieldAndTheFilters) {
  // The four attempts can fall within one second, so newest first has to hold for equal times too.
  ASSERT_EQ(record(1000, "alice", "192.0.2.1", VARNEX_OUTCOME_FAILED), 0);
  ASSERT_EQ(record(1000, "alice", "2001:db8::2", VARNEX_OUTCOME_FAILED), 0);
  ASSERT_EQ(record(static_cast<uid_t>(-1), "mallory", "192.0.2.1", VARNEX_OUTCOME_FAILED), 0);
  ASSERT_EQ(record(1000, "alice", "198.51.100.3", VARNEX_OUTCOME_LOCKED, "login"), 0);
  auto all = list(any());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(addresses(all), ElementsAre("198.51.100.3", "192.0.2.1", "2001:db8::2", "192.0.2.1"));
  EXPECT_EQ(all[0].service, "login");
  EXPECT_EQ(all[0].outcome, VARNEX_OUTCOME_LOCKED);
  EXPECT_EQ(all[0].ruser, "root");
  EXPECT_EQ(all[0].tty, "ssh");
  EXPECT_FALSE(all[0].host.empty());
  EXPECT_GT(all[0].time, 0);
  EXPECT_EQ(all[1].uid, static_cast<uid_t>(-1));
  EXPECT_EQ(all[1].user, "mallory");

  VarnexHistoryFilter f = any();
  f.uid = 1000;
  EXPECT_THAT(addresses(list(f)), ElementsAre("198.51.100.3", "2001:db8::2", "192.0.2.1"));
  // The filters combine: mallory came from the same address but has another uid, so one row is
  // left.
  f.rhost = "192.0.2.1";
  EXPECT_THAT(addresses(list(f)), ElementsAre("192.0.2.1"));
  f = any();
  f.user = "mallory";
  EXPECT_EQ(list(f).size(), 1u);
  f = any();
  f.limit = 2;
  EXPECT_EQ(list(f).size(), 2u);
  f = any();
  // One second past the newest row leaves nothing.
  f.since = all[0].time + 1;
  EXPECT_TRUE(list(f).empty());
}

TEST_P(History, TextsAreBoundedAndBadEntriesRefused) {
  std::string name(300, 'n');
  // Bytes 253 and 254 hold the first two-byte character, 255 and 256 the second. The text kept is
  // 255 bytes long and ends with the first, so no half character is stored.
  name.replace(253, 5, "\xc3\xa9\xc3\xa9n");  // the second character straddles the bound
  ASSERT_EQ(record(static_cast<uid_t>(-1), name.c_str(), nullptr, VARNEX_OUTCOME_REFUSED, nullptr),
            0);
  auto rows = list(any());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, name.substr(0, 255));  // the first whole character kept
  // The address was given as null and reads back as an empty text.
  EXPECT_EQ(rows[0].rhost, "");
  VarnexHistoryEntry bad{};
  bad.outcome = 7;
  EXPECT_EQ(VarnexRecordHistory(ctx_, &bad), -1);
  EXPECT_EQ(VarnexRecordHistory(ctx_, nullptr), -1);
  VarnexHistoryFilter f = any();
  EXPECT_EQ(VarnexEnumHistory(ctx_, &f, nullptr, nullptr), -1);
}

TEST_P(History, TheCallbackStopsTheListing) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(record(1000, "alice", "192.0.2.1", 0), 0);
  int seen = 0;
  VarnexHistoryFilter f = any();
  // Stopping early is no error: the result is still 0.
  EXPECT_EQ(VarnexEnumHistory(ctx_, &f, &seen,
                              [](void *data, const VarnexHistoryEntry *) {
                                // The count is raised before it is compared, so the second call
                                // returns 1 and the other three rows are not delivered.
                                return ++*static_cast<int *>(data) == 2 ? 1 : 0;
                              }),
            0);
  EXPECT_EQ(seen, 2);
}

// The sweep drops what is past the kept days (history-days), oldest first,
// a batch per write, and keeps the rest whatever their account.
TEST_P(History, TheSweepPrunesOnlyWhatIsPastTheKeptDays) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(record(1000, "alice", "192.0.2.1", 0), 0);
  ASSERT_EQ(record(static_cast<uid_t>(-1), "mallory", "198.51.100.9", 0), 0);
  // Ages of 31 and 29 days lie on either side of the 30 kept.
  exec("UPDATE history SET time = time - 31 * 86400 WHERE name = 'alice'");
  exec("UPDATE history SET time = time - 29 * 86400 WHERE name = 'mallory'");
  // The last argument bounds one batch: two of alice's five rows go, and four of the six remain.
  EXPECT_EQ(history_prune(ctx_, 30, 2), 2);
  EXPECT_EQ(scalar("SELECT count(1) FROM history"), 4);
  // The full sweep takes the remaining three, more than one batch of two.
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  auto rows = list(any());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "mallory");
  EXPECT_EQ(history_prune(ctx_, 30, 2), 0);
  // The kept days are the setting's: fewer take mallory's row too.
  ASSERT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_HISTORY_DAYS, 28), 0);
  // At 28 kept days the row aged 29 is past the limit.
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  EXPECT_TRUE(list(any()).empty());
  // Both 0 and 3651 are refused as a number of days.
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_HISTORY_DAYS, 0), -1);
  EXPECT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_HISTORY_DAYS, 3651), -1);
}

// Without this line the TEST_P bodies would have no store to run on.
VARNEX_BOTH_BACKENDS(History);

}  // namespace
