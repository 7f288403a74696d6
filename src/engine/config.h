// SPDX-License-Identifier: MIT
// The seven settings: the feature switch in the host's settings file, the
// rest in table config with defaults.
#pragma once

#include <cstdint>
#include <span>

#include "context.h"

static_assert(varnex::kSettingCount == VARNEX_CONFIG_KEYS);

// A setting's value when none is stored (host.h).
constexpr uint32_t config_default(uint32_t key) { return varnex::kSettings[key].default_value; }

// True when key is a setting's and value within its range (host.h).
bool config_check(uint32_t key, uint32_t value);
// Reads one setting with its default; keys 1..6 need an open database.
bool config_get(VarnexContext *ctx, uint32_t key, uint32_t *value);
// True when the feature switch is on as the context sees it: read once, and
// again only when the settings file is replaced or touched; false when off
// or unreadable.
bool config_switch(VarnexContext *ctx);
// The stored settings (every key but the switch, 0 here), each with its
// default where no row holds it, read in one statement.
struct StoredSettings {
  uint32_t value[VARNEX_CONFIG_KEYS];
};
// Reads them into *out; false (logged) when a read failed. Needs an open
// database. The server's roles read one setting at a time: there only the
// keys listed are read (the others keep their defaults), kNoSetting's
// skipped.
bool config_read_stored(VarnexContext *ctx, StoredSettings *out, std::span<const uint32_t> keys);
// Stores one validated setting; keys 1..6 need an open database.
bool config_set(VarnexContext *ctx, uint32_t key, uint32_t value);
// Reads every setting into values[0..6] (the switch from the settings
// file); values is left alone on failure. Needs an open database.
bool config_get_all(VarnexContext *ctx, uint32_t *values);
// Stores values[0..6], validated by the caller, in key order; stops at the
// first failed write. Needs an open database.
bool config_set_all(VarnexContext *ctx, const uint32_t *values);

// The host's feature switch, read without a context: false when off or
// unreadable.
bool switch_on();
// Writes the feature switch into the settings file.
bool switch_set(bool on);

// A minute setting in seconds, for binding as a 64-bit integer. Rows of
// config are read unvalidated, so minutes may be any 32-bit value; in 64
// bits the product can neither overflow nor turn negative.
inline int64_t config_seconds(uint32_t minutes, uint32_t seconds_per_minute) {
  return static_cast<int64_t>(minutes) * seconds_per_minute;
}
