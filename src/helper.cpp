#include "helper.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace {
constexpr char kLogUnit[] = "helper";
// stmt_row is only used on statements that always yield a row; this bound
// only keeps a statement that yields none from repeating forever.
constexpr int kRowRetries = 3;
}  // namespace

void log_line(const char *unit, int line, const char *fmt, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  syslog(LOG_ERR, "%s:%d: %s", unit, line, message);
}

int stmt_init(VarnexContext *ctx, const char *sql, sqlite3_stmt **slot) {
  if (*slot != nullptr) return 1;
  int rc = sqlite3_prepare_v2(ctx->db, sql, -1, slot, nullptr);
  if (rc == SQLITE_OK) return 1;
  VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
  *slot = nullptr;
  return 0;
}

int stmt_step(sqlite3_stmt *stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  VLOG("sqlite3_step error: %d %s", rc, sqlite3_errstr(rc));
  sqlite3_reset(stmt);
  return rc;
}

int stmt_row(sqlite3_stmt *stmt) {
  int rc = stmt_step(stmt);
  for (int i = 0; rc == SQLITE_DONE && i < kRowRetries; ++i) {
    VLOG("stmt_row get SQLITE_DONE");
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
int bind_result(const char *unit, int line, int rc, const char *what) {
  if (rc == SQLITE_OK) return 1;
  log_line(unit, line, "bind %s failed: %s", what, sqlite3_errstr(rc));
  return 0;
}
}  // namespace

int bind_blob(const char *unit, int line, sqlite3_stmt *stmt, int index, const void *data,
              size_t len, const char *what) {
  int rc = sqlite3_bind_blob(stmt, index, data, static_cast<int>(len), SQLITE_STATIC);
  return bind_result(unit, line, rc, what);
}

int bind_uid(const char *unit, int line, sqlite3_stmt *stmt, int index, uid_t uid) {
  return bind_result(unit, line, sqlite3_bind_int(stmt, index, static_cast<int>(uid)), "uid");
}

int bind_text(const char *unit, int line, sqlite3_stmt *stmt, int index, const char *text,
              int len, const char *what) {
  int rc = sqlite3_bind_text(stmt, index, text, len, SQLITE_STATIC);
  return bind_result(unit, line, rc, what);
}
