// The SQLite backend of the store: the host's own database file, through one
// connection and a prepared statement per slot.
#include <sqlite3.h>

#include <new>
#include <vector>

#include "helper.h"
#include "store.h"

namespace {
// The statement helpers' messages have always been the helper unit's, and
// the connection's end has been the context's.
constexpr char kLogUnit[] = "helper";
constexpr char kCloseUnit[] = "context";

// Borrows its sqlite3_stmt: there is no destructor to finalize it, so the store must finalize the
// handle before dropping the wrapper.
class SqliteStatement final : public Statement {
 public:
  explicit SqliteStatement(sqlite3_stmt *stmt) : stmt_(stmt) {}
  sqlite3_stmt *handle() const { return stmt_; }

  bool bind_int64(int index, int64_t value) override {
    return bound(sqlite3_bind_int64(stmt_, index, value));
  }
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, and a reset does not clear
  // bindings, so the caller's buffer must outlive every step until the parameter is bound again.
  bool bind_blob(int index, const void *data, size_t len) override {
    return bound(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(len), SQLITE_STATIC));
  }
  bool bind_text(int index, const char *text, int len) override {
    return bound(sqlite3_bind_text(stmt_, index, text, len, SQLITE_STATIC));
  }
  Step step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::row;
    if (rc == SQLITE_DONE) return Step::done;
    // The code is saved for error_text() before the reset, which ends the failed run; after a row
    // or done the reset is left to the caller.
    last_ = rc;
    VLOG("sqlite3_step error: %d %s", rc, sqlite3_errstr(rc));
    sqlite3_reset(stmt_);
    return Step::error;
  }
  int64_t column_int64(int col) override { return sqlite3_column_int64(stmt_, col); }
  const void *column_blob(int col, size_t *len) override {
    // Null comes back for SQL NULL and for an empty blob alike; column_is_null() tells them apart.
    // The pointer holds only until the next step or reset.
    const void *blob = sqlite3_column_blob(stmt_, col);
    *len = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    return blob;
  }
  // The text is read before its length, as SQLite requires.
  const char *column_text(int col, size_t *len) override {
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    *len = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    return text;
  }
  bool column_is_integer(int col) override {
    return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
  }
  bool column_is_null(int col) override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  void reset() override { sqlite3_reset(stmt_); }
  bool busy() override { return sqlite3_stmt_busy(stmt_) != 0; }
  const char *error_text() override { return sqlite3_errstr(last_); }

 private:
  bool bound(int rc) {
    if (rc == SQLITE_OK) return true;
    last_ = rc;
    return false;
  }
  sqlite3_stmt *stmt_;
  int last_ = SQLITE_OK;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3 *db, size_t slots) : db_(db), slots_(slots) {}
  ~SqliteStore() override { close(); }

  Backend backend() const override { return Backend::sqlite; }

  // The SQL counts only until its slot is filled; later calls return the cached statement whatever
  // they pass. A failed prepare leaves the slot empty, so the next call tries again.
  Statement *prepare(size_t slot, const StmtSql &sql) override {
    if (slot >= slots_.size() || db_ == nullptr) return nullptr;
    if (slots_[slot]) return slots_[slot].get();
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.sqlite, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
      return nullptr;
    }
    slots_[slot].reset(new (std::nothrow) SqliteStatement(stmt));
    // Without a wrapper nothing else holds the new statement, so it is finalized here and the
    // caller gets null.
    if (!slots_[slot]) sqlite3_finalize(stmt);
    return slots_[slot].get();
  }

  Statement *prepared(size_t slot) override {
    return slot < slots_.size() ? slots_[slot].get() : nullptr;
  }

  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not at a
  // later write.
  bool begin() override { return run(begin_, "BEGIN IMMEDIATE"); }
  bool begin(WriterKind) override { return begin(); }
  bool commit() override { return run(commit_, "COMMIT"); }
  void rollback() override {
    // Autocommit is off only inside a transaction, and SQLite may already have rolled back by
    // itself after an error.
    if (db_ != nullptr && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Statements go first, because sqlite3_close refuses with SQLITE_BUSY while one remains. A
  // repeated call, such as the destructor's, finds db_ null and returns true.
  bool close() override {
    if (db_ == nullptr) return true;
    bool ok = true;
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    begin_ = commit_ = nullptr;
    unsigned number = 0;
    for (auto &slot : slots_) {
      if (slot) {
        int rc = sqlite3_finalize(slot->handle());
        if (rc != SQLITE_OK) {
          log_line(kCloseUnit, __LINE__, "sqlite3_finalize(%u) error: %s", number,
                   sqlite3_errstr(rc));
          ok = false;
        }
        slot.reset();
      }
      // Empty slots count too, so the logged number is the slot index: with only slots 0 and 2
      // filled, the second one is logged as 2.
      ++number;
    }
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      log_line(kCloseUnit, __LINE__, "sqlite3_close error: %s", sqlite3_errstr(rc));
      ok = false;
    }
    db_ = nullptr;
    return ok;
  }

  // 0 stands for a closed store or a failed query.
  unsigned data_version() override {
    unsigned version = 0;
    if (db_ == nullptr ||
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
      return 0;
    return version;
  }
  bool check() override { return exec("SELECT count(1) FROM config"); }
  sqlite3 *connection() const { return db_; }

 private:
  // Runs a transaction statement, prepared on first use, as any step runs.
  bool run(sqlite3_stmt *&stmt, const char *sql) {
    if (db_ == nullptr) return false;
    if (stmt == nullptr) {
      int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
      if (rc != SQLITE_OK) {
        VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
        return false;
      }
    }
    int rc = sqlite3_step(stmt);
    // Resetting at once lets the cached statement run again, even after a busy COMMIT; rc already
    // holds the result.
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return true;
    VLOG("sqlite3_step error: %d %s", rc, sqlite3_errstr(rc));
    return false;
  }
  bool exec(const char *sql) {
    char *err = nullptr;
    if (db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    VLOG("sqlite3_exec(%s) error: %s", sql, err != nullptr ? err : "");
    // The message is allocated by sqlite3_exec and must be freed here; null is accepted.
    sqlite3_free(err);
    return false;
  }

  sqlite3 *db_;
  sqlite3_stmt *begin_ = nullptr;
  sqlite3_stmt *commit_ = nullptr;
  std::vector<std::unique_ptr<SqliteStatement>> slots_;
};
}  // namespace

// Takes over db in either case: the store closes it later, or it is closed here when allocation
// fails.
std::unique_ptr<Store> sqlite_store(sqlite3 *db, size_t slots) {
  try {
    return std::make_unique<SqliteStore>(db, slots);
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    sqlite3_close(db);
    return nullptr;
  }
}

// Null for a null store, another backend or a store already closed.
sqlite3 *sqlite_connection(Store *store) {
  auto *sqlite = dynamic_cast<SqliteStore *>(store);
  return sqlite != nullptr ? sqlite->connection() : nullptr;
}

// The handle stays the store's to finalize.
sqlite3_stmt *sqlite_statement(Statement *st) {
  auto *sqlite = dynamic_cast<SqliteStatement *>(st);
  return sqlite != nullptr ? sqlite->handle() : nullptr;
}
