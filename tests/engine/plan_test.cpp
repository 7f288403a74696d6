// SPDX-License-Identifier: MIT
// The statements that range over time use the time indexes, so that their
// cost does not grow with the rows of other subjects; a database made
// without those indexes gets them on its next open.
#include <gmock/gmock.h>

#include <string>

#include "lib_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uid_t kAlice = 1000;

void ignore_token(void *, const VarnexTokenInfo *) {}
void ignore_entry(void *, const VarnexEntry *) {}

class QueryPlans : public vtest::LibTest {
 protected:
  // Prepares every statement under test through the calls that use them.
  void run_calls() {
    // All zero bytes: a token of nonce zeroblob(32) (lockout checks no tag).
    const std::string token(86, 'A');
    exec("INSERT INTO token VALUES (zeroblob(32), 1, 1000, 1, '', '')");
    EXPECT_EQ(VarnexUntrustedFailed(ctx_, kAlice, "ip", -1, "agent", -1), 0);
    EXPECT_EQ(VarnexTrustedFailed(ctx_, token.data(), token.size(), "ip", -1, "agent", -1), 0);
    EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kAlice), 0);
    EXPECT_EQ(VarnexIsTrustedLocked(ctx_, token.data(), token.size()), 0);
    int64_t total = 0;
    EXPECT_EQ(VarnexEnumTokensLimited(ctx_, 0, 10, &total, nullptr, ignore_token), 0);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(VarnexEnumTokensLimited(ctx_, 1, 10, &total, nullptr, ignore_token),
              0);  // the next page
    EXPECT_EQ(VarnexEnumLockedAccountsLimited(ctx_, 0, 10, &total, nullptr, ignore_entry), 0);
    EXPECT_EQ(VarnexEnumLockedTokensLimited(ctx_, 0, 10, &total, nullptr, ignore_entry), 0);
  }

  // Every line of the statement's query plan, joined.
  std::string plan_of(Statement *slot) {
    sqlite3_stmt *stmt = sqlite_of(slot);
    EXPECT_NE(stmt, nullptr);
    if (stmt == nullptr) return "";
    return plan_of(sqlite3_sql(stmt));
  }
  std::string plan_of(const std::string &statement) {
    std::string sql = "EXPLAIN QUERY PLAN " + statement;
    sqlite3_stmt *plan = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db(), sql.c_str(), -1, &plan, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (plan != nullptr && sqlite3_step(plan) == SQLITE_ROW)
      out += reinterpret_cast<const char *>(sqlite3_column_text(plan, 3)) + std::string("\n");
    sqlite3_finalize(plan);
    return out;
  }
};

TEST_F(QueryPlans, ShrinkCleanAndPageStatementsUseTheTimeIndexes) {
  run_calls();
  const struct {
    Statement *VarnexContext::*slot;
    const char *index;
  } cases[] = {
      {&VarnexContext::stmt_ufail_shrink, "ix_ufail_time"},
      {&VarnexContext::stmt_tfail_shrink, "ix_tfail_time"},
      {&VarnexContext::stmt_ujail_clean, "ix_ujail_time"},
      {&VarnexContext::stmt_tjail_clean, "ix_tjail_time"},
      {&VarnexContext::stmt_token_get_all, "ix_token_atime"},
      {&VarnexContext::stmt_token_next, "ix_token_atime"},
      {&VarnexContext::stmt_ujail_get_all, "ix_ujail_time"},
      {&VarnexContext::stmt_tjail_get_all, "ix_tjail_time"},
  };
  for (const auto &c : cases) {
    std::string plan = plan_of(ctx_->*c.slot);
    SCOPED_TRACE(plan);
    EXPECT_THAT(plan, HasSubstr(std::string("INDEX ") + c.index));
    EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE")));
  }
}

// The sweep removes a vanished account's tokens by uid, and the foreign key
// their trust rows by nonce: neither may scan its whole table per account.
TEST_F(QueryPlans, TheSweepFindsTokensByUidAndTrustRowsByNonce) {
  exec("INSERT INTO token VALUES (zeroblob(32), 1, 4242, 1, '', '')");  // no such account
  ASSERT_EQ(VarnexStripUsers(ctx_), 0);
  ASSERT_EQ(scalar("SELECT count(1) FROM token"), 0);
  std::string plan = plan_of(ctx_->stmt_token_del_user);
  EXPECT_THAT(plan, HasSubstr("INDEX ix_token_uid")) << plan;
  // The account locks and streaks by their keys.
  EXPECT_THAT(plan_of(ctx_->stmt_ujail_del_users), HasSubstr("INDEX sqlite_autoindex_ujail_1"));
  EXPECT_THAT(plan_of(ctx_->stmt_ustreak_del_users), HasSubstr("INDEX sqlite_autoindex_ustreak_1"));
  // What the cascade of each removed token runs.
  EXPECT_THAT(plan_of("DELETE FROM trust WHERE nonce = x'00'"), HasSubstr("INDEX ix_trust_nonce"));
}

TEST_F(QueryPlans, ADatabaseWithoutTheTimeOrSweepIndexesGetsThemOnItsNextOpen) {
  const char *indexes[] = {"ix_ufail_time",  "ix_tfail_time", "ix_ujail_time", "ix_tjail_time",
                           "ix_token_atime", "ix_token_uid",  "ix_trust_nonce"};
  for (const char *name : indexes) exec(std::string("DROP INDEX ") + name);
  ASSERT_EQ(VarnexFinalize(ctx_), 0);
  ctx_ = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx_), 0);
  for (const char *name : indexes)
    EXPECT_EQ(scalar(std::string("SELECT count(1) FROM sqlite_master WHERE type = 'index' AND "
                                 "name = '") +
                     name + "'"),
              1)
        << name;
}

}  // namespace
