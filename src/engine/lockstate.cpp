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
constexpr char kLogUnit[] = "lockstate";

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

// The server's read of every lock state a sign-in needs, in one statement
// (lock_states.sql): ?1 uid (-1 none), ?2 nonce and ?3 source (empty
// none), ?4 whether to count the long window, ?5 and ?6 the prefix lengths
// the source is named by.
constexpr StmtSlot kStates{
    &VarnexContext::stmt_lock_states, nullptr,
    "SELECT kind, attempts, window_min, lock_min, since, failures, locks, last, run, until, "
    "long_failures FROM " VARNEX_PG_SCHEMA
    ".lock_states($1::bigint, $2::bytea, $3::bytea, $4::bigint, $5::bigint, $6::bigint)"};

bool states_whole(VarnexContext *ctx) {
  long long at = 0, oldest = 0, newest = 0;
  return ctx->store->offers({kStates.sql, kStates.postgresql}) &&
         ctx->store->schema_versions(&at, &oldest, &newest) && at >= kPgLockStatesSchema;
}

// One subject's state as lock_states gave it.
struct Read {
  bool have = false;
  LockCheck check = LockCheck::failed;
  VarnexLockState state{};
  Beyond beyond{};
};

Read read_row(Statement *st) {
  auto u32 = [](int64_t v) {
    return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
  };
  Read r;
  r.have = true;
  r.state.attempts = u32(st->column_int64(1));
  r.state.window_min = u32(st->column_int64(2));
  const uint32_t lock_min = u32(st->column_int64(3));
  const bool in_force = !st->column_is_null(4);
  LockStreak streak{};
  streak.locks = u32(st->column_int64(6));
  streak.last = st->column_int64(7);
  streak.run = u32(st->column_int64(8));
  streak.until = st->column_int64(9);
  streak.capped = streak.until >= kCappedUntil;
  r.check = in_force ? LockCheck::locked : LockCheck::unlocked;
  if (in_force) {
    r.state.since = st->column_int64(4);
    r.state.until = lock_until(r.state.since, lock_min, streak);
  }
  r.state.failures = u32(st->column_int64(5));
  r.beyond.streak = streak;
  // A cap is only one while its lock stands.
  if (!in_force) r.beyond.streak.capped = false;
  r.beyond.long_failures = st->column_int64(10);
  return r;
}

// The states of an account (kNoUid: none), a token (null: none) and the
// source of ip (null, or one not counted: none) in one statement, into
// reads by kind (0 account, 1 token, 2 source). The source is named under
// the prefix lengths the server last gave (its defaults at first); when
// they changed, it says so and the read runs once more.
bool read_states(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, const char *ip,
                 int ip_len, bool with_long, Read reads[3]) {
  if (!ctx->batch_prefixes) {
    ctx->batch_v4 = config_default(VARNEX_CONFIG_SOURCE_V4_PREFIX);
    ctx->batch_v6 = config_default(VARNEX_CONFIG_SOURCE_V6_PREFIX);
    ctx->batch_prefixes = true;
  }
  for (int run = 0; run < 2; ++run) {
    SourceName source{};
    const bool counted = ip != nullptr &&
                         source_of(ip, ip_len, ctx->batch_v4, ctx->batch_v6, &source) &&
                         !source_allowed(ip, ip_len);
    Statement *st = stmt_prepare(ctx, kStates);
    if (st == nullptr) return false;
    StmtReset reset(st);
    if (!bind_int64(st, 1, uid == kNoUid ? -1 : int64_t{uid}, "uid") ||
        !bind_blob(st, 2, nonce != nullptr ? nonce : reinterpret_cast<const unsigned char *>(""),
                   nonce != nullptr ? kNonceBytes : 0, "nonce") ||
        !bind_text(st, 3, counted ? source.text : "", counted ? source.len : 0, "source") ||
        !bind_int64(st, 4, with_long ? 1 : 0, "long") || !bind_int64(st, 5, ctx->batch_v4, "v4") ||
        !bind_int64(st, 6, ctx->batch_v6, "v6"))
      return false;
    bool again = false;
    for (;;) {
      const Step step = stmt_step(st);
      if (step == Step::done) break;
      if (step != Step::row) {
        VLOG("stmt_step(%s) error", slot_name(kStates.slot));
        return false;
      }
      const int64_t kind = st->column_int64(0);
      if (kind == -1) {
        ctx->batch_v4 = static_cast<uint32_t>(st->column_int64(1));
        ctx->batch_v6 = static_cast<uint32_t>(st->column_int64(2));
        again = true;
      } else if (kind >= 0 && kind < 3) {
        reads[kind] = read_row(st);
      }
    }
    if (!again) return true;
  }
  VLOG("the source prefix lengths changed twice during one read");
  return false;
}

LockCheck lock_state(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     VarnexLockState *out, Beyond *beyond = nullptr) {
  Existing opened = open_existing_database(ctx);
  if (opened == Existing::failed) return LockCheck::failed;
  if (opened == Existing::none) {
    if (out != nullptr) *out = default_state(kind);
    return LockCheck::unlocked;
  }
  // The server reads an account's or a token's in one statement.
  if (&kind != &kSourceKind && states_whole(ctx)) {
    Read reads[3];
    const bool token = who.nonce != nullptr;
    if (!read_states(ctx, token ? kNoUid : who.uid, who.nonce, nullptr, 0, beyond != nullptr,
                     reads))
      return LockCheck::failed;
    const Read &r = reads[token ? 1 : 0];
    if (!r.have) return LockCheck::failed;
    if (out != nullptr) *out = r.state;
    if (beyond != nullptr) *beyond = r.beyond;
    return r.check;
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
  } else if (states_whole(ctx)) {
    // The server names the prefix and reads the state in one statement.
    Read reads[3];
    if (!read_states(ctx, kNoUid, nullptr, ip, ip_len, false, reads)) return LockCheck::failed;
    if (reads[2].have) {
      state = reads[2].state;
      locked = reads[2].check;
    }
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
  } else if (states_whole(ctx)) {
    // The server reads both, the settings with them, in one statement.
    Read reads[3];
    if (!read_states(ctx, uid, nullptr, ip, ip_len, false, reads)) return -1;
    if (uid != kNoUid && !reads[0].have) return -1;
    if (reads[0].have) account_state = reads[0].state;
    if (reads[2].have) source_state = reads[2].state;
    if (reads[0].have && reads[0].check == LockCheck::locked) locked |= VARNEX_LOCKED_ACCOUNT;
    if (reads[2].have && reads[2].check == LockCheck::locked) locked |= VARNEX_LOCKED_SOURCE;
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
