// ==== locked-account listing (issue5) ====
#include "config.h"
#include "helper.h"
#include "untrusted.h"

namespace {
constexpr char kLogUnit[] = "untrusted";

constexpr Listing kLockedAccountListing = {
    &VarnexContext::stmt_ujail_count, "stmt_ujail_count", "SELECT count(1) FROM ujail",
    &VarnexContext::stmt_ujail_get_all, "stmt_ujail_get_all",
    "SELECT uid, time, ip, agent FROM ujail ORDER BY time LIMIT ?1 OFFSET ?2"};

// Locked accounts, oldest lock first; expired locks are dropped before anything is counted.
int untrusted_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                      void *data, VarnexEntryCallback cb) {
  uint32_t lock_min = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &lock_min) ||
      !untrusted_clean(ctx, lock_min))
    return 0;
  return LISTING_ENTRIES(ctx, kLockedAccountListing, nullptr, offset, limit, total, EntryKey::uid,
                         data, cb);
}
}  // namespace

extern "C" {

int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                    int64_t *total, void *data, VarnexEntryCallback cb) {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  return untrusted_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
}

int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data, VarnexEntryCallback cb) {
  return VarnexEnumLockedAccountsLimited(ctx, 0, -1, nullptr, data, cb);
}

}  // extern "C"
