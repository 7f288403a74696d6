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

// The state as it reads with no database: nothing locked, the defaults.
VarnexLockState default_state(const LockKind &kind) {
  VarnexLockState state{};
  state.attempts = config_default(kind.attempts_key);
  state.window_min = config_default(kind.window_key);
  return state;
}

// The subject's state under the settings, inside the caller's read
// transaction.
LockCheck read_state(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     const StoredSettings &settings, VarnexLockState *out, Beyond *beyond) {
  VarnexLockState state{};
  LockRules rules{};
  lockout_rules_of(kind, settings, &rules);
  state.attempts = rules.attempts;
  state.window_min = rules.window_min;
  const uint32_t lock_min = rules.lock_min;
  bool in_force = false;
  int64_t failures = 0;
  if (!lockout_state(ctx, kind.lockout, who, lock_min, state.window_min, &in_force, &state.since,
                     &failures))
    return LockCheck::failed;
  // The streak tells a lock's end, and what lies beyond: unread without.
  LockStreak streak{};
  if (kind.streak && (in_force || beyond != nullptr) &&
      !lockout_streak(ctx, kind.lockout, who, &streak))
    return LockCheck::failed;
  LockCheck locked = LockCheck::unlocked;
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
  if (out != nullptr) *out = state;
  return locked;
}

LockCheck lock_state(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     VarnexLockState *out, Beyond *beyond = nullptr) {
  Existing opened = open_existing_database(ctx);
  if (opened == Existing::failed) return LockCheck::failed;
  if (opened == Existing::none) {
    if (out != nullptr) *out = default_state(kind);
    return LockCheck::unlocked;
  }
  // One snapshot for the settings and the rows, waiting for no writer.
  ReadTransaction tx(ctx);
  StoredSettings settings{};
  if (!lockout_settings(ctx, &settings, &kind)) return LockCheck::failed;
  return read_state(ctx, kind, who, settings, out, beyond);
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

namespace {
// The source ip names under the prefixes, unless it is not counted (not a
// literal address) or allowed: false then.
bool counted_source(const char *ip, int ip_len, uint32_t v4, uint32_t v6, SourceName *out) {
  return source_of(ip, ip_len, v4, v6, out) && !source_allowed(ip, ip_len);
}
}  // namespace

LockCheck source_lock_state(VarnexContext *ctx, const char *ip, int ip_len, VarnexLockState *out) {
  Existing opened = open_existing_database(ctx);
  if (opened == Existing::failed) return LockCheck::failed;
  SourceName source{};
  VarnexLockState state{};
  LockCheck locked = LockCheck::unlocked;
  if (opened == Existing::none) {
    // An address that is not counted is never locked; nor is one allowed.
    if (counted_source(ip, ip_len, config_default(VARNEX_CONFIG_SOURCE_V4_PREFIX),
                       config_default(VARNEX_CONFIG_SOURCE_V6_PREFIX), &source))
      state = default_state(kSourceKind);
  } else {
    ReadTransaction tx(ctx);
    StoredSettings settings{};
    if (!lockout_settings(ctx, &settings, &kSourceKind, nullptr,
                          {VARNEX_CONFIG_SOURCE_V4_PREFIX, VARNEX_CONFIG_SOURCE_V6_PREFIX}))
      return LockCheck::failed;
    if (counted_source(ip, ip_len, settings.value[VARNEX_CONFIG_SOURCE_V4_PREFIX],
                       settings.value[VARNEX_CONFIG_SOURCE_V6_PREFIX], &source))
      locked = read_state(ctx, kSourceKind, source.subject(), settings, &state, nullptr);
  }
  if (locked != LockCheck::failed && out != nullptr) *out = state;
  return locked;
}

int sign_in_lock_state(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                       VarnexLockState *account, VarnexLockState *source) {
  Existing opened = open_existing_database(ctx);
  if (opened == Existing::failed) return -1;
  VarnexLockState account_state{};
  VarnexLockState source_state{};
  SourceName name{};
  int locked = 0;
  if (opened == Existing::none) {
    if (uid != kNoUid) account_state = default_state(kAccountKind);
    if (ip != nullptr && counted_source(ip, ip_len, config_default(VARNEX_CONFIG_SOURCE_V4_PREFIX),
                                        config_default(VARNEX_CONFIG_SOURCE_V6_PREFIX), &name))
      source_state = default_state(kSourceKind);
  } else {
    // Both in one snapshot, the settings with them: one read, no writer
    // waited for.
    ReadTransaction tx(ctx);
    StoredSettings settings{};
    if (!lockout_settings(ctx, &settings, uid != kNoUid ? &kAccountKind : nullptr,
                          ip != nullptr ? &kSourceKind : nullptr,
                          {VARNEX_CONFIG_SOURCE_V4_PREFIX, VARNEX_CONFIG_SOURCE_V6_PREFIX}))
      return -1;
    if (uid != kNoUid) {
      LockCheck check =
          read_state(ctx, kAccountKind, {nullptr, uid}, settings, &account_state, nullptr);
      if (check == LockCheck::failed) return -1;
      if (check == LockCheck::locked) locked |= VARNEX_LOCKED_ACCOUNT;
    }
    if (ip != nullptr && counted_source(ip, ip_len, settings.value[VARNEX_CONFIG_SOURCE_V4_PREFIX],
                                        settings.value[VARNEX_CONFIG_SOURCE_V6_PREFIX], &name)) {
      LockCheck check =
          read_state(ctx, kSourceKind, name.subject(), settings, &source_state, nullptr);
      if (check == LockCheck::failed) return -1;
      if (check == LockCheck::locked) locked |= VARNEX_LOCKED_SOURCE;
    }
  }
  if (account != nullptr) *account = account_state;
  if (source != nullptr) *source = source_state;
  return locked;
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
