// ==== locked-token listing (issue5) ====
#include "config.h"
#include "helper.h"
#include "trusted.h"

namespace {
constexpr char kLogUnit[] = "trusted";

constexpr Listing kLockedTokenListing = {
    &VarnexContext::stmt_tjail_count, "stmt_tjail_count", "SELECT count(1) FROM tjail",
    &VarnexContext::stmt_tjail_get_all, "stmt_tjail_get_all",
    "SELECT nonce, time, ip, agent FROM tjail ORDER BY time LIMIT ?1 OFFSET ?2"};

// Locked tokens, oldest lock first; expired locks are dropped before anything is counted.
int trusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                    VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &lock_min) || !trusted_clean(ctx, lock_min))
    return 0;
  return LISTING_ENTRIES(ctx, kLockedTokenListing, nullptr, offset, limit, total, EntryKey::token_id,
                         data, cb);
}
}  // namespace

extern "C" {

int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                  int64_t *total, void *data, VarnexEntryCallback cb) {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  return trusted_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
}

int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb) {
  return VarnexEnumLockedTokensLimited(ctx, 0, -1, nullptr, data, cb);
}

}  // extern "C"
