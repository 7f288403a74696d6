// Device-token lockout: a sliding window of failures per token nonce, and
// locks that expire lazily when they are next tested.
#include "trusted.h"

#include "config.h"
#include "helper.h"
#include "peltovarnex_internal.h"

namespace {
constexpr char kLogUnit[] = "trusted";

int bind_nonce(sqlite3_stmt *st, const unsigned char *nonce) {
  int rc = sqlite3_bind_blob(st, 1, nonce, static_cast<int>(kNonceBytes), SQLITE_STATIC);
  if (rc != SQLITE_OK) VLOG("bind nonce failed: %s", sqlite3_errstr(rc));
  return rc == SQLITE_OK;
}

// Deletes every token's failures older than twice the window. 1 when the
// step ran or failed (a failed step only leaves old rows behind).
int shrink(VarnexContext *ctx, uint32_t window_min) {
  if (!STMT_INIT(ctx, stmt_tfail_shrink,
                 "DELETE FROM tfail WHERE time < strftime('%s','now') - ?1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_tfail_shrink;
  StmtReset reset(st);
  int rc = sqlite3_bind_int64(st, 1, config_seconds(window_min, 120));
  if (rc != SQLITE_OK) {
    VLOG("bind shrink minute failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  if (!stmt_done(st)) VLOG("stmt_done(stmt_tfail_shrink) error");
  return 1;
}

// Records one failure; a refused row (no such token) is logged and passed.
int record(VarnexContext *ctx, const unsigned char *nonce) {
  if (!STMT_INIT(ctx, stmt_tfail_add, "INSERT INTO tfail VALUES (?1, strftime('%s','now'))"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_tfail_add;
  StmtReset reset(st);
  if (!bind_nonce(st, nonce)) return 0;
  if (!stmt_done(st)) VLOG("stmt_done(stmt_tfail_add) error");
  return 1;
}

// 1 when the token has at least attempts failures within the window.
int over_threshold(VarnexContext *ctx, const unsigned char *nonce, uint32_t attempts,
                   uint32_t window_min) {
  if (!STMT_INIT(ctx, stmt_tfail_ban,
                 "SELECT count(1) >= ?2 FROM tfail WHERE nonce = ?1 AND "
                 "time >= strftime('%s','now') - ?3 LIMIT 1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_tfail_ban;
  StmtReset reset(st);
  if (!bind_nonce(st, nonce)) return 0;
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
    VLOG("stmt_row(stmt_tfail_ban) error");
    return 0;
  }
  return sqlite3_column_int(st, 0) != 0;
}

// Sets or restarts the lock. -1 when it could not be attempted, 0 else.
int lock(VarnexContext *ctx, const unsigned char *nonce, const char *ip, int ip_len,
         const char *agent, int agent_len) {
  if (!STMT_INIT(ctx, stmt_tjail_add,
                 "REPLACE INTO tjail VALUES (?1, strftime('%s','now'), ?2, ?3)"))
    return -1;
  sqlite3_stmt *st = ctx->stmt_tjail_add;
  StmtReset reset(st);
  if (!bind_nonce(st, nonce)) return -1;
  int rc = sqlite3_bind_text(st, 2, ip, ip_len, SQLITE_STATIC);
  if (rc != SQLITE_OK) {
    VLOG("bind ip failed: %s", sqlite3_errstr(rc));
    return -1;
  }
  rc = sqlite3_bind_text(st, 3, agent, agent_len, SQLITE_STATIC);
  if (rc != SQLITE_OK) {
    VLOG("bind agent failed: %s", sqlite3_errstr(rc));
    return -1;
  }
  if (!stmt_done(st)) VLOG("stmt_done(stmt_tjail_add) error");
  return 0;
}
}  // namespace

int trusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  if (!STMT_INIT(ctx, stmt_tjail_clean, "DELETE FROM tjail WHERE time < strftime('%s','now') - ?1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_tjail_clean;
  StmtReset reset(st);
  int rc = sqlite3_bind_int64(st, 1, config_seconds(lock_min, 60));
  if (rc != SQLITE_OK) {
    VLOG("bind lock failed: %s", sqlite3_errstr(rc));
    return 0;
  }
  if (!stmt_done(st)) VLOG("stmt_done(stmt_tjail_clean) error");
  return 1;
}

extern "C" {

int VarnexTrustedFailed(VarnexContext *ctx, const char *token, size_t token_len, const char *ip,
                        int ip_len, const char *agent, int agent_len) {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen || ip == nullptr ||
      agent == nullptr)
    return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  const unsigned char *nonce = bytes;  // the tag is not checked here
  uint32_t window = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN, &window)) return -1;
  if (!shrink(ctx, window)) return -1;
  if (!record(ctx, nonce)) return -1;
  uint32_t attempts = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPTS, &attempts)) return -1;
  if (!over_threshold(ctx, nonce, attempts, window)) return 0;
  return lock(ctx, nonce, ip, ip_len, agent, agent_len);
}

int VarnexIsTrustedLocked(VarnexContext *ctx, const char *token, size_t token_len) {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &lock_min)) return 0;
  if (!trusted_clean(ctx, lock_min)) return 0;
  if (!STMT_INIT(ctx, stmt_tjail_in, "SELECT count(1) FROM tjail WHERE nonce = ?1 LIMIT 1"))
    return 0;
  sqlite3_stmt *st = ctx->stmt_tjail_in;
  StmtReset reset(st);
  if (!bind_nonce(st, bytes)) return 0;
  if (!stmt_row(st)) {
    VLOG("stmt_row(stmt_tjail_in) error");
    return 0;
  }
  return sqlite3_column_int(st, 0) == 1 ? 1 : 0;
}

void VarnexTrustedUnlock(VarnexContext *ctx, const char *id, size_t id_len) {
  if (ctx == nullptr || id == nullptr || id_len != kIdLen) return;
  if (!open_database(ctx)) return;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return;
  if (!STMT_INIT(ctx, stmt_tjail_pardon, "DELETE FROM tjail WHERE nonce = ?1")) return;
  sqlite3_stmt *st = ctx->stmt_tjail_pardon;
  StmtReset reset(st);
  if (!bind_nonce(st, nonce)) return;
  if (!stmt_done(st)) VLOG("stmt_done(stmt_tjail_pardon) error");
}

}  // extern "C"

namespace {

constexpr Listing kLockedTokenListing = {
    STMT_SLOT(stmt_tjail_count, "SELECT count(1) FROM tjail"),
    STMT_SLOT(stmt_tjail_get_all,
              "SELECT nonce, time, ip, agent FROM tjail ORDER BY time LIMIT ?1 OFFSET ?2"),
};

// Locked tokens, oldest lock first; expired locks are dropped before anything is counted.
int trusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                    VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &lock_min) || !trusted_clean(ctx, lock_min))
    return 0;
  return LISTING_ENTRIES(ctx, kLockedTokenListing, nullptr, offset, limit, total, EntryKey::token_id,
                         data, cb);
}
}  // namespace

extern "C" {

int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                  int64_t *total, void *data, VarnexEntryCallback cb) {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  return trusted_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
}

int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb) {
  return VarnexEnumLockedTokensLimited(ctx, 0, -1, nullptr, data, cb);
}

}  // extern "C"
