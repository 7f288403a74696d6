// SPDX-License-Identifier: MIT
// Exported entry points of the store: its name and its consistency check.
#include <string>

#include "context.h"
#include "helper.h"

extern "C" {

int VarnexStoreName(void *data, VarnexTextCallback cb) try {
  if (cb == nullptr) return -1;
  std::string name;
  if (!context_store_name(&name)) return -1;
  cb(data, name.data(), name.size());
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexStoreCheck(VarnexContext *ctx) try {
  if (!context_ok(ctx)) return -1;
  return context_store_check(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexStoreSchema(VarnexContext *ctx, int64_t *schema, int64_t *oldest, int64_t *newest) try {
  long long at = 0, low = 0, high = 0;
  if (!context_ok(ctx) || schema == nullptr || oldest == nullptr || newest == nullptr ||
      ctx->store == nullptr || !ctx->store->schema_versions(&at, &low, &high))
    return -1;
  *schema = at;
  *oldest = low;
  *newest = high;
  return 0;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
