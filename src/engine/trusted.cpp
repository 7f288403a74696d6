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
// A token counts by its nonce, the first bytes of the token or the whole id.
LockSubject token_subject(const unsigned char *nonce) { return {nonce, 0}; }
}  // namespace

// Failures in tfail and locks in tjail, both keyed by the token's nonce.
extern const LockKind kTokenKind(kTokenTables, VARNEX_LOCK_SLOTS(tfail, tjail, stmt_tstate),
                                 EntryKey::token_id);

int trusted_attempt_ok(const VarnexAttempt &a, unsigned char *bytes) {
  if (a.token == nullptr || a.token_len != kTokenLen || a.ip == nullptr || a.agent == nullptr)
    return 0;
  return decode_text(a.token, a.token_len, bytes, kTokenBytes);
}

int trusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules, bool *have_rules,
                   VarnexFailure *out) {
  unsigned char bytes[kTokenBytes];
  // Checked before: this decode cannot fail, and so logs nothing.
  if (decode_base64(a.token, a.token_len, bytes, sizeof bytes) != sizeof bytes) return 0;
  // The tag is not checked here. A failure that was not recorded, or a lock
  // that was not written, is -1: the service can then refuse the attempt.
  return lockout_attempt(ctx, kTokenKind, token_subject(bytes), a.ip, a.ip_len, a.agent,
                         a.agent_len, rules, have_rules, &out->lock_began, &out->state);
}

int trusted_clean(VarnexContext *ctx, uint32_t lock_min) {
  return lockout_clean(ctx, kTokenKind.lockout, lock_min);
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
  return lockout_is_locked(ctx, kTokenKind, token_subject(bytes));
} catch (...) {
  return entry_failed(0);
}

void VarnexTrustedUnlock(VarnexContext *ctx, const char *id, size_t id_len) try {
  if (ctx == nullptr || id == nullptr || id_len != kIdLen) return;
  if (!open_database(ctx)) return;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return;
  lockout_pardon(ctx, kTokenKind.lockout, token_subject(nonce));
} catch (...) {
  entry_failed();
}

int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                                  void *data, VarnexEntryCallback cb) try {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  // Oldest lock first; expired locks are dropped before anything is counted.
  return lockout_list(ctx, kTokenKind, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumLockedTokensLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
