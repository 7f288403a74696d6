// SPDX-License-Identifier: MIT
// Context lifecycle, the database store and the statement helpers.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string_view>
#include <thread>
#include <vector>

#include "helper.h"
#include "lib_fixture.h"
#include "sqlite_shutdowns.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// Masking with 07777 keeps the permission, set-ID and sticky bits and drops the file type, so a
// regular file of mode 0600 compares equal to 0600. A failed stat marks the test failed with the
// path but does not stop it; the struct starts zeroed so that a value can still be returned.
mode_t mode_of(const std::string &p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Tests here start with ctx_ already open on a database. They act through ctx_ and check mostly
// through the helpers exec, scalar and text, while db() is the context's own connection. A test
// that finalizes ctx_ sets it to null or opens it again, since the old pointer is dead from then
// on.
class Frame : public vtest::LibTest {
 protected:
  // The slot's statement from one text, for driving the helpers directly.
  Statement *prep(Statement *VarnexContext::*slot, const char *sql) {
    // Both members of StmtSql get the same text, so it does not matter which of the two is used. A
    // slot that already holds a statement returns that one and ignores the text, so each test
    // picks slots it has not yet filled.
    return ctx_->store->prepare(slot_index(slot), StmtSql{sql, sql});
  }
};

TEST_F(Frame, SchemaIsStoredExactly) {
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(side(), "SELECT sql FROM sqlite_master ORDER BY rowid", -1, &st, nullptr),
      SQLITE_OK);
  std::vector<std::string> sql;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto p = sqlite3_column_text(st, 0);
    // SQLite lists the indexes it makes by itself for PRIMARY KEY and UNIQUE with a NULL sql
    // column; those rows are skipped.
    if (p != nullptr) sql.emplace_back(reinterpret_cast<const char *>(p));
  }
  sqlite3_finalize(st);
  // The texts are compared as SQLite stored them, so even a changed space in a CREATE statement
  // fails here, while the order of creation is free. The sqlite_sequence table is SQLite's own,
  // made because notice and dnotice use AUTOINCREMENT.
  EXPECT_THAT(
      sql,
      ::testing::UnorderedElementsAre(
          "CREATE TABLE config(key INT PRIMARY KEY ASC,value INT NOT NULL)",
          "CREATE TABLE sig(key BLOB NOT NULL,nonce BLOB NOT NULL,x NULL UNIQUE)",
          "CREATE TABLE token(nonce BLOB PRIMARY KEY ASC,ctime INT NOT NULL,uid INT NOT NULL,atime "
          "INT NOT NULL,ip TEXT NOT NULL,agent TEXT NOT NULL)",
          "CREATE TABLE trust(uid INT NOT NULL,nonce BLOB NOT NULL,time INT NOT NULL,ip TEXT NOT "
          "NULL,agent TEXT NOT NULL,FOREIGN KEY(nonce) REFERENCES token(nonce) ON DELETE CASCADE)",
          "CREATE UNIQUE INDEX ix_trust ON trust(uid ASC,nonce ASC)",
          "CREATE TABLE ufail(uid INT NOT NULL,time INT NOT NULL)",
          "CREATE INDEX ix_ufail ON ufail(uid ASC,time DESC)",
          "CREATE TABLE ujail(uid INT PRIMARY KEY ASC,time INT NOT NULL,ip TEXT NOT NULL,agent "
          "TEXT NOT NULL)",
          "CREATE TABLE tfail(nonce BLOB NOT NULL,time INT NOT NULL,FOREIGN KEY(nonce) REFERENCES "
          "token(nonce) ON DELETE CASCADE)",
          "CREATE INDEX ix_tfail ON tfail(nonce ASC,time DESC)",
          "CREATE TABLE tjail(nonce BLOB PRIMARY KEY ASC,time INT NOT NULL,ip TEXT NOT NULL,agent "
          "TEXT NOT NULL,FOREIGN KEY(nonce) REFERENCES token(nonce) ON DELETE CASCADE)",
          "CREATE INDEX ix_ufail_time ON ufail(time)", "CREATE INDEX ix_tfail_time ON tfail(time)",
          "CREATE INDEX ix_ujail_time ON ujail(time)", "CREATE INDEX ix_tjail_time ON tjail(time)",
          "CREATE INDEX ix_token_atime ON token(atime)", "CREATE INDEX ix_token_uid ON token(uid)",
          "CREATE INDEX ix_trust_nonce ON trust(nonce)",
          "CREATE TABLE notice(id INTEGER PRIMARY KEY AUTOINCREMENT,uid INT NOT NULL,attempts INT "
          "NOT NULL,"
          "window_min INT NOT NULL,lock_min INT NOT NULL,time INT NOT NULL,ip TEXT,tag INT NOT "
          "NULL DEFAULT (random()))",
          "CREATE TABLE sqlite_sequence(name,seq)",
          "CREATE TABLE history(time INT NOT NULL,uid INT,name TEXT NOT NULL,rhost TEXT NOT "
          "NULL,service TEXT NOT NULL,ruser TEXT NOT NULL,tty TEXT NOT NULL,host TEXT NOT NULL,"
          "outcome INT NOT NULL)",
          "CREATE INDEX ix_history_time ON history(time)",
          "CREATE INDEX ix_history_uid ON history(uid,time)",
          "CREATE INDEX ix_history_rhost ON history(rhost,time)",
          "CREATE TABLE ustreak(uid INT PRIMARY KEY ASC,locks INT NOT NULL,last INT NOT NULL,"
          "run INT NOT NULL,until INT NOT NULL)",
          "CREATE TABLE sfail(prefix TEXT NOT NULL,time INT NOT NULL)",
          "CREATE INDEX ix_sfail ON sfail(prefix ASC,time DESC)",
          "CREATE INDEX ix_sfail_time ON sfail(time)",
          "CREATE TABLE sjail(prefix TEXT PRIMARY KEY ASC,time INT NOT NULL,ip TEXT NOT NULL,"
          "agent TEXT NOT NULL)",
          "CREATE INDEX ix_sjail_time ON sjail(time)",
          "CREATE TABLE sstreak(prefix TEXT PRIMARY KEY ASC,locks INT NOT NULL,last INT NOT "
          "NULL,run INT NOT NULL,until INT NOT NULL)",
          "CREATE TABLE dnotice(id INTEGER PRIMARY KEY AUTOINCREMENT,event INT NOT NULL,uid INT "
          "NOT NULL,nonce BLOB NOT NULL,attempts INT NOT NULL,window_min INT NOT NULL,lock_min "
          "INT NOT NULL,time INT NOT NULL,ip TEXT,agent TEXT,tag INT NOT NULL DEFAULT "
          "(random()))"));
  // WAL mode is recorded in the database file itself, so it can be read back without asking the
  // context.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
}

TEST_F(Frame, CreatesOwnerOnlyDirectoryAndFile) {
  EXPECT_EQ(mode_of(path("/var/lib/peltovarnex")), 0700u);
  EXPECT_EQ(mode_of(db_path()), 0600u);
}

TEST_F(Frame, ReopenKeepsRowsAndExistingDirectoryMode) {
  exec("INSERT INTO config VALUES (1, 7)");
  // 0750 differs from the 0700 the library creates with, so an open that set its own mode again
  // would show. It also gives group and others no write bit, which would make the open refuse the
  // directory.
  ASSERT_EQ(chmod(path("/var/lib/peltovarnex").c_str(), 0750), 0);
  VarnexContext *second = nullptr;
  // The second context opens the same file while ctx_ is still live.
  ASSERT_EQ(VarnexInitialize(&second), 0);
  EXPECT_NE(second->store, nullptr);
  EXPECT_EQ(scalar("SELECT value FROM config WHERE key = 1"), 7);
  EXPECT_EQ(mode_of(path("/var/lib/peltovarnex")), 0750u);
  EXPECT_EQ(VarnexFinalize(second), 0);
  EXPECT_TRUE(vtest::logs().empty());
}

// The last context to close leaves the log as it is: no checkpoint, no
// removal (each would cost syncs per process), and nothing is lost.
TEST_F(Frame, ClosingTheLastConnectionLeavesTheLogInPlace) {
  // The write makes sure that the log exists and holds a commit that may not be in the main file
  // yet.
  ASSERT_EQ(VarnexConfigSet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 7), 0);
  struct stat before {};
  ASSERT_EQ(stat((db_path() + "-wal").c_str(), &before), 0);
  ASSERT_EQ(VarnexFinalize(ctx_), 0);
  ctx_ = nullptr;
  struct stat after {};
  // By default SQLite checkpoints and deletes the log when the last connection closes, and then
  // this stat would fail. An equal size also rules out a log that was cut or added to.
  ASSERT_EQ(stat((db_path() + "-wal").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(VarnexInitialize(&ctx_), 0);
  uint32_t value = 0;
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, &value), 0);
  // Without a stored row this setting reads 5, so 7 can only have come from the write made before
  // the close.
  EXPECT_EQ(value, 7u);
}

TEST_F(Frame, ForeignKeysCascadeAndRefuse) {
  // The token row comes first because the three rows after it refer to its nonce x'01'.
  exec("INSERT INTO token VALUES (x'01', 1, 5, 1, '', '')");
  exec("INSERT INTO trust VALUES (5, x'01', 1, '', '')");
  exec("INSERT INTO tfail VALUES (x'01', 1)");
  exec("INSERT INTO tjail VALUES (x'01', 1, '', '')");
  // The context is open already, and open_database then still answers 1.
  ASSERT_EQ(open_database(ctx_), 1);
  // SQLite switches foreign keys on per connection, so the delete has to go through the context's
  // own connection to show that the library did so.
  ASSERT_EQ(sqlite3_exec(db(), "DELETE FROM token", nullptr, nullptr, nullptr), SQLITE_OK);
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(scalar("SELECT (SELECT count(1) FROM trust) + (SELECT count(1) FROM tfail) + "
                   "(SELECT count(1) FROM tjail)"),
            0);
  // No token has the nonce x'02', so the reference has no parent and the insert is refused.
  EXPECT_EQ(sqlite3_exec(db(), "INSERT INTO trust VALUES (5, x'02', 1, '', '')", nullptr, nullptr,
                         nullptr),
            SQLITE_CONSTRAINT);
}

TEST_F(Frame, FinalizeLogsFailingSlotsAndStillFrees) {
  // A statement whose last step failed and was not reset makes finalize fail.
  for (auto id : {&VarnexContext::stmt_config_get, &VarnexContext::stmt_sig_del})
    ASSERT_NE(prep(id, "COMMIT"), nullptr);
  // COMMIT with no transaction open prepares well and fails only when stepped. The statements are
  // found by their text on the connection and stepped directly, with no reset after the failure,
  // because a reset would clear the error that sqlite3_finalize is to report.
  for (sqlite3_stmt *st = sqlite3_next_stmt(db(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(db(), st))
    if (std::string_view(sqlite3_sql(st)) == "COMMIT") {
      ASSERT_EQ(sqlite3_step(st), SQLITE_ERROR);
    }
  // The result is -1, yet the context is gone all the same, so the pointer must be dropped and not
  // finalized a second time.
  EXPECT_EQ(VarnexFinalize(ctx_), -1);
  ctx_ = nullptr;
  // One line for each failing slot, in rising order. The numbers in parentheses are slot numbers,
  // so moving the statement members about can change what is expected here.
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex("store_sqlite:[0-9]+: sqlite3_finalize\\(0\\) error: .+"),
                          MatchesRegex("store_sqlite:[0-9]+: sqlite3_finalize\\(42\\) error: .+")));
  ASSERT_EQ(VarnexInitialize(&ctx_), 0);  // SQLite still usable after the shutdown
}

TEST_F(Frame, NullArguments) {
  // A null argument is answered with -1 alone: the log stays empty.
  EXPECT_EQ(VarnexInitialize(nullptr), -1);
  EXPECT_EQ(VarnexFinalize(nullptr), -1);
  EXPECT_TRUE(vtest::logs().empty());
}

// A pointer that is not a live context (never one, or one whose magic was
// cleared as finalize does) is refused at every entry, silently, and
// nothing is touched through it.
TEST_F(Frame, APointerThatIsNoLiveContextIsRefused) {
  // The buffer has the size and alignment of a real context, so reading its magic stays in bounds
  // and finds 0.
  alignas(VarnexContext) unsigned char zeros[sizeof(VarnexContext)] = {};
  auto *foreign = reinterpret_cast<VarnexContext *>(zeros);
  // The magic is kept aside because ctx_ is a real context that the end of this test uses again.
  // Only this field changes, so a refusal can rest on nothing else.
  const uint32_t magic = ctx_->magic;
  ctx_->magic = 0;
  for (VarnexContext *bad : {foreign, ctx_}) {
    char token[86] = {};
    uint32_t value = 0;
    // Calls that do something answer -1, while the yes-or-no questions, token validity and the
    // lock, answer 0.
    EXPECT_EQ(VarnexCreateToken(bad, 1000, "ip", -1, "agent", -1, token, sizeof token), -1);
    EXPECT_EQ(VarnexIsValidToken(bad, token, sizeof token), 0);
    EXPECT_EQ(VarnexConfigGet(bad, VARNEX_CONFIG_ENABLE, &value), -1);
    EXPECT_EQ(VarnexIsUntrustedLocked(bad, 1000), 0);
    EXPECT_EQ(VarnexUntrustedFailed(bad, 1000, "ip", -1, "agent", -1), -1);
    EXPECT_EQ(VarnexStoreCheck(bad), -1);
    EXPECT_EQ(VarnexFinalize(bad), -1);
  }
  // This has to come before any further use of ctx_, which would be refused too while the magic is
  // 0.
  ctx_->magic = magic;
  EXPECT_TRUE(vtest::logs().empty());
  // The refused finalize left the context whole.
  EXPECT_EQ(open_database(ctx_), true);
  EXPECT_EQ(VarnexUntrustedFailed(ctx_, 1000, "ip", -1, "agent", -1), 0);
}

// Short waits first, growing to 100 ms, and 30 s in all for one lock.
TEST_F(Frame, BusyHandlerWaitsInGrowingStepsForThirtySeconds) {
  std::vector<int> steps;
  // The argument is the number of waits already made, which here equals the size of the vector.
  // The loop calls with 0, 1, 2 and so on, and the first answer of 0 means that no more waiting is
  // allowed.
  for (int ms; (ms = sqlite_busy_wait_ms(static_cast<int>(steps.size()))) > 0;) steps.push_back(ms);
  // The checks below reach four steps in and one back from the end, so a short or empty list has
  // to stop the test here.
  ASSERT_GT(steps.size(), 12u);
  EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), (std::vector<int>{1, 2, 5, 10}));
  // The last step is left out because it may be shorter than the one before it: the sum has to
  // come to exactly 30000.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end() - 1));
  EXPECT_EQ(*std::max_element(steps.begin(), steps.end()), 100);
  EXPECT_EQ(std::accumulate(steps.begin(), steps.end(), 0), 30000);
  // Past the end the answer stays 0; the waits do not begin anew.
  EXPECT_EQ(sqlite_busy_wait_ms(static_cast<int>(steps.size()) + 1), 0);
}

TEST_F(Frame, WriteWaitsForAnotherConnectionsLock) {
  // This takes the write lock at once, before any row is written, so the insert below is bound to
  // meet it.
  exec("BEGIN IMMEDIATE");
  std::atomic<bool> released{false};
  // The count is read before the thread starts, so a later change can only come from the write
  // below being turned away.
  const int refused = vtest::busy_locks();
  std::thread holder([&] {
    // Released once the write has met the lock.
    while (vtest::busy_locks() == refused) std::this_thread::yield();
    // The flag is set before the COMMIT. Set after it, the write could succeed first and the check
    // below would read false by mere timing.
    released = true;
    exec("COMMIT");
  });
  Statement *st = prep(&VarnexContext::stmt_config_set, "INSERT INTO config VALUES (2, 9)");
  ASSERT_NE(st, nullptr);
  // A result of 1 means that the statement waited out the lock; one that gave up on the first
  // refusal would have failed.
  EXPECT_EQ(stmt_done(st), 1);
  EXPECT_TRUE(released.load());
  st->reset();
  // The thread still uses the connection behind exec until it ends, so it is joined before the
  // table is read.
  holder.join();
  EXPECT_EQ(scalar("SELECT value FROM config WHERE key = 2"), 9);
}

TEST_F(Frame, StatementHelpers) {
  Statement *st = prep(&VarnexContext::stmt_token_count, "SELECT count(1) FROM token");
  ASSERT_NE(st, nullptr);
  // The text could not be prepared, so getting the same pointer back also shows that the store
  // does not look at it when the slot is filled.
  EXPECT_EQ(prep(&VarnexContext::stmt_token_count, "not even SQL"), st);  // a filled slot is kept
  EXPECT_EQ(stmt_row(st), 1);
  EXPECT_EQ(st->column_int64(0), 0);
  // The reset ends the read; a statement left on its row would keep its read transaction open.
  st->reset();

  st = prep(&VarnexContext::stmt_list_user, "SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
  ASSERT_NE(st, nullptr);
  // stmt_done steps on to the end and logs each row it did not expect: three rows give three
  // lines, and the result is still 1.
  EXPECT_EQ(stmt_done(st), 1);
  EXPECT_EQ(vtest::count_logs("stmt_done get SQLITE_ROW"), 3u);
  st->reset();

  vtest::clear_logs();
  st = prep(&VarnexContext::stmt_sig_exist, "SELECT 1 WHERE 0");
  ASSERT_NE(st, nullptr);
  // The query is valid but yields no row, which stmt_row reports as 0 together with a log line.
  EXPECT_EQ(stmt_row(st), 0);
  EXPECT_GE(vtest::count_logs("stmt_row get SQLITE_DONE"), 1u);
  EXPECT_THAT(vtest::log_texts()[0], MatchesRegex("helper:[0-9]+: stmt_row get SQLITE_DONE"));
  st->reset();

  vtest::clear_logs();
  EXPECT_EQ(prep(&VarnexContext::stmt_sig_get, "SELEC 1"), nullptr);
  // A failed prepare leaves the slot empty, so a later call with good text is not taken for one on
  // a filled slot.
  EXPECT_EQ(ctx_->store->prepared(slot_index(&VarnexContext::stmt_sig_get)), nullptr);
  EXPECT_THAT(
      vtest::log_texts(),
      ElementsAre(MatchesRegex("store_sqlite:[0-9]+: sqlite3_prepare_v2 error: SQL logic error")));

  vtest::clear_logs();
  st = prep(&VarnexContext::stmt_trust_add, "INSERT INTO trust VALUES (1, x'09', 1, '', '')");
  ASSERT_NE(st, nullptr);
  // No token has the nonce x'09', so the foreign key refuses the row. Error 19 is
  // SQLITE_CONSTRAINT, and the single line comes from the store: stmt_done adds none of its own.
  EXPECT_EQ(stmt_done(st), 0);
  EXPECT_THAT(
      vtest::log_texts(),
      ElementsAre(MatchesRegex("store_sqlite:[0-9]+: sqlite3_step error: 19 constraint failed")));
}

TEST_F(Frame, AHostConnectionOutlivesTheLibrarysContexts) {
  // The host program's own SQLite connection, with a statement mid-way.
  sqlite3 *host = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &host), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(host, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(host, "SELECT x FROM t ORDER BY x", -1, &st, nullptr), SQLITE_OK);
  // One step leaves the statement on the first of two rows, so it is in use while the library
  // closes.
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(VarnexFinalize(ctx_), 0);  // the last context of the process
  ctx_ = nullptr;
  // sqlite3_shutdown would release state that SQLite shares across the whole process, the host's
  // open connection included.
  EXPECT_EQ(vtest::sqlite_shutdowns(), 0);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Row 2 follows row 1, so the host's statement went on from where it stood.
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  EXPECT_EQ(sqlite3_finalize(st), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(host, "INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK);
  // sqlite3_close answers SQLITE_OK only once the connection's statements are finalized, hence the
  // order of these last calls.
  EXPECT_EQ(sqlite3_close(host), SQLITE_OK);
}

TEST_F(Frame, OpensWhileAnotherConnectionHoldsTheWriteLock) {
  // The transaction stays open across the whole life of the second context, so an open that needed
  // the write lock would have to wait and could fail.
  exec("BEGIN IMMEDIATE");
  exec("INSERT INTO config VALUES (1, 7)");
  VarnexContext *reader = nullptr;
  ASSERT_EQ(VarnexInitialize(&reader), 0);
  ASSERT_NE(reader->store, nullptr);
  uint32_t v = 0;
  EXPECT_EQ(VarnexConfigGet(reader, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, &v), 0);
  // In WAL mode a reader sees the last commit and is not blocked by a writer. The 7 is not
  // committed, so the setting reads as its default, 5.
  EXPECT_EQ(v, 5u);  // the uncommitted row is not seen
  EXPECT_EQ(VarnexFinalize(reader), 0);
  exec("COMMIT");
  EXPECT_TRUE(vtest::logs().empty());
}

// Page and free-page counts of the file, through the side connection.
struct Pages {
  // The free pages are part of the total, so free * 4 >= total means that at least a quarter of
  // the file is unused.
  long long total, free;
};

class Compaction : public vtest::LibTest {
 protected:
  Pages pages() { return {scalar("PRAGMA page_count"), scalar("PRAGMA freelist_count")}; }
  // Fills token with rows of about 1 KiB, then deletes share_pct percent of them.
  void fill_and_delete(int rows, int share_pct) {
    // The recursive query counts i from 1 to rows and stores it as uid. Each agent is 500 random
    // bytes in hex, 1000 characters, which with the 32-byte nonce makes about 1 KiB. Random
    // content keeps the rows distinct.
    exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         std::to_string(rows) +
         ") INSERT INTO token SELECT randomblob(32), 1, i, 1, '', hex(randomblob(500)) FROM c");
    // With 2000 rows and 60 percent, the uids whose remainder by 100 is 0 to 59 go: 1200 rows,
    // leaving 800. The deleted uids lie in runs, so whole pages empty out and join the free list.
    exec("DELETE FROM token WHERE uid % 100 < " + std::to_string(share_pct));
  }
  // A new context opens (and may compact) the file.
  void open_another() {
    VarnexContext *other = nullptr;
    ASSERT_EQ(VarnexInitialize(&other), 0);
    EXPECT_EQ(VarnexFinalize(other), 0);
  }
};

TEST_F(Compaction, AFileMostlyFreeIsCompactedOnOpenAndNothingStoredChanges) {
  fill_and_delete(2000, 60);
  long long rows = scalar("SELECT count(1) FROM token");
  // The digest joins nonce and agent, the two random columns, so a row that was lost or altered by
  // the compaction would change it.
  std::string digest =
      text("SELECT group_concat(hex(nonce) || agent, ',') FROM token ORDER BY uid");
  // This makes sure that the file really has a quarter or more of its pages free, the case in
  // which the open is expected to compact.
  ASSERT_GE(pages().free * 4, pages().total);
  open_another();
  // Rewriting the file leaves no free page behind, whereas merely reusing some would leave a rest.
  EXPECT_EQ(pages().free, 0);
  EXPECT_EQ(scalar("SELECT count(1) FROM token"), rows);
  EXPECT_EQ(text("SELECT group_concat(hex(nonce) || agent, ',') FROM token ORDER BY uid"), digest);
}

TEST_F(Compaction, AFewFreePagesAreLeftForLater) {
  fill_and_delete(2000, 10);
  Pages before = pages();
  // Free pages must exist but stay under a quarter of the file. With none at all, the unchanged
  // counts below would prove nothing.
  ASSERT_GT(before.free, 0);
  ASSERT_LT(before.free * 4, before.total);
  open_another();
  EXPECT_EQ(pages().free, before.free);
  EXPECT_EQ(pages().total, before.total);
}

// Seconds for n processes that each open a context at once and close it;
// fails the test unless every one opened.
double open_together(int n) {
  // The steady clock is not moved by changes to the system time. The span takes in the start and
  // end of the processes as well as the opening.
  auto start = std::chrono::steady_clock::now();
  int opened = vtest::run_together(n, [](int) {
    VarnexContext *ctx = nullptr;
    // A context without a store counts as a failure too, since Initialize also succeeds without
    // opening anything when the switch is off.
    if (VarnexInitialize(&ctx) != 0 || ctx->store == nullptr) return 1;
    return VarnexFinalize(ctx) == 0 ? 0 : 1;
  });
  EXPECT_EQ(opened, n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Compaction, OpeningCostsNoMoreOnALargeDatabase) {
  constexpr int kProcesses = 40;
  // Timed first, while the database is still nearly empty.
  double small = open_together(kProcesses);
  // About 30 MB of live rows.
  exec(
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 28000) "
      "INSERT INTO token SELECT randomblob(32), 1, i, 1, '', hex(randomblob(500)) FROM c");
  // The product is the file size in bytes, so the test cannot go on with a database too small to
  // tell the two cases apart.
  ASSERT_GE(scalar("PRAGMA page_count") * scalar("PRAGMA page_size"), 30'000'000);
  // The insert went through the log. Moving it into the file and cutting the log to nothing leaves
  // only what the opens below write for the size check to find. The 0 says that the checkpoint was
  // not blocked.
  EXPECT_EQ(scalar("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
  double large = open_together(kProcesses);
  // Opening wrote nothing: a rewrite of the file would have passed through
  // the write-ahead log.
  struct stat wal {};
  ASSERT_EQ(stat((db_path() + "-wal").c_str(), &wal), 0);
  EXPECT_LT(wal.st_size, 1'000'000);
  // Were each open to rewrite the file, the large case would cost many
  // times the small one (over 8 s here). The small case is given at least
  // 0.5 s and the bound is wide, so that the start-up of the processes and
  // a loaded machine (sanitizer builds, parallel tests) cannot make the ratio.
  EXPECT_LT(large, 8 * std::max(small, 0.5)) << "small " << small << " s, large " << large << " s";
}

// Contexts created while the switch is off.
class SwitchOff : public vtest::TempRoot {
 protected:
  // The fakes are reset to their starting state, in which the switch is off. No context is made
  // here, so each test creates and finalizes its own.
  void SetUp() override {
    TempRoot::SetUp();
    fake::reset();
  }
};

TEST_F(SwitchOff, LeavesNoDatabaseUntilFirstUse) {
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  // With the switch off, Initialize succeeds without a store, and not even the directory is made;
  // open_database does that on first use.
  EXPECT_EQ(ctx->store, nullptr);
  EXPECT_FALSE(exists("/var/lib/peltovarnex"));
  // Exactly one lock was taken to read the switch, and the next check shows that it was given
  // back.
  EXPECT_EQ(fake::state().lock_codes, std::vector<int>{0x805});
  EXPECT_EQ(fake::state().locks_held, 0);
  EXPECT_EQ(open_database(ctx), 1);
  EXPECT_TRUE(exists("/var/lib/peltovarnex/db.sqlite"));
  EXPECT_EQ(VarnexFinalize(ctx), 0);
}

TEST_F(SwitchOff, OpenKeepsTheProcessUmask) {
  // With a mask of 0 nothing is taken away from the modes asked for, so the 0600 found below must
  // come from the library itself.
  mode_t saved = umask(0);
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  EXPECT_EQ(open_database(ctx), 1);
  // umask returns the mask it replaces, so this one call both checks that it is still 0 and puts
  // the old one back.
  EXPECT_EQ(umask(saved), 0u);
  EXPECT_EQ(mode_of(path("/var/lib/peltovarnex/db.sqlite")), 0600u);
  // The log holds stored rows as well, so it needs the same mode. It is looked at while the
  // context is still open.
  EXPECT_EQ(mode_of(path("/var/lib/peltovarnex/db.sqlite-wal")), 0600u);
  EXPECT_EQ(VarnexFinalize(ctx), 0);
}

TEST_F(SwitchOff, ContextsOpenedInParallelThreadsLeaveTheUmask) {
  // The mask belongs to the whole process. If opening changed it for a while, one thread could
  // save another's temporary value and restore that last, leaving the wrong mask behind.
  mode_t saved = umask(022);
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      VarnexContext *ctx = nullptr;
      if (VarnexInitialize(&ctx) != 0) return;
      // open_database answers 1 on success, so eight good opens add up to 8; the counter is atomic
      // because the threads add to it at once.
      opened += open_database(ctx);
      VarnexFinalize(ctx);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(opened.load(), 8);
  EXPECT_EQ(umask(saved), 022u);
}

TEST_F(SwitchOff, ProcessesOpeningAFreshDatabaseTogetherAllOpen) {
  // With the switch on, VarnexInitialize opens the database itself, which is the step the
  // processes are to race on.
  fake::set_switch(true);
  // Several fresh databases: the race is lost only now and then.
  for (int round = 0; round < 5; ++round) {
    std::string root = root_ + "/round" + std::to_string(round);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // The root is set before the processes start, so that they inherit it and meet in the same
    // empty directory.
    setenv("VARNEX_ROOT", root.c_str(), 1);
    int opened = vtest::run_together(8, [](int) {
      VarnexContext *ctx = nullptr;
      if (VarnexInitialize(&ctx) != 0 || ctx->store == nullptr) return 1;
      return VarnexFinalize(ctx) == 0 ? 0 : 1;
    });
    EXPECT_EQ(opened, 8) << "round " << round;
  }
  // Back to the root of the fixture, so that nothing after this looks in the last round's
  // directory.
  setenv("VARNEX_ROOT", root_.c_str(), 1);
}

TEST_F(SwitchOff, FinalizeOfNeverOpenedContext) {
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  EXPECT_EQ(VarnexFinalize(ctx), 0);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_F(SwitchOff, FailedOpenLeavesOutAndRetriesLater) {
  write_file("/var/lib/peltovarnex", "not a directory");
  fake::set_switch(true);
  // The value is only compared and never followed. Starting from null would not tell an untouched
  // pointer from one that was cleared on failure.
  auto *sentinel = reinterpret_cast<VarnexContext *>(0x1);
  VarnexContext *ctx = sentinel;
  EXPECT_EQ(VarnexInitialize(&ctx), -1);
  EXPECT_EQ(ctx, sentinel);
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex("store_sqlite:[0-9]+: mkdir error: Not a directory")));
  // With the switch off Initialize opens nothing and so succeeds, although the obstacle is still
  // there; the failure moves to open_database, which answers 0.
  fake::set_switch(false);
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  EXPECT_EQ(open_database(ctx), 0);
  EXPECT_EQ(ctx->store, nullptr);
  ASSERT_EQ(unlink(path("/var/lib/peltovarnex").c_str()), 0);
  // The same context succeeds once the obstacle is gone, so a failed open is not remembered.
  EXPECT_EQ(open_database(ctx), 1);
  EXPECT_EQ(VarnexFinalize(ctx), 0);
}

// The directory and the file are ours: root would otherwise make the
// database wherever a link in their place points.
TEST_F(SwitchOff, RefusesALinkInPlaceOfTheDatabaseDirectoryOrFile) {
  // A reason that begins with a slash is a path below the test's root, so root_ is put before it
  // when the messages are compared; the other speaks of the file as "it".
  const struct {
    const char *link, *target, *why;
  } cases[] = {
      {"/var/lib/peltovarnex", "/elsewhere", "/var/lib/peltovarnex is a symbolic link"},
      {"/var/lib/peltovarnex/db.sqlite", "/elsewhere/db.sqlite", "it is a symbolic link"},
  };
  // Both messages name the database file, even where the directory is the link.
  const std::string file = path("/var/lib/peltovarnex/db.sqlite");
  // This makes the target directory with one known file, so that anything else found there later
  // was made through the link.
  write_file("/elsewhere/.keep", "");
  // The parents are real directories that only the owner can write, which leaves the link as the
  // one reason to refuse.
  ASSERT_EQ(mkdir(path("/var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("/var/lib").c_str(), 0755), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.link);
    // remove_all deletes a link itself and not what it points to, so .keep outlives the clean-up
    // between cases.
    std::filesystem::remove_all(path("/var/lib/peltovarnex"));
    // The file's link needs a real directory to lie in; in the other case the directory's own name
    // is the link.
    if (std::string(c.link) != "/var/lib/peltovarnex") {
      ASSERT_EQ(mkdir(path("/var/lib/peltovarnex").c_str(), 0700), 0);
    }
    // In the second case the target file does not exist, so an open that followed the link would
    // create it.
    ASSERT_EQ(symlink(path(c.target).c_str(), path(c.link).c_str()), 0);
    vtest::clear_logs();
    VarnexContext *ctx = nullptr;
    ASSERT_EQ(VarnexInitialize(&ctx), 0);
    EXPECT_EQ(open_database(ctx), 0);
    EXPECT_THAT(vtest::log_texts(),
                ElementsAre(MatchesRegex("state:[0-9]+: refusing " + file + ": " +
                                         (c.why[0] == '/' ? root_ + c.why : c.why)),
                            MatchesRegex("context:[0-9]+: open_database failed: " + file +
                                         ": Operation not permitted")));
    EXPECT_EQ(VarnexFinalize(ctx), 0);
    std::vector<std::string> made;
    for (const auto &entry : std::filesystem::directory_iterator(path("/elsewhere")))
      made.push_back(entry.path().filename());
    EXPECT_THAT(made, ElementsAre(".keep"));
  }
}

// Whoever owns or may write the database directory, or one above it, could
// swap the database: nothing is opened there.
TEST_F(SwitchOff, RefusesADatabaseOthersCouldSwap) {
  // Only root may hand a file to another user, which two of the cases need.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string dir = path("/var/lib/peltovarnex"), file = dir + "/db.sqlite";
  // This creates /var/lib, whose mode is set at the start of each round.
  write_file("/var/lib/.keep", "");
  // Each case pairs one change with the reason the log has to give. For example, mode 0770 has the
  // group's write bit 0020 set and is refused.
  const struct {
    const char *name;
    std::function<void()> spoil;
    std::string why;
  } cases[] = {
      {"directory a user owns", [&] { ASSERT_EQ(chown(dir.c_str(), 5001, 5001), 0); },
       dir + " is owned by uid 5001, neither root nor the effective user"},
      {"directory the group may write", [&] { ASSERT_EQ(chmod(dir.c_str(), 0770), 0); },
       dir + " is writable by group or others"},
      {"parent anyone may write", [&] { ASSERT_EQ(chmod(path("/var/lib").c_str(), 0777), 0); },
       path("/var/lib") + " is writable by group or others"},
      {"file a user owns", [&] { ASSERT_EQ(chown(file.c_str(), 5001, 5001), 0); },
       "it is owned by uid 5001, neither root nor the effective user"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and the parent's mode set back to 0755 undo the change of the round before,
    // so that no round inherits its reason.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(chmod(path("/var/lib").c_str(), 0755), 0);
    VarnexContext *ctx = nullptr;
    ASSERT_EQ(VarnexInitialize(&ctx), 0);
    ASSERT_EQ(open_database(ctx), 1);  // made by the library: root's, 0700
    ASSERT_EQ(VarnexFinalize(ctx), 0);
    // The change comes only after the same place was opened successfully, so it alone explains the
    // refusal that follows.
    c.spoil();
    vtest::clear_logs();
    ASSERT_EQ(VarnexInitialize(&ctx), 0);
    EXPECT_EQ(open_database(ctx), 0);
    EXPECT_EQ(ctx->store, nullptr);
    EXPECT_EQ(vtest::count_logs("refusing " + file + ": " + c.why), 1u)
        << ::testing::PrintToString(vtest::log_texts());
    EXPECT_EQ(VarnexFinalize(ctx), 0);
  }
}

// The log names the failed system call's own error: an empty database
// directory on a read-only file system is no missing file.
TEST_F(SwitchOff, AFailedOpenNamesItsCause) {
  const std::string dir = path("/var/lib/peltovarnex");
  std::filesystem::create_directories(dir);
  // The child's log lives in its own memory after the fork, so its text comes back through this
  // pipe.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The read-only mount is made in a child so that the test process and the tests after it keep a
  // writable directory.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 125 is kept apart from the other exit codes so that the parent can tell a mount that could
    // not be made from a wrong result. _exit leaves without running the parent's clean-up a second
    // time.
    if (!vtest::read_only_in_child(dir)) _exit(125);
    vtest::clear_logs();
    VarnexContext *ctx = nullptr;
    // An open that succeeds is the failure here, and it ends the child with 1.
    if (VarnexInitialize(&ctx) != 0 || open_database(ctx) != 0) _exit(1);
    std::string text;
    for (const auto &line : vtest::log_texts()) text += line + "\n";
    _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // The parent's copy of the write end has to go first; otherwise read would wait for ever if the
  // child ended without writing.
  close(out[1]);
  char buf[4096];
  const ssize_t n = read(out[0], buf, sizeof buf);
  close(out[0]);
  int status = -1;
  // The child is collected after the read. A status of 0 means that it ended by itself with code 0
  // and not by a signal.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_NE(WEXITSTATUS(status), 125) << "no mount namespace (run as root)";
  ASSERT_EQ(status, 0);
  EXPECT_THAT(
      std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
      MatchesRegex("store_sqlite:[0-9]+: open_database failed: unable to open database file, "
                   "Read-only file system\n"));
}

TEST_F(SwitchOff, MkdirFailureIsLogged) {
  // Here the parent is the file, so the directory's path cannot even be reached.
  write_file("/var/lib", "a file where a directory belongs");
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  EXPECT_EQ(open_database(ctx), 0);
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex("store_sqlite:[0-9]+: mkdir error: Not a directory")));
  EXPECT_EQ(VarnexFinalize(ctx), 0);
}

TEST_F(SwitchOff, IsEnabledOnlyForYes) {
  // Only the exact text counts: capitals or a trailing space make it off. A null value stands for
  // a missing key, which is off as well.
  const struct {
    const char *value;
    int expected;
  } cases[] = {{"yes", 1}, {"no", 0}, {"YES", 0}, {"yes ", 0}, {"", 0}, {nullptr, 0}};
  for (const auto &c : cases) {
    fake::reset();
    if (c.value != nullptr) fake::state().files["/etc/peltoinfo.conf"]["varnex"] = c.value;
    EXPECT_EQ(VarnexIsEnabled(), c.expected) << (c.value ? c.value : "(no key)");
    // The lock is given back whatever the answer was.
    EXPECT_EQ(fake::state().locks_held, 0);
  }
}

TEST_F(SwitchOff, IsEnabledLockFailure) {
  // The setting says yes, so the answer 0 can only come from the failed lock.
  fake::set_switch(true);
  fake::state().lock_fails = true;
  fake::state().lock_error = 0x42;
  EXPECT_EQ(VarnexIsEnabled(), 0);
  // The error is printed with four hex digits, so 0x42 appears as 0x0042.
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex(
                  "config:[0-9]+: PLIBCFileLock\\(\\) failed, peltoerr=\\[0x0042\\]")));
}

}  // namespace

// A long-lived context (the daemon's) whose file is deleted or replaced
// under it writes the next failure into the file that is there now, and
// says why it reopened; before, it wrote on into the unlinked file.
TEST_F(Frame, ALongLivedContextFollowsItsFileWhenDeletedOrReplaced) {
  const std::string file = db_path();
  // Both rounds use the same context, so the second also shows that a store which has reopened
  // once can do it again. The words are matched against the log as well.
  for (const std::string how : {"deleted", "replaced"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(VarnexUntrustedFailed(ctx_, 5001, "192.0.2.1", -1, "a", -1), 0);
    // The log and its shared-memory file go with the database, so that no old log lies beside the
    // new file.
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((file + suffix).c_str());
    if (how == "replaced") {
      sqlite3 *fresh = nullptr;
      // The new file is built under another name and then renamed over the path, as a complete
      // database. It holds only a foreign table, so the library has to add its own before it can
      // write.
      ASSERT_EQ(sqlite3_open((file + ".new").c_str(), &fresh), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(fresh, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(fresh);
      ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
    }
    ASSERT_EQ(VarnexUntrustedFailed(ctx_, 5001, "192.0.2.1", -1, "a", -1), 0);
    sqlite3 *now = nullptr;
    // A new connection by path sees the file that is there now, whatever the context still holds
    // open. Had the failure gone elsewhere, ufail would be missing and the prepare would fail.
    ASSERT_EQ(sqlite3_open(file.c_str(), &now), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(now, "SELECT count(1) FROM ufail", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Only the failure after the change is counted; the earlier one stayed in the unlinked file.
    EXPECT_EQ(sqlite3_column_int64(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(now);
    EXPECT_THAT(
        vtest::log_texts(),
        ::testing::Contains(::testing::HasSubstr("store reopened: the database file was " + how)));
  }
}
