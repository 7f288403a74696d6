/*
 * Runs SQLite statements for the rest of the program and turns SQLite's result codes into a logged
 * message plus 1 or 0. A statement is compiled once into its slot in the context and reused from
 * there; a caller then binds its values, steps it and resets it before the next use. Transaction
 * builds on the same calls and rolls back on destruction unless its commit succeeded.
 */
#include "helper.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common.h"

namespace {
constexpr char kLogUnit[] = "helper";
// stmt_row is only used on statements that always yield a row; this bound
// only keeps a statement that yields none from repeating forever.
constexpr int kRowRetries = 3;
}  // namespace

void log_line(const char *unit, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  varnex::vlog_line(unit, line, fmt, ap);
  va_end(ap);
}

void log_at(const CallSite &site, const char *fmt, ...) {
  // The unit is the base name of the caller's file, without its extension.
  const char *file = site.file_name();
  if (const char *slash = std::strrchr(file, '/')) file = slash + 1;
  char unit[64];
  // The name is cut at its first dot, so "src/engine/user.cpp" logs as "user"; anything past 63
  // characters is dropped.
  std::snprintf(unit, sizeof unit, "%.*s", static_cast<int>(std::strcspn(file, ".")), file);
  va_list ap;
  va_start(ap, fmt);
  varnex::vlog_line(unit, static_cast<int>(site.line()), fmt, ap);
  va_end(ap);
}

// A filled slot returns at once without looking at sql, so a slot must be paired with the same
// text on every call.
int stmt_init(VarnexContext *ctx, const char *sql, sqlite3_stmt **slot) {
  if (*slot != nullptr) return 1;
  int rc = sqlite3_prepare_v2(ctx->db, sql, -1, slot, nullptr);
  if (rc == SQLITE_OK) return 1;
  VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
  *slot = nullptr;
  return 0;
}

sqlite3_stmt *stmt_prepare(VarnexContext *ctx, const StmtSlot &stmt, const CallSite &site) {
  if (stmt_init(ctx, stmt.sql, &(ctx->*stmt.slot))) return ctx->*stmt.slot;
  log_at(site, "stmt_init(%s) error", slot_name(stmt.slot));
  return nullptr;
}

int stmt_step(sqlite3_stmt *stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  VLOG("sqlite3_step error: %d %s", rc, sqlite3_errstr(rc));
  // The reset ends the failed run so the statement can be bound and run again; rc still holds the
  // step's own error.
  sqlite3_reset(stmt);
  return rc;
}

int stmt_row(sqlite3_stmt *stmt) {
  int rc = stmt_step(stmt);
  for (int i = 0; rc == SQLITE_DONE && i < kRowRetries; ++i) {
    VLOG("stmt_row get SQLITE_DONE");
    // Stepping a finished statement runs it again from the start with its bindings kept, so it
    // runs at most four times in all.
    rc = stmt_step(stmt);
  }
  return rc == SQLITE_ROW;
}

int stmt_done(sqlite3_stmt *stmt) {
  int rc = stmt_step(stmt);
  while (rc == SQLITE_ROW) {
    VLOG("stmt_done get SQLITE_ROW");
    rc = stmt_step(stmt);
  }
  return rc == SQLITE_DONE;
}

namespace {
int bind_result(int rc, const char *what, const CallSite &site) {
  if (rc == SQLITE_OK) return 1;
  log_at(site, "bind %s failed: %s", what, sqlite3_errstr(rc));
  return 0;
}
}  // namespace

int bind_blob(sqlite3_stmt *stmt, int index, const void *data, size_t len, const char *what,
              const CallSite &site) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so data must outlive the
  // statement's run.
  int rc = sqlite3_bind_blob(stmt, index, data, static_cast<int>(len), SQLITE_STATIC);
  return bind_result(rc, what, site);
}

int bind_uid(sqlite3_stmt *stmt, int index, uid_t uid, const CallSite &site) {
  // Uids are stored as signed 32 bits: 4294967294 becomes -2, and readers must cast back the same
  // way.
  return bind_result(sqlite3_bind_int(stmt, index, static_cast<int>(uid)), "uid", site);
}

int bind_text(sqlite3_stmt *stmt, int index, const char *text, int len, const char *what,
              const CallSite &site) {
  return bind_result(sqlite3_bind_text(stmt, index, text, len, SQLITE_STATIC), what, site);
}

int bind_int64(sqlite3_stmt *stmt, int index, sqlite3_int64 value, const char *what,
               const CallSite &site) {
  return bind_result(sqlite3_bind_int64(stmt, index, value), what, site);
}

Transaction::Transaction(VarnexContext *ctx, const CallSite &site) : ctx_(ctx) {
  // IMMEDIATE takes the write lock here, so contention shows up at the start instead of at a later
  // write.
  sqlite3_stmt *begin = stmt_prepare(ctx, {&VarnexContext::stmt_begin, "BEGIN IMMEDIATE"}, site);
  if (begin == nullptr) return;
  StmtReset reset(begin);
  begun_ = stmt_done(begin) != 0;
  if (!begun_) log_at(site, "stmt_begin error");
}

int Transaction::commit(const CallSite &site) {
  if (!begun_) return 0;
  sqlite3_stmt *commit = stmt_prepare(ctx_, {&VarnexContext::stmt_commit, "COMMIT"}, site);
  if (commit == nullptr) return 0;
  StmtReset reset(commit);
  committed_ = stmt_done(commit) != 0;
  if (!committed_) log_at(site, "stmt_commit error");
  return committed_;
}

Transaction::~Transaction() {
  // A failed COMMIT can leave the transaction open; end it either way, so
  // the context's later writes are not swallowed by it.
  if (begun_ && !committed_ && !sqlite3_get_autocommit(ctx_->db))
    sqlite3_exec(ctx_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

unsigned data_version(sqlite3 *db) {
  unsigned version = 0;
  // 0 means the version could not be read.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return 0;
  return version;
}

const char *column_text(sqlite3_stmt *stmt, int col, size_t *len) {
  // The text is fetched before its length because this call may convert the value, and the byte
  // count must describe the converted form. The pointer belongs to the statement and ends with its
  // next step or reset.
  auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
  *len = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
  return text;
}
