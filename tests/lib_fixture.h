// The unit tests' fixture: a fresh root, a reset fake platform with the
// feature switch on, an open context, and a second connection to the same
// database file for writing rows with chosen times and reading what the
// library stored.
#pragma once

#include <sqlite3.h>

#include <string>

#include "context.h"
#include "fake_platform.h"
#include "peltovarnex.h"
#include "step_fault.h"
#include "test_support.h"

namespace vtest {

class LibTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fake::reset();
    fake::set_switch(true);
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
    clear_logs();
  }
  void TearDown() override {
    step_fault::disarm();
    expect_statements_reset();
    if (side_ != nullptr) sqlite3_close(side_);
    if (ctx_ != nullptr) EXPECT_EQ(VarnexFinalize(ctx_), 0);
    TempRoot::TearDown();
  }
  std::string db_path() const { return path(kDatabaseFile); }
  // The second connection, opened on first use.
  sqlite3 *side() {
    if (side_ == nullptr) {
      EXPECT_EQ(sqlite3_open(db_path().c_str(), &side_), SQLITE_OK);
      exec("PRAGMA foreign_keys = ON");
      sqlite3_busy_timeout(side_, 5000);
    }
    return side_;
  }
  void exec(const std::string &sql) {
    char *err = nullptr;
    int rc = sqlite3_exec(side(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The first column of the first row, as a 64-bit integer.
  long long scalar(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(side(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    long long v = -999;
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // The first column of the first row, as text.
  std::string text(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(side(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string v = "<none>";
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      auto p = sqlite3_column_blob(st, 0);
      v.assign(static_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return v;
  }
  // A statement left mid-way keeps its read snapshot open (and later reads
  // through it stale): every operation resets what it stepped.
  void expect_statements_reset() const {
    if (ctx_ == nullptr || ctx_->db == nullptr) return;
#define VARNEX_EXPECT_RESET(name) \
  if (ctx_->name != nullptr) EXPECT_FALSE(sqlite3_stmt_busy(ctx_->name)) << #name;
    VARNEX_STATEMENT_SLOTS(VARNEX_EXPECT_RESET)
#undef VARNEX_EXPECT_RESET
  }
  VarnexContext *ctx_ = nullptr;
  sqlite3 *side_ = nullptr;
};

// A context created with the feature switch off, so nothing has opened the
// database yet: for calls that must fail before they open it.
class UnopenedTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fake::reset();
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(VarnexFinalize(ctx_), 0);
    TempRoot::TearDown();
  }
  VarnexContext *ctx_ = nullptr;
};

}  // namespace vtest
