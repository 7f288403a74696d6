// SPDX-License-Identifier: MIT
// Device-token lockout: a sliding window of failures per token nonce, and
// locks that expire lazily when they are next tested.
#include "trusted.h"

#include "codec.h"
#include "config.h"
#include "failure.h"
#include "helper.h"
#include "listing.h"
#include "lockout.h"
#include "mail.h"

namespace {
// A token counts by its nonce, the first bytes of the token or the whole id.
LockSubject token_subject(const unsigned char *nonce) { return {nonce, 0}; }
}  // namespace

// Failures in tfail and locks in tjail, both keyed by the token's nonce.
extern const LockKind kTokenKind(kTokenTables,
                                 VARNEX_LOCK_SLOTS(tfail, tjail, stmt_tstate, tstreak),
                                 EntryKey::token_id);

bool trusted_attempt_ok(const VarnexAttempt &a, unsigned char *bytes) {
  if (a.token == nullptr || a.token_len != kTokenLen || a.ip == nullptr || a.agent == nullptr)
    return false;
  return decode_text(a.token, a.token_len, bytes, kTokenBytes);
}

bool trusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules, bool *have_rules,
                    VarnexFailure *out) {
  unsigned char bytes[kTokenBytes];
  // Checked before: this decode cannot fail, and so logs nothing.
  if (decode_base64(a.token, a.token_len, bytes, sizeof bytes) != sizeof bytes) return false;
  // The tag is not checked here. A failure that was not recorded, or a lock
  // that was not written, is -1: the service can then refuse the attempt.
  bool began = false;
  if (!lockout_attempt(ctx, kTokenKind, token_subject(bytes), a.ip, a.ip_len, a.agent, a.agent_len,
                       rules, have_rules, &began, &out->state))
    return false;
  out->lock_began = began ? 1 : 0;
  if (!began || lockout_fails_whole(ctx, kTokenKind.lockout)) return true;
  // The owner's notice goes with the lock, in its transaction (the server's
  // function queues its own): a lock that begins, never its renewals.
  return device_lock_queue(ctx, bytes, rules->attempts, rules->window_min, rules->lock_min, a.ip,
                           a.ip_len, a.agent, a.agent_len);
}

bool trusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kTokenKind.lockout, lock_min);
}

bool trusted_locked(VarnexContext *ctx, const unsigned char *bytes) {
  return lockout_is_locked(ctx, kTokenKind, token_subject(bytes));
}

bool trusted_unlock(VarnexContext *ctx, const unsigned char *nonce) {
  return lockout_pardon(ctx, kTokenKind.lockout, token_subject(nonce));
}

bool trusted_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                  VarnexEntryCallback cb) {
  // Oldest lock first; expired locks are dropped before anything is counted.
  return lockout_list(ctx, kTokenKind, offset, limit, total, data, cb);
}
