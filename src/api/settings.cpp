// SPDX-License-Identifier: MIT
// Exported entry points of the settings.
#include "config.h"
#include "context.h"
#include "helper.h"

namespace {
// The switch lives in the host's settings file and needs no database.
constexpr uint32_t kSwitchKey = VARNEX_CONFIG_ENABLE;
// One at a time, every key; the arrays hold the keys of 6.3.
constexpr uint32_t kLastKey = VARNEX_CONFIG_KEYS - 1;
constexpr uint32_t kLastArrayKey = VARNEX_CONFIG_TRUSTED_LOCK_MIN;
}  // namespace

extern "C" {

int VarnexConfigGet(VarnexContext *ctx, VarnexConfigKey key, uint32_t *value) try {
  auto k = static_cast<uint32_t>(key);
  if (!context_ok(ctx) || value == nullptr || k > kLastKey) return -1;
  if (k != kSwitchKey && !open_database(ctx)) return -1;
  return config_get(ctx, k, value) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexConfigSet(VarnexContext *ctx, VarnexConfigKey key, uint32_t value) try {
  auto k = static_cast<uint32_t>(key);
  if (!context_ok(ctx) || k > kLastKey || !config_check(k, value)) return -1;
  if (k != kSwitchKey && !open_database(ctx)) return -1;
  return config_set(ctx, k, value) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexConfigGetAll(VarnexContext *ctx, uint32_t *values) try {
  if (!context_ok(ctx) || values == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  return config_get_all(ctx, values) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexConfigSetAll(VarnexContext *ctx, const uint32_t *values) try {
  if (!context_ok(ctx) || values == nullptr) return -1;
  for (uint32_t k = 0; k <= kLastArrayKey; ++k)
    if (!config_check(k, values[k])) return -1;
  if (!open_database(ctx)) return -1;
  return config_set_all(ctx, values) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
