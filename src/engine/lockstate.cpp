// The lock state of an account or a device token as the lock checks see it,
// read without writing (no clean, no database created), and forgetting the
// failures counted against one of them.
#include "lockstate.h"

#include <algorithm>
#include <limits>

#include "codec.h"
#include "config.h"
#include "helper.h"
#include "lockout.h"
#include "trusted.h"
#include "untrusted.h"

bool decode_nonce(const char *text, size_t len, unsigned char *nonce) {
  if (len == kIdLen) return decode_text(text, len, nonce, kNonceBytes);
  unsigned char bytes[kTokenBytes];
  if (!decode_text(text, len, bytes, sizeof bytes)) return false;
  std::copy(bytes, bytes + kNonceBytes, nonce);
  return true;
}

namespace {
LockCheck lock_state(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     VarnexLockState *out) {
  VarnexLockState state{};
  state.attempts = config_default(kind.attempts_key);
  state.window_min = config_default(kind.window_key);
  Existing opened = open_existing_database(ctx);
  if (opened == Existing::failed) return LockCheck::failed;
  LockCheck locked = LockCheck::unlocked;
  if (opened == Existing::open) {
    // One snapshot for the settings and the rows, waiting for no writer.
    ReadTransaction tx(ctx);
    LockRules rules{};
    if (!lockout_rules(ctx, kind, &rules)) return LockCheck::failed;
    state.attempts = rules.attempts;
    state.window_min = rules.window_min;
    const uint32_t lock_min = rules.lock_min;
    bool in_force = false;
    int64_t failures = 0;
    if (!lockout_state(ctx, kind.lockout, who, lock_min, state.window_min, &in_force, &state.since,
                       &failures))
      return LockCheck::failed;
    if (in_force) {
      locked = LockCheck::locked;
      state.until = state.since + config_seconds(lock_min, 60);
    }
    constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
    state.failures = static_cast<uint32_t>(failures < kMax ? failures : kMax);
  }
  if (out != nullptr) *out = state;
  return locked;
}

// Also true when there is no database, since then nothing is counted.
bool forget_failures(VarnexContext *ctx, const LockKind &kind, const LockSubject &who) {
  Existing opened = open_existing_database(ctx);
  if (opened != Existing::open) return opened == Existing::none;
  return lockout_forget(ctx, kind, who);
}
}  // namespace

LockCheck account_lock_state(VarnexContext *ctx, uid_t uid, VarnexLockState *out) {
  return lock_state(ctx, kAccountKind, {nullptr, uid}, out);
}

LockCheck token_lock_state(VarnexContext *ctx, const unsigned char *nonce, VarnexLockState *out) {
  return lock_state(ctx, kTokenKind, {nonce, 0}, out);
}

bool account_forget_failures(VarnexContext *ctx, uid_t uid) {
  return forget_failures(ctx, kAccountKind, {nullptr, uid});
}

bool token_forget_failures(VarnexContext *ctx, const unsigned char *nonce) {
  return forget_failures(ctx, kTokenKind, {nonce, 0});
}
