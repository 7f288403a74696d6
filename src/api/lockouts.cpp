// SPDX-License-Identifier: MIT
// Exported entry points of the device-token and the account lockout: the
// failed attempts, the lock checks and states, the unlocks.
#include <string>

#include "codec.h"
#include "context.h"
#include "event.h"
#include "failure.h"
#include "helper.h"
#include "lockstate.h"
#include "trusted.h"
#include "untrusted.h"

namespace {
bool token_text_length(size_t len) { return len == kTokenLen || len == kIdLen; }

int lock_result(LockCheck check) {
  switch (check) {
    case LockCheck::locked:
      return 1;
    case LockCheck::unlocked:
      return 0;
    case LockCheck::failed:
      break;
  }
  return -1;
}
}  // namespace

extern "C" {

int VarnexTrustedFailed(VarnexContext *ctx, const char *token, size_t token_len, const char *ip,
                        int ip_len, const char *agent, int agent_len) try {
  // A null token would name an account.
  if (!context_ok(ctx) || token == nullptr) return -1;
  // Record, count and lock as one write, as for an account.
  const VarnexAttempt attempt{0, token, token_len, ip, ip_len, agent, agent_len};
  return record_failure(ctx, attempt) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexIsTrustedLocked(VarnexContext *ctx, const char *token, size_t token_len) try {
  if (!context_ok(ctx) || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  return trusted_locked(ctx, bytes) ? 1 : 0;
} catch (...) {
  return entry_failed(0);
}

void VarnexTrustedUnlock(VarnexContext *ctx, const char *id, size_t id_len) try {
  if (!context_ok(ctx) || id == nullptr || id_len != kIdLen) return;
  if (!open_database(ctx)) return;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return;
  if (!trusted_unlock(ctx, nonce)) return;
  EventFacts facts{PELTO_EVENT_UNLOCK};
  facts.nonce = nonce;
  std::string actor = caller_actor();
  facts.actor = actor.c_str();
  event_emit(facts);
} catch (...) {
  entry_failed();
}

int VarnexUntrustedFailed(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                          const char *agent, int agent_len) try {
  if (!context_ok(ctx)) return -1;
  // Record, count and lock as one write: concurrent failures are counted
  // one after another, so exactly the failures that reach the threshold
  // lock, and the whole attempt costs one commit.
  const VarnexAttempt attempt{uid, nullptr, 0, ip, ip_len, agent, agent_len};
  return record_failure(ctx, attempt) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexIsUntrustedLocked(VarnexContext *ctx, uid_t uid) try {
  if (uid == kNoUid || !context_ok(ctx)) return 0;
  if (!open_database(ctx)) return 0;
  return untrusted_locked(ctx, uid) ? 1 : 0;
} catch (...) {
  return entry_failed(0);
}

void VarnexUntrustedUnlock(VarnexContext *ctx, uid_t uid) try {
  if (uid == kNoUid || !context_ok(ctx)) return;
  if (!open_database(ctx)) return;
  if (!untrusted_unlock(ctx, uid)) return;
  EventFacts facts{PELTO_EVENT_UNLOCK};
  facts.uid = uid;
  std::string actor = caller_actor();
  facts.actor = actor.c_str();
  event_emit(facts);
} catch (...) {
  entry_failed();
}

int VarnexGetAccountLockState(VarnexContext *ctx, uid_t uid, VarnexLockState *state) try {
  if (!context_ok(ctx) || uid == kNoUid) return -1;
  return lock_result(account_lock_state(ctx, uid, state));
} catch (...) {
  return entry_failed(-1);
}

int VarnexGetTokenLockState(VarnexContext *ctx, const char *token_or_id, size_t len,
                            VarnexLockState *state) try {
  if (!context_ok(ctx) || token_or_id == nullptr || !token_text_length(len)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_nonce(token_or_id, len, nonce)) return -1;
  return lock_result(token_lock_state(ctx, nonce, state));
} catch (...) {
  return entry_failed(-1);
}

int VarnexResetAccountFailures(VarnexContext *ctx, uid_t uid) try {
  if (!context_ok(ctx) || uid == kNoUid) return -1;
  return account_forget_failures(ctx, uid) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexResetTokenFailures(VarnexContext *ctx, const char *token_or_id, size_t len) try {
  if (!context_ok(ctx) || token_or_id == nullptr || !token_text_length(len)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_nonce(token_or_id, len, nonce)) return -1;
  return token_forget_failures(ctx, nonce) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexRecordFailures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                         VarnexFailure *out) try {
  if (!context_ok(ctx) || out == nullptr || (n > 0 && attempts == nullptr)) return -1;
  return record_failures(ctx, attempts, n, out) ? 0 : -1;
} catch (...) {
  // Whatever had begun is rolled back by its guards: nothing is recorded.
  if (out != nullptr) fail_all(out, n);
  return entry_failed(-1);
}

}  // extern "C"
