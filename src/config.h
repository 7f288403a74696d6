// The seven settings: the feature switch in the host's settings file, the
// rest in table config with defaults.
#pragma once

#include <cstdint>

#include "context.h"

inline constexpr uint32_t kConfigDefaults[VARNEX_CONFIG_COUNT] = {0, 5, 1, 30, 10, 1, 30};

// 1 when key is 0..6 and value within its range.
int config_check(uint32_t key, uint32_t value);
// Reads one setting with its default; keys 1..6 need an open database.
int config_get(VarnexContext *ctx, uint32_t key, uint32_t *value);
// Stores one validated setting; keys 1..6 need an open database.
int config_set(VarnexContext *ctx, uint32_t key, uint32_t value);
