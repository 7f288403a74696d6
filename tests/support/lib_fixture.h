// SPDX-License-Identifier: MIT
// The unit tests' fixture: a fresh root, a reset fake platform with the
// feature switch on, the store's clock pinned, an open context, and a second
// connection to the same store for writing rows with chosen times and
// reading what the library stored. BackendTest runs a suite on both stores:
// the SQLite file, and a fresh database on the test server named by
// store.conf.
#pragma once

#include <sqlite3.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "context.h"
#include "fake_platform.h"
#include "fault_store.h"
#include "fault_vfs.h"
#include "peltovarnex.h"
#include "pg_support.h"
#include "store_conf.h"
#include "test_support.h"

namespace vtest {

// The test's SQL in the server's dialect: blob literals, the clock, drops.
inline std::string to_postgresql(const std::string &sql) {
  static const std::regex blob("x'([0-9a-fA-F]*)'");
  std::string out = std::regex_replace(sql, blob, "'\\x$1'::bytea");
  static const std::regex now("strftime\\('%s','now'\\)");
  out = std::regex_replace(out, now, "floor(extract(epoch FROM now()))::bigint");
  // A table the test drops takes the keys that name it along.
  static const std::regex drop("^DROP TABLE (\\w+)$");
  return std::regex_replace(out, drop, "DROP TABLE $1 CASCADE");
}

// The instant a test's clock starts at unless its fixture names one:
// VARNEX_TEST_NOW (unix seconds), else the wall clock's second.
inline long long default_instant() {
  const char *pinned = std::getenv("VARNEX_TEST_NOW");
  if (pinned != nullptr && *pinned != '\0') return std::atoll(pinned);
  return static_cast<long long>(::time(nullptr));
}

// An instant a suite's clock is pinned at; 0 stands for default_instant().
struct Instant {
  const char *name;
  long long unix_seconds;
  long long at() const { return unix_seconds != 0 ? unix_seconds : default_instant(); }
};
// The wall clock's second; a minute before 2^31 seconds, so that windows and
// locks reach across a 32-bit time's end; and past 2^32 seconds.
inline constexpr Instant kInstants[] = {
    {"now", 0}, {"y2038", 2147483647LL - 60}, {"y2106", 4294967296LL + 30}};
inline void PrintTo(const Instant &instant, std::ostream *os) { *os << instant.name; }

// The server's clock in the test database: now() gives the instant the test
// set. now() is replaced in the database's own pg_catalog (the server is the
// tests', and each test has a fresh database), so every statement sees it
// whatever search_path its session, a pooler or a function of the schema
// sets. Its body must be one expression without a FROM: the planner then
// puts the body in place of the call, where a call by the built-in's id
// would run the built-in; vtest.pinned() reads the table afresh each time.
inline constexpr char kPgPinnedClock[] =
    "CREATE SCHEMA vtest;"
    "CREATE TABLE vtest.clock(t bigint NOT NULL);"
    "INSERT INTO vtest.clock VALUES (0);"
    "CREATE FUNCTION vtest.pinned() RETURNS bigint LANGUAGE sql STABLE "
    "AS 'SELECT t FROM vtest.clock';"
    "CREATE OR REPLACE FUNCTION pg_catalog.now() RETURNS timestamptz LANGUAGE sql STABLE "
    "AS 'SELECT pg_catalog.to_timestamp(vtest.pinned())'";

class LibTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fake::reset();
    fake::set_switch(true);
    if (backend() == Backend::postgresql) {
      conninfo_ = pg_fresh_database();
      if (conninfo_.empty()) GTEST_SKIP() << "no test server";
      pg_side().exec(kPgPinnedClock);
      write_file(kStoreConfFile, "backend=\"postgresql\"\nconninfo=\"" + conninfo_ + "\"\n", 0600);
    }
    set_now(start_instant());
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
    clear_logs();
  }
  void TearDown() override {
    unpin_clock();
    fault_store::disarm();
    expect_statements_reset();
    if (side_ != nullptr) sqlite3_close(side_);
    pg_side_.reset();
    if (ctx_ != nullptr) {
      EXPECT_EQ(VarnexFinalize(ctx_), 0);
    }
    TempRoot::TearDown();
  }
  virtual Backend backend() const { return Backend::sqlite; }
  bool on_postgresql() const { return backend() == Backend::postgresql; }
  std::string db_path() const { return path(kDatabaseFile); }
  // The context's SQLite connection (null on the server).
  sqlite3 *db() const {
    return ctx_ != nullptr ? sqlite_connection(fault_store::backend_of(ctx_->store.get()))
                           : nullptr;
  }
  // The SQLite statement behind a slot's (null on the server).
  static sqlite3_stmt *sqlite_of(Statement *st) {
    return sqlite_statement(fault_store::backend_of(st));
  }
  // The second connection, opened on first use.
  sqlite3 *side() {
    if (side_ == nullptr) {
      EXPECT_EQ(sqlite3_open(db_path().c_str(), &side_), SQLITE_OK);
      exec("PRAGMA foreign_keys = ON");
      sqlite3_busy_timeout(side_, 5000);
    }
    return side_;
  }
  PgSide &pg_side() {
    if (!pg_side_) {
      pg_side_ = std::make_unique<PgSide>(conninfo_);
      // Texts stored as bytea read back as their characters in concatenations.
      pg_side_->exec("SET search_path = peltovarnex; SET bytea_output = 'escape'");
    }
    return *pg_side_;
  }
  void exec(const std::string &sql) {
    if (on_postgresql()) return pg_side().exec(to_postgresql(sql));
    char *err = nullptr;
    int rc = sqlite3_exec(side(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The store's clock (SQLite's through the test VFS, the server's through
  // the test database's now()) stands still at the instant the test set, so
  // rows written at exact ages keep them through the call under test.
  virtual long long start_instant() const { return default_instant(); }
  long long now() const { return now_; }
  void set_now(long long t) {
    now_ = t;
    pin_clock(t);
    if (on_postgresql()) pg_side().exec("UPDATE vtest.clock SET t = " + std::to_string(t));
  }
  // The first column of the first row, as a 64-bit integer.
  long long scalar(const std::string &sql) {
    if (on_postgresql()) return pg_side().scalar(to_postgresql(sql));
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(side(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    long long v = -999;
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  // The first column of the first row, as its bytes.
  std::string text(const std::string &sql) {
    if (on_postgresql()) return pg_side().bytes(to_postgresql(sql));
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
  // Another connection can take the write lock at once: nothing is left open.
  void expect_no_open_transaction() {
    if (on_postgresql()) {
      EXPECT_EQ(scalar("SELECT count(1) FROM pg_stat_activity WHERE application_name = "
                       "'peltovarnex' AND datname = current_database() AND "
                       "state LIKE 'idle in transaction%'"),
                0);
      return;
    }
    EXPECT_NE(sqlite3_get_autocommit(db()), 0);
    exec("BEGIN IMMEDIATE");
    exec("ROLLBACK");
  }
  // A pattern of the line the backend logs for a failed step (the line
  // number optional, as unit_logs() drops it): SQLite's with the given
  // text of its result code, or the server's with whatever error it gave.
  std::string step_error(const std::string &sqlite_text) const {
    if (on_postgresql()) return "store_pg(:[0-9]+)?: PQexecPrepared\\([0-9]+\\) error: ERROR: .+";
    return "store_sqlite(:[0-9]+)?: sqlite3_step error: " + sqlite_text;
  }
  // The line the backend logs for a statement it could not prepare.
  std::string prepare_error() const {
    if (on_postgresql()) return "store_pg:[0-9]+: PQprepare\\([0-9]+\\) error: .+";
    return "store_sqlite:[0-9]+: sqlite3_prepare_v2 error: .+";
  }
  // Changes the schema so that ctx's next prepare, not only a later step,
  // finds the change: in SQLite through ctx's own connection (another's
  // reaches a statement at its step), on the server through any.
  void exec_for_prepare(VarnexContext *ctx, const std::string &sql) {
    if (on_postgresql()) return exec(sql);
    sqlite3 *own = sqlite_connection(fault_store::backend_of(ctx->store.get()));
    ASSERT_EQ(sqlite3_exec(own, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // A statement left mid-way keeps its read snapshot open (and later reads
  // through it stale): every operation resets what it stepped.
  void expect_statements_reset() const {
    if (ctx_ == nullptr || ctx_->store == nullptr) return;
#define VARNEX_EXPECT_RESET(name)              \
  if (ctx_->name != nullptr) {                 \
    EXPECT_FALSE(ctx_->name->busy()) << #name; \
  }
    VARNEX_STATEMENT_SLOTS(VARNEX_EXPECT_RESET)
#undef VARNEX_EXPECT_RESET
  }
  VarnexContext *ctx_ = nullptr;
  sqlite3 *side_ = nullptr;
  long long now_ = 0;
  std::string conninfo_;
  std::unique_ptr<PgSide> pg_side_;
};

// A suite that runs on both stores: TEST_P, then VARNEX_BOTH_BACKENDS(Suite).
class BackendTest : public LibTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};
// For a test that reaches into the SQLite file itself.
#define VARNEX_SQLITE_ONLY() \
  if (on_postgresql()) GTEST_SKIP() << "reaches into the SQLite file"
// The backend as a test name's part.
inline std::string backend_name(Backend backend) {
  return backend == Backend::sqlite ? "sqlite" : "postgresql";
}
#define VARNEX_BOTH_BACKENDS(suite)                                                 \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                         \
                           ::testing::Values(Backend::sqlite, Backend::postgresql), \
                           [](const auto &test) { return vtest::backend_name(test.param); })
// Each lock kind on both backends at each pinned instant, named e.g.
// account_sqlite_y2038.
#define VARNEX_KINDS_BACKENDS_INSTANTS(prefix, suite, ...)                                        \
  INSTANTIATE_TEST_SUITE_P(                                                                       \
      prefix, suite,                                                                              \
      ::testing::Combine(::testing::Values(__VA_ARGS__),                                          \
                         ::testing::Values(Backend::sqlite, Backend::postgresql),                 \
                         ::testing::ValuesIn(vtest::kInstants)),                                  \
      [](const auto &test) {                                                                      \
        return std::string(std::get<0>(test.param).name) + "_" +                                  \
               vtest::backend_name(std::get<1>(test.param)) + "_" + std::get<2>(test.param).name; \
      })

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
