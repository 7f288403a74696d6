// The seven settings: the feature switch in the host's settings file, the
// rest in table config with defaults.
#pragma once

#include <cstdint>

#include "context.h"

static_assert(varnex::kSettingCount == VARNEX_CONFIG_COUNT);

// A setting's value when none is stored (host.h); key 0..6.
constexpr uint32_t config_default(uint32_t key) { return varnex::kSettings[key].default_value; }

// 1 when key is 0..6 and value within its range (host.h).
int config_check(uint32_t key, uint32_t value);
// Reads one setting with its default; keys 1..6 need an open database.
int config_get(VarnexContext *ctx, uint32_t key, uint32_t *value);
// 1 when the feature switch is on as the context sees it: read once, and
// again only when the settings file is replaced or touched; 0 when off or
// unreadable.
int config_switch(VarnexContext *ctx);
// Stores one validated setting; keys 1..6 need an open database.
int config_set(VarnexContext *ctx, uint32_t key, uint32_t value);

// A minute setting in seconds, for binding as a 64-bit integer. Rows of
// config are read unvalidated, so minutes may be any 32-bit value; in 64
// bits the product can neither overflow nor turn negative.
inline int64_t config_seconds(uint32_t minutes, uint32_t seconds_per_minute) {
  return static_cast<int64_t>(minutes) * seconds_per_minute;
}
