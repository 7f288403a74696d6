// Account lockout: a sliding window of failures per uid, locks that expire
// lazily when they are next tested, and the owner's notification.
#include "untrusted.h"

#include "config.h"
#include "failure.h"
#include "helper.h"
#include "listing.h"
#include "lockout.h"
#include "mail.h"

namespace {
constexpr char kLogUnit[] = "untrusted";

LockSubject account_subject(uid_t uid) { return {nullptr, uid}; }
}  // namespace

// Failures in ufail and locks in ujail, both keyed by the uid.
extern const Lockout kAccountLockout = {
    StmtSlot{&VarnexContext::stmt_ufail_shrink,
             "DELETE FROM ufail WHERE time < strftime('%s','now') - ?1",
             "DELETE FROM ufail WHERE time < " PG_NOW " - $1::bigint"},
    StmtSlot{&VarnexContext::stmt_ufail_add, "INSERT INTO ufail VALUES (?1, strftime('%s','now'))",
             "INSERT INTO ufail VALUES ($1::bigint, " PG_NOW ")"},
    StmtSlot{&VarnexContext::stmt_ufail_ban,
             "SELECT count(1) >= ?2 FROM ufail WHERE uid = ?1 AND "
             "time >= strftime('%s','now') - ?3 LIMIT 1",
             "SELECT count(1) >= $2::bigint FROM ufail WHERE uid = $1::bigint AND time >= " PG_NOW
             " - $3::bigint LIMIT 1"},
    StmtSlot{&VarnexContext::stmt_ujail_add,
             "REPLACE INTO ujail VALUES (?1, strftime('%s','now'), ?2, ?3)",
             "INSERT INTO ujail VALUES ($1::bigint, " PG_NOW ", $2::bytea, $3::bytea) ON CONFLICT "
             "(uid) DO UPDATE SET time = EXCLUDED.time, ip = EXCLUDED.ip, agent = EXCLUDED.agent"},
    StmtSlot{&VarnexContext::stmt_ujail_in,
             "SELECT count(1) FROM ujail WHERE uid = ?1 AND "
             "time >= strftime('%s','now') - ?2 LIMIT 1",
             "SELECT count(1) FROM ujail WHERE uid = $1::bigint AND time >= " PG_NOW
             " - $2::bigint LIMIT 1"},
    StmtSlot{&VarnexContext::stmt_ujail_clean,
             "DELETE FROM ujail WHERE time < strftime('%s','now') - ?1",
             "DELETE FROM ujail WHERE time < " PG_NOW " - $1::bigint"},
    StmtSlot{&VarnexContext::stmt_ujail_pardon, "DELETE FROM ujail WHERE uid = ?1",
             "DELETE FROM ujail WHERE uid = $1::bigint"},
    // The bounds are those of the lock checks: a lock set at T holds up to
    // and including T + lock seconds; a failure counts when it is at most
    // window seconds old.
    StmtSlot{&VarnexContext::stmt_ustate,
             "SELECT (SELECT time FROM ujail WHERE uid = ?1 AND "
             "time >= strftime('%s','now') - ?2), "
             "(SELECT count(1) FROM ufail WHERE uid = ?1 AND "
             "time >= strftime('%s','now') - ?3)",
             "SELECT (SELECT time FROM ujail WHERE uid = $1::bigint AND "
             "time >= " PG_NOW " - $2::bigint), "
             "(SELECT count(1) FROM ufail WHERE uid = $1::bigint AND "
             "time >= " PG_NOW " - $3::bigint)"},
    StmtSlot{&VarnexContext::stmt_ufail_once, nullptr,
             "SELECT began, met, since, failures, attempts, window_min, lock_min FROM "
             "peltovarnex.account_failed($1::bigint, $2::bytea, $3::bytea)"},
    StmtSlot{&VarnexContext::stmt_ujail_once, nullptr,
             "SELECT peltovarnex.account_locked($1::bigint)"},
};

int untrusted_attempt_ok(const VarnexAttempt &a) {
  return a.uid != static_cast<uid_t>(-1) && a.ip != nullptr && a.agent != nullptr;
}

int untrusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules,
                     bool *have_rules, VarnexFailure *out) {
  // On the server the attempt is one statement, which reads the settings.
  int whole = lockout_fail_whole(ctx, kAccountLockout, account_subject(a.uid), a.ip, a.ip_len,
                                 a.agent, a.agent_len, rules, &out->lock_began, &out->state);
  if (whole >= 0) {
    *have_rules = whole == 1;
    return whole;
  }
  // The settings cannot change inside the write transaction: read once.
  if (!*have_rules) {
    if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN, &rules->window_min) ||
        !config_get(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, &rules->attempts) ||
        !config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &rules->lock_min))
      return 0;
    *have_rules = true;
  }
  return lockout_fail(ctx, kAccountLockout, account_subject(a.uid), *rules, a.ip, a.ip_len,
                      a.agent, a.agent_len, &out->lock_began, &out->state);
}

int untrusted_notify(const LockRules &rules, uid_t uid) {
  return notify_untrusted_lock(rules.attempts, rules.window_min, rules.lock_min,
                               static_cast<uint32_t>(uid));
}

int untrusted_unlock(VarnexContext *ctx, uid_t uid) {
  return lockout_pardon(ctx, kAccountLockout, account_subject(uid));
}

int untrusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kAccountLockout, lock_min);
}

extern "C" {

int VarnexUntrustedFailed(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                          const char *agent, int agent_len) try {
  if (ctx == nullptr) return -1;
  // Record, count and lock as one write: concurrent failures are counted
  // one after another, so exactly the failures that reach the threshold
  // lock, and the whole attempt costs one commit.
  const VarnexAttempt attempt{uid, nullptr, 0, ip, ip_len, agent, agent_len};
  VarnexFailure out{};
  record_failures(ctx, &attempt, 1, &out);
  return out.result;
} catch (...) {
  return entry_failed(-1);
}

int VarnexIsUntrustedLocked(VarnexContext *ctx, uid_t uid) try {
  if (uid == static_cast<uid_t>(-1) || ctx == nullptr) return 0;
  if (!open_database(ctx)) return 0;
  int whole = lockout_check_once(ctx, kAccountLockout, account_subject(uid));
  if (whole >= 0) return whole;
  return lockout_check(ctx, kAccountLockout, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN,
                       account_subject(uid));
} catch (...) {
  return entry_failed(0);
}

void VarnexUntrustedUnlock(VarnexContext *ctx, uid_t uid) try {
  if (uid == static_cast<uid_t>(-1) || ctx == nullptr) return;
  if (!open_database(ctx)) return;
  untrusted_unlock(ctx, uid);
} catch (...) {
  entry_failed();
}

}  // extern "C"

namespace {

constexpr Listing kLockedAccountListing = {
    StmtSlot{&VarnexContext::stmt_ujail_count, "SELECT count(1) FROM ujail",
             "SELECT count(1) FROM ujail"},
    StmtSlot{&VarnexContext::stmt_ujail_get_all,
             // With each the failures of its window, as the lock state counts them.
             "SELECT uid, time, ip, agent, (SELECT count(1) FROM ufail WHERE ufail.uid = "
             "ujail.uid AND ufail.time >= strftime('%s','now') - ?3) FROM ujail ORDER BY time "
             "LIMIT ?1 OFFSET ?2",
             "SELECT uid, time, ip, agent, (SELECT count(1) FROM ufail WHERE ufail.uid = "
             "ujail.uid AND ufail.time >= " PG_NOW " - $3::bigint) FROM ujail ORDER BY time "
             PG_PAGE("$1", "$2")},
};

// Locked accounts, oldest lock first; expired locks are dropped before anything is counted.
int untrusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                      void *data, VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  uint32_t window = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &lock_min) ||
      !config_get(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN, &window) ||
      !untrusted_clean(ctx, lock_min))
    return 0;
  return listing_entries(ctx, kLockedAccountListing, nullptr, offset, limit, total, EntryKey::uid,
                         data, cb, config_seconds(window, 60));
}
}  // namespace

extern "C" {

int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                    int64_t *total, void *data, VarnexEntryCallback cb) try {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  return untrusted_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumLockedAccountsLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
