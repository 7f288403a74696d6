// SPDX-License-Identifier: MIT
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
#include "source.h"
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
// Beyond the lock state, for a kind with a streak.
struct Beyond {
  LockStreak streak;
  int64_t long_failures;
};

LockCheck lock_state(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     VarnexLockState *out, Beyond *beyond = nullptr) {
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
    LockStreak streak{};
    if (kind.streak && !lockout_streak(ctx, kind.lockout, who, &streak)) return LockCheck::failed;
    if (in_force) {
      locked = LockCheck::locked;
      state.until = lock_until(state.since, lock_min, streak);
    }
    if (beyond != nullptr) {
      beyond->streak = streak;
      bool unused = false;
      int64_t since = 0;
      beyond->long_failures = 0;
      if (rules.long_window_min > 0 &&
          !lockout_state(ctx, kind.lockout, who, lock_min, rules.long_window_min, &unused, &since,
                         &beyond->long_failures))
        return LockCheck::failed;
      // A cap is only one while its lock stands.
      if (!in_force) beyond->streak.capped = false;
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

LockCheck account_streak_state(VarnexContext *ctx, uid_t uid, VarnexLockState *state,
                               VarnexAccountStreak *out) {
  Beyond beyond{};
  LockCheck check = lock_state(ctx, kAccountKind, {nullptr, uid}, state, &beyond);
  if (check == LockCheck::failed) return check;
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  *out = {beyond.streak.locks, beyond.streak.run,
          static_cast<uint32_t>(beyond.long_failures < kMax ? beyond.long_failures : kMax),
          beyond.streak.capped ? 1 : 0};
  return check;
}

LockCheck source_lock_state(VarnexContext *ctx, const char *ip, int ip_len, VarnexLockState *out) {
  Existing opened = open_existing_database(ctx);
  if (opened == Existing::failed) return LockCheck::failed;
  uint32_t v4 = config_default(VARNEX_CONFIG_SOURCE_V4_PREFIX);
  uint32_t v6 = config_default(VARNEX_CONFIG_SOURCE_V6_PREFIX);
  if (opened == Existing::open && !source_prefixes(ctx, &v4, &v6)) return LockCheck::failed;
  SourceName source{};
  // An address that is not counted is never locked; nor is one allowed.
  if (!source_of(ip, ip_len, v4, v6, &source) || source_allowed(ip, ip_len)) {
    if (out != nullptr) *out = {};
    return LockCheck::unlocked;
  }
  return lock_state(ctx, kSourceKind, source.subject(), out);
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
