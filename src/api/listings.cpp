// SPDX-License-Identifier: MIT
// Exported entry points of the listings: a page of rows handed to the
// caller's callback, with the size of the whole set.
#include "context.h"
#include "helper.h"
#include "key.h"
#include "trusted.h"
#include "untrusted.h"
#include "user.h"

extern "C" {

int VarnexEnumTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                            void *data, VarnexTokenInfoCallback cb) try {
  if (!context_ok(ctx) || cb == nullptr || !open_database(ctx)) return -1;
  return token_list(ctx, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumTokens(VarnexContext *ctx, void *data, VarnexTokenInfoCallback cb) try {
  return VarnexEnumTokensLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumTrustedTokensLimited(VarnexContext *ctx, uid_t uid, int64_t offset, int64_t limit,
                                   int64_t *total, void *data, VarnexEntryCallback cb) try {
  if (!context_ok(ctx) || cb == nullptr || uid == kNoUid || !open_database(ctx)) return -1;
  return trust_list(ctx, uid, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumTrustedTokens(VarnexContext *ctx, uid_t uid, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumTrustedTokensLimited(ctx, uid, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                                  void *data, VarnexEntryCallback cb) try {
  if (!context_ok(ctx) || cb == nullptr || !open_database(ctx)) return -1;
  return trusted_list(ctx, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumLockedTokensLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                    int64_t *total, void *data, VarnexEntryCallback cb) try {
  if (!context_ok(ctx) || cb == nullptr || !open_database(ctx)) return -1;
  return untrusted_list(ctx, offset, limit, total, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data, VarnexEntryCallback cb) try {
  return VarnexEnumLockedAccountsLimited(ctx, 0, -1, nullptr, data, cb);
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
