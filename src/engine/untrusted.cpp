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
LockSubject account_subject(uid_t uid) { return {nullptr, uid}; }
}  // namespace

// Failures in ufail and locks in ujail, both keyed by the uid.
extern const LockKind kAccountKind(kAccountTables, VARNEX_LOCK_SLOTS(ufail, ujail, stmt_ustate),
                                   EntryKey::uid);

int untrusted_attempt_ok(const VarnexAttempt &a) {
  return a.uid != kNoUid && a.ip != nullptr && a.agent != nullptr;
}

int untrusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules, bool *have_rules,
                     VarnexFailure *out) {
  return lockout_attempt(ctx, kAccountKind, account_subject(a.uid), a.ip, a.ip_len, a.agent,
                         a.agent_len, rules, have_rules, &out->lock_began, &out->state);
}

int untrusted_notify(const LockRules &rules, uid_t uid) {
  return notify_untrusted_lock(rules.attempts, rules.window_min, rules.lock_min,
                               static_cast<uint32_t>(uid));
}

int untrusted_unlock(VarnexContext *ctx, uid_t uid) {
  return lockout_pardon(ctx, kAccountKind.lockout, account_subject(uid));
}

int untrusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kAccountKind.lockout, lock_min);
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
  if (uid == kNoUid || ctx == nullptr) return 0;
  if (!open_database(ctx)) return 0;
  return lockout_is_locked(ctx, kAccountKind, account_subject(uid));
} catch (...) {
  return entry_failed(0);
}

void VarnexUntrustedUnlock(VarnexContext *ctx, uid_t uid) try {
  if (uid == kNoUid || ctx == nullptr) return;
  if (!open_database(ctx)) return;
  untrusted_unlock(ctx, uid);
} catch (...) {
  entry_failed();
}

int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                    int64_t *total, void *data, VarnexEntryCallback cb) try {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  // Oldest lock first; expired locks are dropped before anything is counted.
  return lockout_list(ctx, kAccountKind, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumLockedAccountsLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
