// Device-token lockout: a sliding window of failures per token nonce, and
// locks that expire lazily when they are next tested.
#include "trusted.h"

#include "config.h"
#include "helper.h"
#include "listing.h"
#include "lockout.h"
#include "peltovarnex_internal.h"

namespace {
constexpr char kLogUnit[] = "trusted";

// Failures in tfail and locks in tjail, both keyed by the token's nonce.
constexpr Lockout kTokenLockout = {
    StmtSlot{&VarnexContext::stmt_tfail_shrink,
             "DELETE FROM tfail WHERE time < strftime('%s','now') - ?1",
             "DELETE FROM tfail WHERE time < " PG_NOW " - $1::bigint"},
    StmtSlot{&VarnexContext::stmt_tfail_add, "INSERT INTO tfail VALUES (?1, strftime('%s','now'))",
             "INSERT INTO tfail VALUES ($1::bytea, " PG_NOW ")"},
    StmtSlot{&VarnexContext::stmt_tfail_ban,
             "SELECT count(1) >= ?2 FROM tfail WHERE nonce = ?1 AND "
             "time >= strftime('%s','now') - ?3 LIMIT 1",
             "SELECT count(1) >= $2::bigint FROM tfail WHERE nonce = $1::bytea AND time >= " PG_NOW
             " - $3::bigint LIMIT 1"},
    StmtSlot{&VarnexContext::stmt_tjail_add,
             "REPLACE INTO tjail VALUES (?1, strftime('%s','now'), ?2, ?3)",
             "INSERT INTO tjail VALUES ($1::bytea, " PG_NOW ", $2::bytea, $3::bytea) ON CONFLICT "
             "(nonce) DO UPDATE SET time = EXCLUDED.time, ip = EXCLUDED.ip, "
             "agent = EXCLUDED.agent"},
    StmtSlot{&VarnexContext::stmt_tjail_in, "SELECT count(1) FROM tjail WHERE nonce = ?1 LIMIT 1",
             "SELECT count(1) FROM tjail WHERE nonce = $1::bytea LIMIT 1"},
    StmtSlot{&VarnexContext::stmt_tjail_clean,
             "DELETE FROM tjail WHERE time < strftime('%s','now') - ?1",
             "DELETE FROM tjail WHERE time < " PG_NOW " - $1::bigint"},
    StmtSlot{&VarnexContext::stmt_tjail_pardon, "DELETE FROM tjail WHERE nonce = ?1",
             "DELETE FROM tjail WHERE nonce = $1::bytea"},
    StmtSlot{&VarnexContext::stmt_tfail_once, nullptr,
             "SELECT began, met, since, failures, attempts, window_min, lock_min FROM "
             "peltovarnex.token_failed($1::bytea, $2::bytea, $3::bytea)"},
    StmtSlot{&VarnexContext::stmt_tjail_once, nullptr,
             "SELECT peltovarnex.token_locked($1::bytea)"},
};

// A token counts by its nonce, the first bytes of the token or the whole id.
LockSubject token_subject(const unsigned char *nonce) { return {nonce, 0}; }
}  // namespace

int trusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kTokenLockout, lock_min);
}

extern "C" {

int VarnexTrustedFailed(VarnexContext *ctx, const char *token, size_t token_len, const char *ip,
                        int ip_len, const char *agent, int agent_len) try {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen || ip == nullptr ||
      agent == nullptr)
    return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  const LockSubject who = token_subject(bytes);  // the tag is not checked here
  FailOnce once{};
  int whole = lockout_fail_once(ctx, kTokenLockout, who, ip, ip_len, agent, agent_len, &once);
  if (whole >= 0) return whole == 1 ? 0 : -1;
  // Record, count and lock as one write, as for an account.
  Transaction tx(ctx);
  if (!tx.ok()) return -1;
  uint32_t window = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN, &window)) return -1;
  if (!lockout_record(ctx, kTokenLockout, who, window)) return -1;
  uint32_t attempts = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPTS, &attempts)) return -1;
  // A failure that was not recorded, or a lock that was not written, is -1:
  // the service can then refuse the attempt itself.
  if (lockout_threshold(ctx, kTokenLockout, who, attempts, window) &&
      !lockout_lock(ctx, kTokenLockout, who, ip, ip_len, agent, agent_len))
    return -1;
  return tx.commit() ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexIsTrustedLocked(VarnexContext *ctx, const char *token, size_t token_len) try {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  int whole = lockout_check_once(ctx, kTokenLockout, token_subject(bytes));
  if (whole >= 0) return whole;
  return lockout_check(ctx, kTokenLockout, VARNEX_CONFIG_TRUSTED_LOCK_MIN, token_subject(bytes));
} catch (...) {
  return entry_failed(0);
}

void VarnexTrustedUnlock(VarnexContext *ctx, const char *id, size_t id_len) try {
  if (ctx == nullptr || id == nullptr || id_len != kIdLen) return;
  if (!open_database(ctx)) return;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return;
  lockout_pardon(ctx, kTokenLockout, token_subject(nonce));
} catch (...) {
  entry_failed();
}

}  // extern "C"

namespace {

constexpr Listing kLockedTokenListing = {
    StmtSlot{&VarnexContext::stmt_tjail_count, "SELECT count(1) FROM tjail",
             "SELECT count(1) FROM tjail"},
    StmtSlot{&VarnexContext::stmt_tjail_get_all,
             "SELECT nonce, time, ip, agent FROM tjail ORDER BY time LIMIT ?1 OFFSET ?2",
             "SELECT nonce, time, ip, agent FROM tjail ORDER BY time " PG_PAGE("$1", "$2")},
};

// Locked tokens, oldest lock first; expired locks are dropped before anything is counted.
int trusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                    VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &lock_min) || !trusted_clean(ctx, lock_min))
    return 0;
  return listing_entries(ctx, kLockedTokenListing, nullptr, offset, limit, total,
                         EntryKey::token_id, data, cb);
}
}  // namespace

extern "C" {

int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                  int64_t *total, void *data, VarnexEntryCallback cb) try {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  return trusted_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumLockedTokensLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
