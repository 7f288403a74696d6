#include "helper.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common.h"
#include "config.h"
#include "peltovarnex_internal.h"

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

int stmt_init(VarnexContext *ctx, const char *sql, sqlite3_stmt **slot) {
  if (*slot != nullptr) return 1;
  int rc = sqlite3_prepare_v2(ctx->db, sql, -1, slot, nullptr);
  if (rc == SQLITE_OK) return 1;
  VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
  *slot = nullptr;
  return 0;
}

int stmt_prepare(const char *unit, int line, VarnexContext *ctx, const StmtSlot &stmt) {
  if (stmt_init(ctx, stmt.sql, &(ctx->*stmt.slot))) return 1;
  log_line(unit, line, "stmt_init(%s) error", stmt.name);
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

int bind_int64(const char *unit, int line, sqlite3_stmt *stmt, int index, sqlite3_int64 value,
               const char *what) {
  return bind_result(unit, line, sqlite3_bind_int64(stmt, index, value), what);
}

const char *column_text(sqlite3_stmt *stmt, int col, size_t *len) {
  auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
  *len = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
  return text;
}

int column_token_id(sqlite3_stmt *stmt, int col, char *key, size_t cap, size_t *len) {
  auto nonce = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, col));
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, col));
  int written = encode_base64(nonce, n, key, cap);
  if (written < 0 || static_cast<size_t>(written) != (4 * n + 2) / 3) return 0;
  *len = static_cast<size_t>(written);
  return 1;
}

int listing_start(const char *unit, int line, VarnexContext *ctx, const Listing &listing,
                  const int *uid, int64_t offset, int64_t limit, int64_t *total) {
  if (total != nullptr) {
    if (!stmt_prepare(unit, line, ctx, listing.count)) return 0;
    sqlite3_stmt *count = ctx->*listing.count.slot;
    StmtReset reset(count);
    if (uid != nullptr && !bind_result(unit, line, sqlite3_bind_int(count, 1, *uid), "uid"))
      return 0;
    if (!stmt_row(count)) {
      log_line(unit, line, "stmt_row(%s) error", listing.count.name);
      return 0;
    }
    *total = sqlite3_column_int64(count, 0);
  }
  if (!stmt_prepare(unit, line, ctx, listing.list)) return 0;
  sqlite3_stmt *list = ctx->*listing.list.slot;
  int next = 1;
  if ((uid == nullptr || bind_result(unit, line, sqlite3_bind_int(list, next++, *uid), "uid")) &&
      bind_int64(unit, line, list, next++, limit, "limit") &&
      bind_int64(unit, line, list, next, offset, "offset"))
    return 1;
  sqlite3_reset(list);
  return 0;
}

int listing_entries(const char *unit, int line, VarnexContext *ctx, const Listing &listing,
                    const int *uid, int64_t offset, int64_t limit, int64_t *total, EntryKey key,
                    void *data, VarnexEntryCallback cb) {
  if (!listing_start(unit, line, ctx, listing, uid, offset, limit, total)) return 0;
  sqlite3_stmt *stmt = ctx->*listing.list.slot;
  StmtReset reset(stmt);
  while (stmt_step(stmt) == SQLITE_ROW) {
    char text[kListKeyCap];
    VarnexEntry entry{};
    if (key == EntryKey::token_id) {
      if (!column_token_id(stmt, 0, text, sizeof text, &entry.key_len)) continue;
    } else {
      // uids are stored by their 32 bits as signed integers; show them unsigned.
      auto value = static_cast<unsigned>(sqlite3_column_int(stmt, 0));
      entry.key_len = static_cast<size_t>(std::snprintf(text, 21, "%u", value));
    }
    entry.key = text;
    entry.time = static_cast<time_t>(sqlite3_column_int64(stmt, 1));
    entry.ip = column_text(stmt, 2, &entry.ip_len);
    entry.agent = column_text(stmt, 3, &entry.agent_len);
    cb(data, &entry);
  }
  return 1;
}

namespace {
// The slot's statement, prepared; null (logged) when it cannot be.
sqlite3_stmt *prepared(const char *unit, int line, VarnexContext *ctx, const StmtSlot &slot) {
  return stmt_prepare(unit, line, ctx, slot) ? ctx->*slot.slot : nullptr;
}

int bind_subject(const char *unit, int line, sqlite3_stmt *stmt, const LockSubject &who) {
  if (who.nonce != nullptr) return bind_blob(unit, line, stmt, 1, who.nonce, kNonceBytes, "nonce");
  return bind_uid(unit, line, stmt, 1, who.uid);
}

// Runs a bound statement to completion; a failed step is logged and passed
// over.
void run_logged(const char *unit, int line, sqlite3_stmt *stmt, const StmtSlot &slot) {
  if (!stmt_done(stmt)) log_line(unit, line, "stmt_done(%s) error", slot.name);
}

// Column 0 of a bound count; 0 (logged) when no row comes.
int count_logged(const char *unit, int line, sqlite3_stmt *stmt, const StmtSlot &slot) {
  if (stmt_row(stmt)) return sqlite3_column_int(stmt, 0);
  log_line(unit, line, "stmt_row(%s) error", slot.name);
  return 0;
}

// Runs a statement on who; 1 unless it could not be prepared or bound.
int run_for(const char *unit, int line, VarnexContext *ctx, const StmtSlot &slot,
            const LockSubject &who) {
  sqlite3_stmt *stmt = prepared(unit, line, ctx, slot);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  if (!bind_subject(unit, line, stmt, who)) return 0;
  run_logged(unit, line, stmt, slot);
  return 1;
}

// Runs a deletion of the rows older than seconds; 1 unless it could not be
// prepared or bound.
int run_older(const char *unit, int line, VarnexContext *ctx, const StmtSlot &slot,
              sqlite3_int64 seconds, const char *what) {
  sqlite3_stmt *stmt = prepared(unit, line, ctx, slot);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  if (!bind_int64(unit, line, stmt, 1, seconds, what)) return 0;
  run_logged(unit, line, stmt, slot);
  return 1;
}
}  // namespace

int lockout_record(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                   const LockSubject &who, uint32_t window_min) {
  return run_older(unit, line, ctx, lockout.shrink, config_seconds(window_min, 120),
                   "shrink minute") &&
         run_for(unit, line, ctx, lockout.record, who);
}

int lockout_threshold(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                      const LockSubject &who, uint32_t attempts, uint32_t window_min) {
  sqlite3_stmt *stmt = prepared(unit, line, ctx, lockout.ban);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  // 64-bit, so that no stored threshold turns negative and always matches.
  if (!bind_subject(unit, line, stmt, who) || !bind_int64(unit, line, stmt, 2, attempts, "tries") ||
      !bind_int64(unit, line, stmt, 3, config_seconds(window_min, 60), "minute"))
    return 0;
  return count_logged(unit, line, stmt, lockout.ban) != 0;
}

int lockout_lock(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                 const LockSubject &who, const char *ip, int ip_len, const char *agent,
                 int agent_len) {
  sqlite3_stmt *stmt = prepared(unit, line, ctx, lockout.lock);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  if (!bind_subject(unit, line, stmt, who) || !bind_text(unit, line, stmt, 2, ip, ip_len, "ip") ||
      !bind_text(unit, line, stmt, 3, agent, agent_len, "agent"))
    return 0;
  run_logged(unit, line, stmt, lockout.lock);
  return 1;
}

int lockout_clean(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                  uint32_t lock_min) {
  return run_older(unit, line, ctx, lockout.clean, config_seconds(lock_min, 60), "lock");
}

int lockout_locked(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                   const LockSubject &who) {
  sqlite3_stmt *stmt = prepared(unit, line, ctx, lockout.in);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  if (!bind_subject(unit, line, stmt, who)) return 0;
  return count_logged(unit, line, stmt, lockout.in) == 1;
}

int lockout_pardon(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                   const LockSubject &who) {
  return run_for(unit, line, ctx, lockout.pardon, who);
}
