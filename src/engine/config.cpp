// SPDX-License-Identifier: MIT
// The seven settings and the feature switch.
#include "config.h"

#include <sys/stat.h>

#include <climits>

#include "common.h"
#include "helper.h"
#include "peltoplatform.h"

namespace {
constexpr char kLogUnit[] = "config";
using varnex::kSettingsFile;
constexpr uint32_t kSwitchKey = VARNEX_CONFIG_ENABLE;
constexpr uint32_t kLastKey = VARNEX_CONFIG_TRUSTED_LOCK_MIN;

bool write_switch(uint32_t value) {
  if (PLIBCFileLock(PLIBC_LOCK_EXCLUSIVE, 5) < 0) {
    VLOG("PLIBCFileLock() failed, peltoerr=[0x%04X]", static_cast<unsigned>(PLIBCErrGet()));
    return false;
  }
  int rc = value != 0 ? PLIBCFileSetKeyValue(kSettingsFile, "varnex", "yes", 0)
                      : PLIBCFileRemoveKey(kSettingsFile, "varnex");
  PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  return rc >= 0;
}

// The feature switch; unknown (logged) when the settings file's lock could
// not be taken.
enum class Switch { off, on, unknown };
Switch read_switch() {
  if (PLIBCFileLock(PLIBC_LOCK_SHARED, 5) < 0) {
    VLOG("PLIBCFileLock() failed, peltoerr=[0x%04X]", static_cast<unsigned>(PLIBCErrGet()));
    return Switch::unknown;
  }
  int on = PLIBCFileCheckKeyValue(kSettingsFile, "varnex", "yes", 0);
  PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  return on != 0 ? Switch::on : Switch::off;
}
}  // namespace

namespace {
bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The settings file's identity and times into *st; false when it cannot be
// looked at (then nothing is kept).
bool stat_settings(struct stat *st) {
  char path[PATH_MAX];
  return varnex_root_path(kSettingsFile, path, sizeof path) == 0 && ::stat(path, st) == 0;
}

// The switch for a context: the value it read last while the settings file
// is the same file with the same times, else read again (under the lock)
// and kept with what the file looked like before the read.
Switch context_switch(VarnexContext *ctx) {
  SeenSwitch &seen = ctx->seen_switch;
  struct stat st {};
  bool stated = stat_settings(&st);
  if (stated && seen.valid && seen.dev == st.st_dev && seen.ino == st.st_ino &&
      seen.size == st.st_size && same_time(seen.mtime, st.st_mtim) &&
      same_time(seen.ctime, st.st_ctim))
    return seen.value != 0 ? Switch::on : Switch::off;
  Switch on = read_switch();
  seen.valid = stated && on != Switch::unknown;
  if (seen.valid)
    seen = {
        true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, on == Switch::on ? 1u : 0u};
  return on;
}
}  // namespace

bool config_switch(VarnexContext *ctx) { return context_switch(ctx) == Switch::on; }

// An unreadable switch counts as off.
bool switch_on() { return read_switch() == Switch::on; }

bool switch_set(bool on) { return write_switch(on ? 1 : 0); }

bool config_check(uint32_t key, uint32_t value) {
  if (key >= static_cast<uint32_t>(varnex::kSettingCount)) return false;
  const varnex::SettingInfo &s = varnex::kSettings[key];
  return value >= s.min && value <= s.max;
}

bool config_get(VarnexContext *ctx, uint32_t key, uint32_t *value) {
  if (key == kSwitchKey) {
    // A value read from a file we could not lock is no value: a caller that
    // writes it back would switch the feature off.
    Switch on = context_switch(ctx);
    if (on == Switch::unknown) return false;
    *value = on == Switch::on ? 1 : 0;
    return true;
  }
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_config_get,
                          "SELECT COALESCE(MAX(value), ?2) FROM config WHERE key = ?1 LIMIT 1",
                          "SELECT " VARNEX_PG_SCHEMA ".config_value($1::bigint, $2::bigint)"}))
    return false;
  Statement *st = ctx->stmt_config_get;
  StmtReset reset(st);
  if (!bind_int64(st, 1, key, "key") || !bind_int64(st, 2, config_default(key), "value"))
    return false;
  if (!stmt_row(st)) return false;
  // The row is taken as it stands: its low 32 bits, as the 32-bit reader
  // gives them.
  *value = static_cast<uint32_t>(st->column_int64(0));
  return true;
}

bool config_set(VarnexContext *ctx, uint32_t key, uint32_t value) {
  if (key == kSwitchKey) return write_switch(value);
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_config_set, "REPLACE INTO config VALUES (?1, ?2)",
                          "SELECT * FROM " VARNEX_PG_SCHEMA ".config_put($1::bigint, $2::bigint)"}))
    return false;
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_config_del, "DELETE FROM config WHERE key = ?1",
                          "SELECT * FROM " VARNEX_PG_SCHEMA ".config_drop($1::bigint)"}))
    return false;
  StmtReset reset_set(ctx->stmt_config_set);
  StmtReset reset_del(ctx->stmt_config_del);
  // A default is never stored: its row goes.
  Statement *st = value == config_default(key) ? ctx->stmt_config_del : ctx->stmt_config_set;
  if (!bind_int64(st, 1, key, "key")) return false;
  if (st == ctx->stmt_config_set && !bind_int64(st, 2, value, "value")) return false;
  return stmt_done(st);
}

namespace {
constexpr StmtSlot kConfigAll{&VarnexContext::stmt_config_get_all, "SELECT key, value FROM config",
                              "SELECT key, value FROM config"};
}  // namespace

bool config_read_stored(VarnexContext *ctx, StoredSettings *out, std::span<const uint32_t> keys) {
  StoredSettings read{};
  for (uint32_t k = 1; k < VARNEX_CONFIG_KEYS; ++k) read.value[k] = config_default(k);
  if (ctx->store->backend() != Backend::sqlite) {
    for (uint32_t k : keys)
      if (k != kSwitchKey && k < VARNEX_CONFIG_KEYS && !config_get(ctx, k, &read.value[k]))
        return false;
    *out = read;
    return true;
  }
  Statement *st = stmt_prepare(ctx, kConfigAll);
  if (st == nullptr) return false;
  StmtReset reset(st);
  Step rc;
  while ((rc = stmt_step(st)) == Step::row) {
    // As config_get reads a row: compared in 64 bits, its low 32 bits kept.
    const int64_t k = st->column_int64(0);
    if (k >= 1 && k < VARNEX_CONFIG_KEYS)
      read.value[k] = static_cast<uint32_t>(st->column_int64(1));
  }
  if (rc != Step::done) {
    VLOG("stmt_step(stmt_config_get_all) error");
    return false;
  }
  *out = read;
  return true;
}

bool config_get_all(VarnexContext *ctx, uint32_t *values) {
  Statement *st = stmt_prepare(ctx, kConfigAll);
  if (st == nullptr) return false;
  // Filled in a copy: a failure leaves the caller's array alone, and never
  // passes defaults off as the stored settings.
  uint32_t read[VARNEX_CONFIG_COUNT];
  for (uint32_t k = 0; k <= kLastKey; ++k) read[k] = config_default(k);
  {
    StmtReset reset(st);
    Step rc;
    while ((rc = stmt_step(st)) == Step::row) {
      // Keys are compared in 64 bits, so a foreign key such as 2^32 + 1 is
      // not taken for key 1.
      int64_t k = st->column_int64(0);
      if (k >= 0 && k <= kLastKey) read[k] = static_cast<uint32_t>(st->column_int64(1));
    }
    if (rc != Step::done) return false;
  }
  // Index 0 always reflects the settings file, whatever a row says.
  if (!config_get(ctx, kSwitchKey, &read[kSwitchKey])) return false;
  for (uint32_t k = 0; k <= kLastKey; ++k) values[k] = read[k];
  return true;
}

bool config_set_all(VarnexContext *ctx, const uint32_t *values) {
  for (uint32_t k = 0; k <= kLastKey; ++k)
    if (!config_set(ctx, k, values[k])) return false;
  return true;
}
