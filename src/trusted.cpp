// Device-token lockout: a sliding window of failures per token nonce, and
// locks that expire lazily when they are next tested.
#include "trusted.h"

#include "config.h"
#include "failure.h"
#include "helper.h"
#include "listing.h"
#include "lockout.h"
#include "peltovarnex_internal.h"

namespace {
constexpr char kLogUnit[] = "trusted";

// A token counts by its nonce, the first bytes of the token or the whole id.
LockSubject token_subject(const unsigned char *nonce) { return {nonce, 0}; }
}  // namespace

// Failures in tfail and locks in tjail, both keyed by the token's nonce.
extern const Lockout kTokenLockout = {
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
    StmtSlot{&VarnexContext::stmt_tjail_in,
             "SELECT count(1) FROM tjail WHERE nonce = ?1 AND "
             "time >= strftime('%s','now') - ?2 LIMIT 1",
             "SELECT count(1) FROM tjail WHERE nonce = $1::bytea AND time >= " PG_NOW
             " - $2::bigint LIMIT 1"},
    StmtSlot{&VarnexContext::stmt_tjail_clean,
             "DELETE FROM tjail WHERE time < strftime('%s','now') - ?1",
             "DELETE FROM tjail WHERE time < " PG_NOW " - $1::bigint"},
    StmtSlot{&VarnexContext::stmt_tjail_pardon, "DELETE FROM tjail WHERE nonce = ?1",
             "DELETE FROM tjail WHERE nonce = $1::bytea"},
    // The bounds as for an account.
    StmtSlot{&VarnexContext::stmt_tstate,
             "SELECT (SELECT time FROM tjail WHERE nonce = ?1 AND "
             "time >= strftime('%s','now') - ?2), "
             "(SELECT count(1) FROM tfail WHERE nonce = ?1 AND "
             "time >= strftime('%s','now') - ?3)",
             "SELECT (SELECT time FROM tjail WHERE nonce = $1::bytea AND "
             "time >= " PG_NOW " - $2::bigint), "
             "(SELECT count(1) FROM tfail WHERE nonce = $1::bytea AND "
             "time >= " PG_NOW " - $3::bigint)"},
    StmtSlot{&VarnexContext::stmt_tfail_once, nullptr,
             "SELECT began, met, since, failures, attempts, window_min, lock_min FROM "
             "peltovarnex.token_failed($1::bytea, $2::bytea, $3::bytea)"},
    StmtSlot{&VarnexContext::stmt_tjail_once, nullptr,
             "SELECT peltovarnex.token_locked($1::bytea)"},
};

int trusted_attempt_ok(const VarnexAttempt &a, unsigned char *bytes) {
  if (a.token == nullptr || a.token_len != kTokenLen || a.ip == nullptr || a.agent == nullptr)
    return 0;
  return decode_text(a.token, a.token_len, bytes, kTokenBytes);
}

int trusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules,
                   bool *have_rules, VarnexFailure *out) {
  unsigned char bytes[kTokenBytes];
  // Checked before: this decode cannot fail, and so logs nothing.
  if (decode_base64(a.token, a.token_len, bytes, sizeof bytes) != sizeof bytes) return 0;
  // On the server the attempt is one statement, which reads the settings.
  int whole = lockout_fail_whole(ctx, kTokenLockout, token_subject(bytes), a.ip, a.ip_len, a.agent,
                                 a.agent_len, rules, &out->lock_began, &out->state);
  if (whole >= 0) {
    *have_rules = whole == 1;
    return whole;
  }
  if (!*have_rules) {
    if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN, &rules->window_min) ||
        !config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPTS, &rules->attempts) ||
        !config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &rules->lock_min))
      return 0;
    *have_rules = true;
  }
  // The tag is not checked here. A failure that was not recorded, or a lock
  // that was not written, is -1: the service can then refuse the attempt.
  return lockout_fail(ctx, kTokenLockout, token_subject(bytes), *rules, a.ip, a.ip_len, a.agent,
                      a.agent_len, &out->lock_began, &out->state);
}

int trusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kTokenLockout, lock_min);
}

extern "C" {

int VarnexTrustedFailed(VarnexContext *ctx, const char *token, size_t token_len, const char *ip,
                        int ip_len, const char *agent, int agent_len) try {
  // A null token would name an account.
  if (ctx == nullptr || token == nullptr) return -1;
  // Record, count and lock as one write, as for an account.
  const VarnexAttempt attempt{0, token, token_len, ip, ip_len, agent, agent_len};
  VarnexFailure out{};
  record_failures(ctx, &attempt, 1, &out);
  return out.result;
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
             // With each the failures of its window, as the lock state counts them.
             "SELECT nonce, time, ip, agent, (SELECT count(1) FROM tfail WHERE tfail.nonce = "
             "tjail.nonce AND tfail.time >= strftime('%s','now') - ?3) FROM tjail ORDER BY time "
             "LIMIT ?1 OFFSET ?2",
             "SELECT nonce, time, ip, agent, (SELECT count(1) FROM tfail WHERE tfail.nonce = "
             "tjail.nonce AND tfail.time >= " PG_NOW " - $3::bigint) FROM tjail ORDER BY time "
             PG_PAGE("$1", "$2")},
};

// Locked tokens, oldest lock first; expired locks are dropped before anything is counted.
int trusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                    VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  uint32_t window = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &lock_min) ||
      !config_get(ctx, VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN, &window) ||
      !trusted_clean(ctx, lock_min))
    return 0;
  return listing_entries(ctx, kLockedTokenListing, nullptr, offset, limit, total,
                         EntryKey::token_id, data, cb, config_seconds(window, 60));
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
