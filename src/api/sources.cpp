// SPDX-License-Identifier: MIT
// Exported entry points since 6.4: attempts counted by source, the sources'
// locks, and an account's streak.
#include "context.h"
#include "failure.h"
#include "helper.h"
#include "lockstate.h"
#include "source.h"

namespace {
int lock_result(LockCheck check) {
  if (check == LockCheck::failed) return -1;
  return check == LockCheck::locked ? 1 : 0;
}

// The source a caller names, by address or CIDR, under the stored prefixes.
bool named_source(VarnexContext *ctx, const char *ip, int ip_len, SourceName *out) {
  uint32_t v4 = 0;
  uint32_t v6 = 0;
  return source_prefixes(ctx, &v4, &v6) && source_of(ip, ip_len, v4, v6, out);
}
}  // namespace

extern "C" {

int VarnexRecordAttempts(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                         VarnexFailure *out) try {
  if (!context_ok(ctx) || out == nullptr || (n > 0 && attempts == nullptr)) return -1;
  return record_failures(ctx, attempts, n, out, true) ? 0 : -1;
} catch (...) {
  if (out != nullptr) fail_all(out, n);
  return entry_failed(-1);
}

int VarnexGetSourceLockState(VarnexContext *ctx, const char *ip, int ip_len,
                             VarnexLockState *state) try {
  if (!context_ok(ctx) || ip == nullptr) return -1;
  return lock_result(source_lock_state(ctx, ip, ip_len, state));
} catch (...) {
  return entry_failed(-1);
}

int VarnexGetSignInLockState(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                             VarnexLockState *account, VarnexLockState *source) try {
  if (!context_ok(ctx)) return -1;
  return sign_in_lock_state(ctx, uid, ip, ip_len, account, source);
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedSources(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                            void *data, VarnexEntryCallback cb) try {
  if (!context_ok(ctx) || cb == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  return source_list(ctx, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexUnlockSource(VarnexContext *ctx, const char *ip, int ip_len) try {
  if (!context_ok(ctx) || ip == nullptr || !open_database(ctx)) return -1;
  SourceName source{};
  if (!named_source(ctx, ip, ip_len, &source)) return -1;
  return source_unlock(ctx, source) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexGetAccountStreak(VarnexContext *ctx, uid_t uid, VarnexLockState *state,
                           VarnexAccountStreak *out) try {
  if (!context_ok(ctx) || uid == kNoUid || out == nullptr) return -1;
  return lock_result(account_streak_state(ctx, uid, state, out));
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
