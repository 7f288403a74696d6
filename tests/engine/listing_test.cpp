// SPDX-License-Identifier: MIT
// The four paged listings: order, paging, totals, keys and expiry.
#include <gmock/gmock.h>

#include <climits>
#include <string>
#include <vector>

#include "codec.h"
#include "lib_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// The defaulted comparison covers every member, which lets ElementsAre match whole rows at once.
struct Row {
  std::string key;
  long long time;
  std::string ip;
  std::string agent;
  bool operator==(const Row &) const = default;
};

// Taking the length as given keeps NULs inside a text, where a C string would end at the first.
std::string as_string(const char *p, size_t n) { return {p, n}; }

// The texts are copied, so the rows stay usable after the callback returns. data has to point to a
// vector of Row; being a void pointer, a mismatch would not be caught by the compiler.
void collect_entry(void *data, const VarnexEntry *e) {
  static_cast<std::vector<Row> *>(data)->push_back(
      {as_string(e->key, e->key_len), static_cast<long long>(e->time), as_string(e->ip, e->ip_len),
       as_string(e->agent, e->agent_len)});
}

struct TokenRow {
  std::string id;
  long long ctime, atime;
  std::string agent;
};

void collect_token(void *data, const VarnexTokenInfo *t) {
  static_cast<std::vector<TokenRow> *>(data)->push_back(
      {as_string(t->id, t->id_len), static_cast<long long>(t->ctime),
       static_cast<long long>(t->atime), as_string(t->agent, t->agent_len)});
}

// Rows are inserted by SQL instead of being issued, so each test sets the times it needs. nonce
// and id_of use the same byte formula and have to change together, or the ids would stop matching
// the rows.
class Listings : public vtest::BackendTest {
 protected:
  // A 32-byte nonce as an SQL blob literal, distinct per n.
  static std::string nonce(int n) {
    // The buffer holds 64 digits and a NUL; each snprintf writes its own NUL, which the next pair
    // overwrites. nonce(1) starts at 37 and so reads x'2526 and onwards. 37 is odd, so the first
    // byte differs for every n below 256.
    char hex[65];
    for (int i = 0; i < 32; ++i)
      snprintf(hex + 2 * static_cast<ptrdiff_t>(i), 3, "%02x", (n * 37 + i) & 0xff);
    return std::string("x'") + hex + "'";
  }
  // The id of the token whose nonce is nonce(n), computed from a full token
  // text through the exported conversion.
  static std::string id_of(int n) {
    // The second half, where a real token has its tag, stays zero: the id depends on the nonce
    // alone, and the conversion does not check the tag.
    unsigned char bytes[64] = {};
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>((n * 37 + i) & 0xff);
    char token[86], id[43];
    EXPECT_EQ(encode_base64(bytes, 64, token, sizeof token), 86);
    EXPECT_EQ(VarnexTokenToId(nullptr, token, 86, id, 43), 0);
    return {id, 43};
  }
  // ctime is the same for each row, so the order of a listing can only come from atime or from the
  // order of insertion.
  void add_token(int n, long long atime, int uid = 1000) {
    exec("INSERT INTO token VALUES (" + nonce(n) + ", 100, " + std::to_string(uid) + ", " +
         std::to_string(atime) + ", 'ip', 'agent" + std::to_string(n) + "')");
  }
};

TEST_P(Listings, TokensInAtimeOrderWithIdsAndFullAgents) {
  VARNEX_SQLITE_ONLY();
  add_token(1, 300);
  add_token(2, 5000000000LL);  // past 2038 and 2^32
  add_token(3, 200);
  // The cast puts NULs inside a text value. A listing that measured the agent as a C string would
  // deliver "a" instead of all five bytes.
  exec("UPDATE token SET agent = CAST(x'6100620063' AS TEXT) WHERE atime = 200");
  std::vector<TokenRow> rows;
  int64_t total = -1;
  ASSERT_EQ(VarnexEnumTokensLimited(ctx_, 0, -1, &total, &rows, collect_token), 0);
  EXPECT_EQ(total, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, id_of(3));
  EXPECT_EQ(rows[0].agent, std::string("a\0b\0c", 5));
  EXPECT_EQ(rows[1].id, id_of(1));
  EXPECT_EQ(rows[2].id, id_of(2));
  EXPECT_EQ(rows[2].atime, 5000000000LL);
  EXPECT_EQ(rows[2].ctime, 100);
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(Listings, PagingDeliversEachRowOnceAndTotalsTheWholeSet) {
  for (int n = 0; n < 7; ++n) add_token(n, 1000 + n);
  std::vector<TokenRow> all;
  // The offsets 0, 3 and 6 give pages of 3, 3 and 1 rows, while the total stays 7 on each.
  for (int64_t offset = 0; offset < 9; offset += 3) {
    int64_t total = -1;
    std::vector<TokenRow> page;
    ASSERT_EQ(VarnexEnumTokensLimited(ctx_, offset, 3, &total, &page, collect_token), 0);
    EXPECT_EQ(total, 7);
    EXPECT_LE(page.size(), 3u);
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), 7u);
  for (int n = 0; n < 7; ++n) EXPECT_EQ(all[static_cast<size_t>(n)].id, id_of(n));
}

// A walk page after page continues from where the last page ended; the
// pages are still exactly what their offsets give, across ties in atime and
// across a change by another connection between two pages.
TEST_P(Listings, PagesFollowTheOffsetAcrossTiesAndChanges) {
  // Sorted by atime, with ties in order of insertion, the rows stand as 7, 4, 1, 2, 3, 6, 5. The
  // boundary at offset 3 falls inside the ties at 5, so continuing by atime alone would skip or
  // repeat rows.
  const long long atimes[] = {5, 5, 5, 3, 9, 5, 1};
  for (int n = 1; n <= 7; ++n) add_token(n, atimes[n - 1]);
  int64_t total = 0;
  auto page = [&](int64_t offset, int64_t limit) {
    std::vector<TokenRow> rows;
    EXPECT_EQ(VarnexEnumTokensLimited(ctx_, offset, limit, &total, &rows, collect_token), 0);
    std::vector<std::string> ids;
    for (const auto &r : rows) ids.push_back(r.id);
    return ids;
  };
  // Ties go in the order the rows were written.
  EXPECT_THAT(page(0, 3), ElementsAre(id_of(7), id_of(4), id_of(1)));
  EXPECT_THAT(page(3, 3), ElementsAre(id_of(2), id_of(3), id_of(6)));
  EXPECT_EQ(total, 7);
  // The order becomes 8, 7, 4, 1, 2, 3, 6, 5, so offset 6 gives 6 and 5. Simply resuming after row
  // 6, the last one delivered, would give only 5.
  add_token(8, 0);  // sorts first: every later row moves back one place
  EXPECT_THAT(page(6, 3), ElementsAre(id_of(6), id_of(5)));
  EXPECT_EQ(total, 8);
  EXPECT_THAT(page(8, 3), IsEmpty());
  // A page that does not start where the last one ended takes its offset.
  EXPECT_THAT(page(1, 2), ElementsAre(id_of(7), id_of(4)));
  EXPECT_THAT(page(2, 2), ElementsAre(id_of(4), id_of(1)));
  EXPECT_THAT(page(4, 2), ElementsAre(id_of(2), id_of(3)));
}

// Whatever pages came before in the same context, a page is what a fresh
// context gives for its offset and limit (a negative offset is none, a
// negative limit no limit).
TEST_P(Listings, AnySequenceOfPagesMatchesFreshContexts) {
  // The atimes take just three values, 10 to 12, so many pages begin or end inside a tie.
  for (int n = 1; n <= 7; ++n) add_token(n, 10 + n % 3);
  auto page = [](VarnexContext *ctx, int64_t offset, int64_t limit) {
    std::vector<TokenRow> rows;
    EXPECT_EQ(VarnexEnumTokensLimited(ctx, offset, limit, nullptr, &rows, collect_token), 0);
    std::vector<std::string> ids;
    for (const auto &r : rows) ids.push_back(r.id);
    return ids;
  };
  // Several pairs are traps for a remembered position. A page at -5 with limit 3 really ends at 3,
  // while -5 + 3 = -2; a walker that stored -2 would take the next request for a continuation
  // instead of starting again from the first row.
  const std::vector<std::vector<std::pair<int64_t, int64_t>>> sequences = {
      {{-5, 3}, {-2, 3}},        {{-5, 3}, {3, 3}, {6, 3}},        {{-1, 2}, {1, 2}, {-1, 2}},
      {{INT64_MIN, 3}, {3, -1}}, {{0, 3}, {3, 3}, {6, 3}, {9, 3}}, {{0, -1}, {7, 2}, {-3, -5}},
      {{2, 2}, {4, 0}, {4, 2}},
  };
  for (const auto &sequence : sequences) {
    VarnexContext *walker = nullptr;
    ASSERT_EQ(VarnexInitialize(&walker), 0);
    // The trace grows with each page, so a failure names the whole sequence that led to it.
    std::string trace;
    for (const auto &[offset, limit] : sequence) {
      trace += " (" + std::to_string(offset) + ", " + std::to_string(limit) + ")";
      SCOPED_TRACE(trace);
      VarnexContext *fresh = nullptr;
      ASSERT_EQ(VarnexInitialize(&fresh), 0);
      EXPECT_EQ(page(walker, offset, limit), page(fresh, offset, limit));
      EXPECT_EQ(VarnexFinalize(fresh), 0);
    }
    EXPECT_EQ(VarnexFinalize(walker), 0);
  }
}

// The page's cost does not grow with its offset: the statement's virtual
// machine steps per page stay flat through a walk, and the whole set is
// counted once.
TEST_P(Listings, AWalkReadsEachRowOnce) {
  VARNEX_SQLITE_ONLY();
  exec(
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
      "INSERT INTO token SELECT randomblob(32), 1, 1000, i, 'ip', 'agent' FROM c");
  // The last argument 1 resets the counter on reading, so each call gives the steps since the one
  // before. The first page and the continuation use separate statements, and either may still be
  // unprepared.
  auto steps = [&] {
    int n = 0;
    for (Statement *st : {ctx_->stmt_token_get_all, ctx_->stmt_token_next})
      if (st != nullptr) n += sqlite3_stmt_status(sqlite_of(st), SQLITE_STMTSTATUS_VM_STEP, 1);
    return n;
  };
  std::vector<int> per_page;
  int64_t seen = 0;
  for (int64_t offset = 0; offset < 2000; offset += 100) {
    std::vector<TokenRow> rows;
    int64_t total = 0;
    ASSERT_EQ(VarnexEnumTokensLimited(ctx_, offset, 100, &total, &rows, collect_token), 0);
    EXPECT_EQ(total, 2000);
    seen += static_cast<int64_t>(rows.size());
    per_page.push_back(steps());
  }
  EXPECT_EQ(seen, 2000);
  // Here the counter is read without a reset: the count ran once for all twenty pages.
  EXPECT_EQ(sqlite3_stmt_status(sqlite_of(ctx_->stmt_token_count), SQLITE_STMTSTATUS_RUN, 0), 1);
  // The second page is the yardstick because it is the first that can continue from another. A
  // page that skipped its offset would step over 1900 rows by the end and far exceed twice that
  // cost.
  EXPECT_LT(per_page.back(), 2 * per_page[1]) << per_page[1] << " steps on page 2";
}

TEST_P(Listings, LimitZeroOffsetPastEndAndNoTotal) {
  add_token(1, 10);
  add_token(2, 20);
  std::vector<TokenRow> rows;
  int64_t total = -1;
  EXPECT_EQ(VarnexEnumTokensLimited(ctx_, 0, 0, &total, &rows, collect_token), 0);
  EXPECT_EQ(total, 2);
  total = -1;
  EXPECT_EQ(VarnexEnumTokensLimited(ctx_, 5, 10, &total, &rows, collect_token), 0);
  EXPECT_EQ(total, 2);
  EXPECT_THAT(rows, IsEmpty());
  // ctx_ has already prepared its count statement above, so only a new context can show that a
  // listing without a total leaves it null.
  VarnexContext *fresh = nullptr;
  ASSERT_EQ(VarnexInitialize(&fresh), 0);
  EXPECT_EQ(VarnexEnumTokens(fresh, &rows, collect_token), 0);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(fresh->stmt_token_count, nullptr);  // no count ran without a total
  EXPECT_EQ(VarnexFinalize(fresh), 0);
}

TEST_P(Listings, ArgumentFailuresAreSilent) {
  std::vector<Row> rows;
  int64_t total = 0;
  EXPECT_EQ(VarnexEnumTokens(nullptr, &rows, collect_token), -1);
  EXPECT_EQ(VarnexEnumTokens(ctx_, &rows, nullptr), -1);
  EXPECT_EQ(VarnexEnumTrustedTokens(ctx_, static_cast<uid_t>(-1), &rows, collect_entry), -1);
  EXPECT_EQ(VarnexEnumTrustedTokensLimited(nullptr, 1, 0, 1, &total, &rows, collect_entry), -1);
  EXPECT_EQ(VarnexEnumLockedTokens(ctx_, &rows, nullptr), -1);
  EXPECT_EQ(VarnexEnumLockedAccountsLimited(ctx_, 0, 1, &total, &rows, nullptr), -1);
  // One vector serves both kinds of callback, so the empty result matters: each call has to fail
  // before it delivers anything.
  EXPECT_THAT(rows, IsEmpty());
  EXPECT_THAT(vtest::logs(), IsEmpty());
}

TEST_P(Listings, TrustedTokensPerAccount) {
  for (int n = 0; n < 3; ++n) add_token(n, 10);
  exec("INSERT INTO trust VALUES (1000, " + nonce(0) + ", 30, 'a', 'x')");
  exec("INSERT INTO trust VALUES (1000, " + nonce(1) + ", 20, 'b', 'y')");
  exec("INSERT INTO trust VALUES (2000, " + nonce(2) + ", 10, 'c', 'z')");
  std::vector<Row> a, b, none;
  int64_t ta = -1, tb = -1, tn = -1;
  ASSERT_EQ(VarnexEnumTrustedTokensLimited(ctx_, 1000, 0, -1, &ta, &a, collect_entry), 0);
  ASSERT_EQ(VarnexEnumTrustedTokensLimited(ctx_, 2000, 0, -1, &tb, &b, collect_entry), 0);
  // An account without trusted tokens is a success with total 0, not a failure.
  ASSERT_EQ(VarnexEnumTrustedTokensLimited(ctx_, 3000, 0, -1, &tn, &none, collect_entry), 0);
  EXPECT_EQ(ta, 2);
  EXPECT_EQ(tb, 1);
  EXPECT_EQ(tn, 0);
  // Rows come by the time of trust, 20 before 30, though they were inserted the other way round,
  // and the key is the token's id.
  EXPECT_THAT(a, ElementsAre(Row{id_of(1), 20, "b", "y"}, Row{id_of(0), 30, "a", "x"}));
  EXPECT_THAT(b, ElementsAre(Row{id_of(2), 10, "c", "z"}));
  EXPECT_THAT(none, IsEmpty());
}

TEST_P(Listings, LockedTokensDropExpiredLocksBeforeCounting) {
  long long t = now();
  for (int n = 0; n < 3; ++n) add_token(n, 10);
  // A lock lasts 30 * 60 = 1800 seconds by default. This one is 1795 seconds old and still holds;
  // the next is 1805 seconds old and has expired.
  exec("INSERT INTO tjail VALUES (" + nonce(0) + ", " + std::to_string(t - 30LL * 60 + 5) +
       ", 'i', 'a')");
  exec("INSERT INTO tjail VALUES (" + nonce(1) + ", " + std::to_string(t - 30LL * 60 - 5) +
       ", 'i', 'a')");
  exec("INSERT INTO tjail VALUES (" + nonce(2) + ", " + std::to_string(t) + ", 'j', 'b')");
  std::vector<Row> rows;
  int64_t total = -1;
  ASSERT_EQ(VarnexEnumLockedTokensLimited(ctx_, 0, -1, &total, &rows, collect_entry), 0);
  EXPECT_EQ(total, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, id_of(0));
  EXPECT_EQ(rows[1].key, id_of(2));
  // The expired lock is gone from the table itself, not merely left out of the page, so listing
  // also writes to the database.
  EXPECT_EQ(scalar("SELECT count(1) FROM tjail"), 2);
}

TEST_P(Listings, LockedAccountsShowUnsignedUidsAndExpire) {
  long long t = now();
  exec("INSERT INTO ujail VALUES (0, " + std::to_string(t - 2) + ", '10.0.0.1', 'ssh')");
  // The uid is stored as a signed number and shown as a 32-bit unsigned one: 4294967296 - 2 =
  // 4294967294.
  exec("INSERT INTO ujail VALUES (-2, " + std::to_string(t - 1) + ", '', '')");
  exec("INSERT INTO ujail VALUES (7, " + std::to_string(t - 30LL * 60 - 1) + ", '', '')");
  std::vector<Row> rows;
  int64_t total = -1;
  ASSERT_EQ(VarnexEnumLockedAccountsLimited(ctx_, 0, -1, &total, &rows, collect_entry), 0);
  EXPECT_EQ(total, 2);
  EXPECT_THAT(rows,
              ElementsAre(Row{"0", t - 2, "10.0.0.1", "ssh"}, Row{"4294967294", t - 1, "", ""}));
  // A longer lock duration keeps what the default would have dropped.
  exec("INSERT INTO ujail VALUES (7, " + std::to_string(t - 30LL * 60 - 1) + ", '', '')");
  // The setting goes straight into the table while ctx_ is open, and the next listing follows it.
  // At 60 minutes the lock of 30 minutes and one second stays.
  exec("INSERT INTO config VALUES (3, 60)");
  rows.clear();
  ASSERT_EQ(VarnexEnumLockedAccounts(ctx_, &rows, collect_entry), 0);
  EXPECT_EQ(rows.size(), 3u);
}

TEST_P(Listings, AFailedStepCutsThePageShortAndFails) {
  for (int n = 0; n < 3; ++n) {
    add_token(n, 100 + n);
    exec("INSERT INTO ujail VALUES (" + std::to_string(n) + ", strftime('%s','now'), '', '')");
  }
  // The last argument is the number of steps allowed before the fault, so one row arrives here and
  // two in the account listing below. Rows already delivered stay with the caller, who learns only
  // from the -1 that the page is incomplete.
  fault_store::arm("stmt_token_get_all", SQLITE_IOERR, 1);
  std::vector<TokenRow> tokens;
  EXPECT_EQ(VarnexEnumTokens(ctx_, &tokens, collect_token), -1);
  EXPECT_EQ(tokens.size(), 1u);
  fault_store::arm("stmt_ujail_get_all", SQLITE_IOERR, 2);
  std::vector<Row> locked;
  EXPECT_EQ(VarnexEnumLockedAccounts(ctx_, &locked, collect_entry), -1);
  EXPECT_EQ(locked.size(), 2u);
}

// A callback that starts, on the same context, the call it is called from.
struct Nesting {
  VarnexContext *ctx;
  int outer_rows = 0;
  std::vector<int> inner_results;
};

TEST_P(Listings, ACallbackStartingItsOwnListingFailsAndTheOuterOneGoesOn) {
  for (int n = 0; n < 3; ++n) {
    add_token(n, 100 + n);
    exec("INSERT INTO ujail VALUES (" + std::to_string(n) + ", strftime('%s','now'), '', '')");
  }
  // Were the outer listing restarted by the nested call, it would see more
  // than three rows; nesting stops after a few, so that it cannot run on.
  Nesting accounts{ctx_, 0, {}};
  auto nest_accounts = [](void *data, const VarnexEntry *) {
    auto *n = static_cast<Nesting *>(data);
    if (++n->outer_rows > 6) return;
    // A context has one prepared statement per listing, and the outer call is still stepping
    // through it. Starting it again would lose the outer position, so the nested call is refused
    // and logged once for each row.
    n->inner_results.push_back(
        VarnexEnumLockedAccounts(n->ctx, nullptr, [](void *, const VarnexEntry *) {}));
  };
  EXPECT_EQ(VarnexEnumLockedAccounts(ctx_, &accounts, nest_accounts), 0);
  EXPECT_EQ(accounts.outer_rows, 3);
  EXPECT_THAT(accounts.inner_results, ElementsAre(-1, -1, -1));
  EXPECT_EQ(vtest::count_logs("stmt_ujail_get_all already running"), 3u);

  // The token listing runs on a statement of its own, so its guard against nesting is tested
  // separately.
  Nesting tokens{ctx_, 0, {}};
  auto nest_tokens = [](void *data, const VarnexTokenInfo *) {
    auto *n = static_cast<Nesting *>(data);
    if (++n->outer_rows > 6) return;
    n->inner_results.push_back(
        VarnexEnumTokens(n->ctx, nullptr, [](void *, const VarnexTokenInfo *) {}));
  };
  EXPECT_EQ(VarnexEnumTokens(ctx_, &tokens, nest_tokens), 0);
  EXPECT_EQ(tokens.outer_rows, 3);
  EXPECT_THAT(tokens.inner_results, ElementsAre(-1, -1, -1));

  // Other calls on the same context work from inside a callback.
  Nesting other{ctx_, 0, {}};
  auto unlock_each = [](void *data, const VarnexEntry *e) {
    auto *n = static_cast<Nesting *>(data);
    ++n->outer_rows;
    // The key is the uid in decimal, given with a length, so it is copied into a string before it
    // is parsed.
    auto uid = static_cast<uid_t>(std::stoul(std::string(e->key, e->key_len)));
    // This deletes the very row the outer listing has just delivered. That listing still has to
    // reach all three accounts.
    VarnexUntrustedUnlock(n->ctx, uid);
    n->inner_results.push_back(VarnexIsUntrustedLocked(n->ctx, uid));
  };
  EXPECT_EQ(VarnexEnumLockedAccounts(ctx_, &other, unlock_each), 0);
  EXPECT_EQ(other.outer_rows, 3);
  EXPECT_THAT(other.inner_results, ElementsAre(0, 0, 0));
  EXPECT_EQ(scalar("SELECT count(1) FROM ujail"), 0);
}

TEST_P(Listings, PrepareFailureIsLoggedUnderTheListingsUnit) {
  // The table is renamed before ctx_ has run any listing, so the statement is not yet prepared and
  // the failure comes from preparing it.
  exec_for_prepare(ctx_, "ALTER TABLE token RENAME TO token_gone");
  std::vector<TokenRow> rows;
  int64_t total = -1;
  // The token page is prepared before its count (which it may not need).
  EXPECT_EQ(VarnexEnumTokensLimited(ctx_, 0, -1, &total, &rows, collect_token), -1);
  EXPECT_EQ(vtest::count_logs("stmt_init(stmt_token_get_all) error"), 1u);
  EXPECT_THAT(vtest::log_texts().back(),
              MatchesRegex("key:[0-9]+: stmt_init\\(stmt_token_get_all\\) error"));
  vtest::clear_logs();
  // A failed prepare is not remembered: the second call tries again and logs the error anew after
  // the logs were cleared.
  EXPECT_EQ(VarnexEnumTokens(ctx_, &rows, collect_token), -1);
  EXPECT_THAT(vtest::log_texts().back(),
              MatchesRegex("key:[0-9]+: stmt_init\\(stmt_token_get_all\\) error"));
}

VARNEX_BOTH_BACKENDS(Listings);

}  // namespace
