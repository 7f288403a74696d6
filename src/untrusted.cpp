// Account lockout: a sliding window of failures per uid, locks that expire
// lazily when they are next tested, and the owner's notification.
#include "untrusted.h"

#include "config.h"
#include "helper.h"
#include "mail.h"

namespace {
constexpr char kLogUnit[] = "untrusted";

// uids are stored by their 32 bits as a signed integer.
int bind_uid(sqlite3_stmt *st, uid_t uid) {
  int rc = sqlite3_bind_int(st, 1, static_cast<int>(uid));
  if (rc != SQLITE_OK) VLOG("bind uid failed: %s", sqlite3_errstr(rc));
  return rc == SQLITE_OK;
}

// Deletes every account's failures older than twice the window. 1 when the
// step ran or failed (a failed step only leaves old rows behind).
int shrink(VarnexContext *ctx, uint32_t window_min) {
  if (!STMT_INIT(ctx, stmt_ufail_shrink,
                 "DELETE FROM ufail WHERE time < strftime('%s','now') - ?1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_ufail_shrink;
  StmtReset reset(st);
  int rc = sqlite3_bind_int64(st, 1, config_seconds(window_min, 120));
  if (rc != SQLITE_OK) {
    VLOG("bind shrink minute failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  if (!stmt_done(st)) VLOG("stmt_done(stmt_ufail_shrink) error");
  return 1;
}

int record(VarnexContext *ctx, uid_t uid) {
  if (!STMT_INIT(ctx, stmt_ufail_add, "INSERT INTO ufail VALUES (?1, strftime('%s','now'))"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_ufail_add;
  StmtReset reset(st);
  if (!bind_uid(st, uid)) return 0;
  if (!stmt_done(st)) VLOG("stmt_done(stmt_ufail_add) error");
  return 1;
}

// 1 when the account has at least attempts failures within the window.
int over_threshold(VarnexContext *ctx, uid_t uid, uint32_t attempts, uint32_t window_min) {
  if (!STMT_INIT(ctx, stmt_ufail_ban,
                 "SELECT count(1) >= ?2 FROM ufail WHERE uid = ?1 AND "
                 "time >= strftime('%s','now') - ?3 LIMIT 1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_ufail_ban;
  StmtReset reset(st);
  if (!bind_uid(st, uid)) return 0;
  // 64-bit, so that no stored threshold turns negative and always matches.
  int rc = sqlite3_bind_int64(st, 2, attempts);
  if (rc != SQLITE_OK) {
    VLOG("bind tries failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  rc = sqlite3_bind_int64(st, 3, config_seconds(window_min, 60));
  if (rc != SQLITE_OK) {
    VLOG("bind minute failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  if (!stmt_row(st)) {
    VLOG("stmt_row(stmt_ufail_ban) error");
    return 0;
  }
  return sqlite3_column_int(st, 0) != 0;
}

// Sets or restarts the lock. 0 when it could not be attempted; a failed
// step is logged and counts as done, so that the owner is still told.
int lock(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
         int agent_len) {
  if (!STMT_INIT(ctx, stmt_ujail_add,
                 "REPLACE INTO ujail VALUES (?1, strftime('%s','now'), ?2, ?3)"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_ujail_add;
  StmtReset reset(st);
  if (!bind_uid(st, uid)) return 0;
  int rc = sqlite3_bind_text(st, 2, ip, ip_len, SQLITE_STATIC);
  if (rc != SQLITE_OK) {
    VLOG("bind ip failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  rc = sqlite3_bind_text(st, 3, agent, agent_len, SQLITE_STATIC);
  if (rc != SQLITE_OK) {
    VLOG("bind agent failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  if (!stmt_done(st)) VLOG("stmt_done(stmt_ujail_add) error");
  return 1;
}
}  // namespace

int untrusted_unlock(VarnexContext *ctx, uid_t uid) {
  if (!STMT_INIT(ctx, stmt_ujail_pardon, "DELETE FROM ujail WHERE uid = ?1")) return 0;
  sqlite3_stmt *st = ctx->stmt_ujail_pardon;
  StmtReset reset(st);
  if (!bind_uid(st, uid)) return 0;
  if (!stmt_done(st)) VLOG("stmt_done(stmt_ujail_pardon) error");
  return 1;
}

int untrusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  if (!STMT_INIT(ctx, stmt_ujail_clean, "DELETE FROM ujail WHERE time < strftime('%s','now') - ?1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_ujail_clean;
  StmtReset reset(st);
  int rc = sqlite3_bind_int64(st, 1, config_seconds(lock_min, 60));
  if (rc != SQLITE_OK) {
    VLOG("bind lock failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  if (!stmt_done(st)) VLOG("stmt_done(stmt_ujail_clean) error");
  return 1;
}

extern "C" {

int VarnexUntrustedFailed(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                          const char *agent, int agent_len) {
  if (uid == static_cast<uid_t>(-1) || ctx == nullptr || ip == nullptr || agent == nullptr)
    return -1;
  if (!open_database(ctx)) return -1;
  uint32_t window = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN, &window)) return -1;
  if (!shrink(ctx, window)) return -1;
  if (!record(ctx, uid)) return -1;
  uint32_t attempts = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, &attempts)) return -1;
  if (!over_threshold(ctx, uid, attempts, window)) return 0;
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &lock_min)) return -1;
  if (!lock(ctx, uid, ip, ip_len, agent, agent_len)) return -1;
  return notify_untrusted_lock(attempts, window, lock_min, static_cast<uint32_t>(uid)) ? 0 : -1;
}

int VarnexIsUntrustedLocked(VarnexContext *ctx, uid_t uid) {
  if (uid == static_cast<uid_t>(-1) || ctx == nullptr) return 0;
  if (!open_database(ctx)) return 0;
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &lock_min)) return 0;
  if (!untrusted_clean(ctx, lock_min)) return 0;
  if (!STMT_INIT(ctx, stmt_ujail_in, "SELECT count(1) FROM ujail WHERE uid = ?1 LIMIT 1")) return 0;
  sqlite3_stmt *st = ctx->stmt_ujail_in;
  StmtReset reset(st);
  if (!bind_uid(st, uid)) return 0;
  if (!stmt_row(st)) {
    VLOG("stmt_row(stmt_ujail_in) error");
    return 0;
  }
  return sqlite3_column_int(st, 0) == 1 ? 1 : 0;
}

void VarnexUntrustedUnlock(VarnexContext *ctx, uid_t uid) {
  if (uid == static_cast<uid_t>(-1) || ctx == nullptr) return;
  if (!open_database(ctx)) return;
  untrusted_unlock(ctx, uid);
}

}  // extern "C"

namespace {

constexpr Listing kLockedAccountListing = {
    STMT_SLOT(stmt_ujail_count, "SELECT count(1) FROM ujail"),
    STMT_SLOT(stmt_ujail_get_all,
              "SELECT uid, time, ip, agent FROM ujail ORDER BY time LIMIT ?1 OFFSET ?2"),
};

// Locked accounts, oldest lock first; expired locks are dropped before anything is counted.
int untrusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                      void *data, VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &lock_min) ||
      !untrusted_clean(ctx, lock_min))
    return 0;
  return LISTING_ENTRIES(ctx, kLockedAccountListing, nullptr, offset, limit, total, EntryKey::uid,
                         data, cb);
}
}  // namespace

extern "C" {

int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                    int64_t *total, void *data, VarnexEntryCallback cb) {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  return untrusted_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
}

int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data, VarnexEntryCallback cb) {
  return VarnexEnumLockedAccountsLimited(ctx, 0, -1, nullptr, data, cb);
}

}  // extern "C"
