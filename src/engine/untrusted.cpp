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
extern const LockKind kAccountKind(kAccountTables,
                                   VARNEX_LOCK_SLOTS(ufail, ujail, stmt_ustate, ustreak),
                                   EntryKey::uid);

bool untrusted_attempt_ok(const VarnexAttempt &a) {
  return a.uid != kNoUid && a.ip != nullptr && a.agent != nullptr;
}

bool untrusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules,
                      bool *have_rules, VarnexFailure *out, LockStreak *streak) {
  bool began = false;
  bool ok = lockout_attempt(ctx, kAccountKind, account_subject(a.uid), a.ip, a.ip_len, a.agent,
                            a.agent_len, rules, have_rules, &began, &out->state, streak);
  out->lock_began = began ? 1 : 0;
  return ok;
}

bool untrusted_notify(const LockRules &rules, const VarnexLockState &state,
                      const LockStreak &streak, uid_t uid) {
  // The length the owner is told is the lock's own: doubled within a
  // streak, or until an administrator lifts it.
  LockNotice notice{rules.attempts, rules.window_min, rules.lock_min, streak.locks > 1,
                    streak.capped};
  if (!streak.capped && state.until > state.since)
    notice.lock_min = static_cast<uint32_t>((state.until - state.since) / 60);
  return notify_untrusted_lock(notice, static_cast<uint32_t>(uid));
}

bool untrusted_unlock(VarnexContext *ctx, uid_t uid) {
  return lockout_unlock(ctx, kAccountKind, account_subject(uid));
}

bool untrusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kAccountKind.lockout, lock_min);
}

bool untrusted_locked(VarnexContext *ctx, uid_t uid) {
  return lockout_is_locked(ctx, kAccountKind, account_subject(uid));
}

bool untrusted_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                    VarnexEntryCallback cb) {
  // Oldest lock first; expired locks are dropped before anything is counted.
  return lockout_list(ctx, kAccountKind, offset, limit, total, data, cb);
}
