// SPDX-License-Identifier: MIT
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
  if (!lockout_attempt(ctx, kAccountKind, account_subject(a.uid), a.ip, a.ip_len, a.agent,
                       a.agent_len, rules, have_rules, &began, &out->state, streak))
    return false;
  out->lock_began = began ? 1 : 0;
  if (!began || lockout_fails_whole(ctx, kAccountKind.lockout)) return true;
  // The notice is queued with the lock, in its transaction (the server's
  // function queues its own), with the lock's own length: doubled within a
  // streak.
  uint32_t lock_min = rules->lock_min;
  if (out->state.until > out->state.since && out->state.until != INT64_MAX)
    lock_min = static_cast<uint32_t>((out->state.until - out->state.since) / 60);
  return notice_queue(ctx, rules->attempts, rules->window_min, lock_min,
                      static_cast<uint32_t>(a.uid), a.ip, a.ip_len);
}

bool untrusted_unlock(VarnexContext *ctx, uid_t uid) {
  // The lock and its streak go in one commit.
  Transaction tx(ctx);
  return tx.ok() && lockout_unlock(ctx, kAccountKind, account_subject(uid)) && tx.commit();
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
