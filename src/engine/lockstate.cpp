// The lock state of an account or a device token as the lock checks see it,
// read without writing (no clean, no database created), and forgetting the
// failures counted against one of them.
#include <algorithm>
#include <limits>

#include "config.h"
#include "helper.h"
#include "lockout.h"
#include "peltovarnex_internal.h"

namespace {
// A token is named by its text (86 characters, the nonce its first 32
// bytes) or by its id (43, the nonce alone).
int decode_nonce(const char *text, size_t len, unsigned char *nonce) {
  if (len == kIdLen) return decode_text(text, len, nonce, kNonceBytes);
  unsigned char bytes[kTokenBytes];
  if (!decode_text(text, len, bytes, sizeof bytes)) return 0;
  std::copy(bytes, bytes + kNonceBytes, nonce);
  return 1;
}

bool token_text_length(size_t len) { return len == kTokenLen || len == kIdLen; }

// The subject's lock state into *out (when not null); 1, 0 or -1.
int lock_state(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
               VarnexLockState *out) {
  VarnexLockState state{};
  state.attempts = config_default(kind.attempts_key);
  state.window_min = config_default(kind.window_key);
  int opened = open_existing_database(ctx);
  if (opened < 0) return -1;
  int locked = 0;
  if (opened == 1) {
    // One snapshot for the settings and the rows, waiting for no writer.
    ReadTransaction tx(ctx);
    LockRules rules{};
    if (!lockout_rules(ctx, kind, &rules)) return -1;
    state.attempts = rules.attempts;
    state.window_min = rules.window_min;
    const uint32_t lock_min = rules.lock_min;
    bool in_force = false;
    int64_t failures = 0;
    if (!lockout_state(ctx, kind.lockout, who, lock_min, state.window_min, &in_force, &state.since,
                       &failures))
      return -1;
    if (in_force) {
      locked = 1;
      state.until = state.since + config_seconds(lock_min, 60);
    }
    constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
    state.failures = static_cast<uint32_t>(failures < kMax ? failures : kMax);
  }
  if (out != nullptr) *out = state;
  return locked;
}

// Deletes every failure of the subject; 1 on success (also when there is no
// database, since then nothing is counted).
int forget_failures(VarnexContext *ctx, const LockKind &kind, const LockSubject &who) {
  int opened = open_existing_database(ctx);
  if (opened <= 0) return opened == 0;
  return lockout_forget(ctx, kind, who);
}
}  // namespace

extern "C" {

int VarnexGetAccountLockState(VarnexContext *ctx, uid_t uid, VarnexLockState *state) try {
  if (ctx == nullptr || uid == kNoUid) return -1;
  return lock_state(ctx, kAccountKind, {nullptr, uid}, state);
} catch (...) {
  return entry_failed(-1);
}

int VarnexGetTokenLockState(VarnexContext *ctx, const char *token_or_id, size_t len,
                            VarnexLockState *state) try {
  if (ctx == nullptr || token_or_id == nullptr || !token_text_length(len)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_nonce(token_or_id, len, nonce)) return -1;
  return lock_state(ctx, kTokenKind, {nonce, 0}, state);
} catch (...) {
  return entry_failed(-1);
}

int VarnexResetAccountFailures(VarnexContext *ctx, uid_t uid) try {
  if (ctx == nullptr || uid == kNoUid) return -1;
  return forget_failures(ctx, kAccountKind, {nullptr, uid}) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexResetTokenFailures(VarnexContext *ctx, const char *token_or_id, size_t len) try {
  if (ctx == nullptr || token_or_id == nullptr || !token_text_length(len)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_nonce(token_or_id, len, nonce)) return -1;
  return forget_failures(ctx, kTokenKind, {nonce, 0}) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
