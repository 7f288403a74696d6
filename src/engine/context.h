// SPDX-License-Identifier: MIT
// The context every call carries: one connection to the store and the
// library's prepared statements, each in a fixed slot.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host.h"
#include "peltovarnex.h"
#include "store.h"

// Every statement slot, in its fixed order; the number VarnexFinalize logs
// for a slot is its position here.
#define VARNEX_STATEMENT_SLOTS(X) \
  X(stmt_config_get)              \
  X(stmt_config_set)              \
  X(stmt_config_get_all)          \
  X(stmt_config_del)              \
  X(stmt_sig_exist)               \
  X(stmt_sig_get)                 \
  X(stmt_sig_set)                 \
  X(stmt_token_add)               \
  X(stmt_token_get)               \
  X(stmt_token_count)             \
  X(stmt_token_get_all)           \
  X(stmt_token_touch)             \
  X(stmt_token_del)               \
  X(stmt_list_user)               \
  X(stmt_token_del_user)          \
  X(stmt_token_clean)             \
  X(stmt_trust_add)               \
  X(stmt_trust_del)               \
  X(stmt_trust_del_uid)           \
  X(stmt_trust_del_nonce)         \
  X(stmt_trust_clean)             \
  X(stmt_trust_in)                \
  X(stmt_trust_count)             \
  X(stmt_trust_get_all)           \
  X(stmt_ufail_shrink)            \
  X(stmt_ufail_add)               \
  X(stmt_ufail_ban)               \
  X(stmt_ujail_add)               \
  X(stmt_ujail_in)                \
  X(stmt_ujail_count)             \
  X(stmt_ujail_get_all)           \
  X(stmt_ujail_clean)             \
  X(stmt_ujail_pardon)            \
  X(stmt_tfail_shrink)            \
  X(stmt_tfail_add)               \
  X(stmt_tfail_ban)               \
  X(stmt_tjail_add)               \
  X(stmt_tjail_in)                \
  X(stmt_tjail_count)             \
  X(stmt_tjail_get_all)           \
  X(stmt_tjail_clean)             \
  X(stmt_tjail_pardon)            \
  X(stmt_sig_del)                 \
  X(stmt_token_owner)             \
  X(stmt_ustate)                  \
  X(stmt_ufail_forget)            \
  X(stmt_tstate)                  \
  X(stmt_tfail_forget)            \
  X(stmt_token_next)              \
  X(stmt_token_orphans)           \
  X(stmt_savepoint)               \
  X(stmt_release)                 \
  X(stmt_rollback_to)             \
  X(stmt_ufail_once)              \
  X(stmt_ujail_once)              \
  X(stmt_tfail_once)              \
  X(stmt_tjail_once)              \
  X(stmt_ustreak_get)             \
  X(stmt_ustreak_set)             \
  X(stmt_ustreak_forget)          \
  X(stmt_tstreak_get)             \
  X(stmt_tstreak_set)             \
  X(stmt_tstreak_forget)          \
  X(stmt_sfail_shrink)            \
  X(stmt_sfail_add)               \
  X(stmt_sfail_ban)               \
  X(stmt_sjail_add)               \
  X(stmt_sjail_in)                \
  X(stmt_sjail_count)             \
  X(stmt_sjail_get_all)           \
  X(stmt_sjail_clean)             \
  X(stmt_sjail_pardon)            \
  X(stmt_sstate)                  \
  X(stmt_sfail_forget)            \
  X(stmt_sfail_once)              \
  X(stmt_sjail_once)              \
  X(stmt_sstreak_get)             \
  X(stmt_sstreak_set)             \
  X(stmt_sstreak_forget)          \
  X(stmt_notice_add)              \
  X(stmt_notice_any)              \
  X(stmt_notice_take)             \
  X(stmt_dnotice_lock)            \
  X(stmt_dnotice_new)             \
  X(stmt_dnotice_any)             \
  X(stmt_dnotice_take)            \
  X(stmt_tfail_told)              \
  X(stmt_ujail_del_users)         \
  X(stmt_ustreak_del_users)       \
  X(stmt_history_add)             \
  X(stmt_history_list)            \
  X(stmt_history_prune)           \
  X(stmt_attempts)

// Where the last page of the token listing ended, so that the page after it
// can continue from its last row instead of stepping over offset rows again
// (valid only while the store is unchanged since, by its data version).
struct TokenPageEnd {
  bool valid;
  int64_t next_offset;  // the offset of the row after the page
  int64_t atime;        // the page's last row, in (atime, rowid) order
  int64_t rowid;
  unsigned data_version;  // the store's data version when the page was read
  bool counted;           // total holds the set's size as of that page
  int64_t total;
};

// The lock minutes a lock check read, and the data version of the store
// right after that check committed: while the version stays the same no
// connection has committed since, and the minutes stand.
struct CachedMinutes {
  bool valid;
  unsigned data_version;
  uint32_t minutes;
};

// The feature switch as a context last read it, with the identity and
// times of the settings file it was read from: while the file is the same,
// so is the switch (writers replace the file by a rename).
struct SeenSwitch {
  bool valid;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
  uint32_t value;
};

// What a live context holds in its magic field; a finalized one holds 0.
inline constexpr uint32_t kContextMagic = 0x56584e43;

// Made by context_create only, value-initialised: every slot and key null.
struct VarnexContext {
  // Checked at each entry (context_ok), so that a finalized or foreign
  // pointer is refused rather than used.
  uint32_t magic = kContextMagic;
  // The open store (the SQLite file or the PostgreSQL server), null until
  // the context opens it.
  std::unique_ptr<Store> store;
  // The wrapping key, read from its file on the context's first use of it,
  // in a guarded page that is readable only during a use (key.h); or null.
  unsigned char *wrap_key = nullptr;
  // The signing key, unsealed on the first tag into a guarded page that is
  // readable only during a use (key.h), and the sealed row it came from
  // (sealed key, then box nonce): a row that differs is a new key, unsealed
  // afresh. Null until the first tag.
  unsigned char *signing_key = nullptr;
  unsigned char signing_row[80 + 24] = {};
  TokenPageEnd token_page{};
  SeenSwitch seen_switch{};
  CachedMinutes lock_minutes[VARNEX_CONFIG_KEYS] = {};  // by setting key
  // The source prefix lengths the server's batch of attempts last said it
  // counts by (the defaults until it says otherwise): the batch names its
  // sources under them, and the server checks them in the same statement.
  uint32_t batch_v4 = 0, batch_v6 = 0;
  bool batch_prefixes = false;
  // Each slot's statement once prepared; the store owns them.
#define VARNEX_DECLARE_SLOT(name) Statement *name = nullptr;
  VARNEX_STATEMENT_SLOTS(VARNEX_DECLARE_SLOT)
#undef VARNEX_DECLARE_SLOT
};

// The host paths of the database (host.h); VARNEX_ROOT places them elsewhere.
using varnex::kDatabaseDir;
using varnex::kDatabaseFile;
using varnex::kNoUid;

// Opens the store that store.conf names (the SQLite file without it) and
// creates its schema, when the context has none yet. True when the store
// is open; on failure store stays null.
bool open_database(VarnexContext *ctx);
// What open_existing_database found.
enum class Existing { open, none, failed };
// As open_database, but only when the database file exists, so that a read
// creates nothing on disk: none when there is no database yet (nothing is
// recorded), failed (logged) when it could not be opened.
Existing open_existing_database(VarnexContext *ctx);

// The member name of a statement slot, for messages about it, and its
// position in the list, by which the store knows it.
const char *slot_name(Statement *VarnexContext::*slot);
size_t slot_index(Statement *VarnexContext::*slot);
inline constexpr size_t kSlotCount = 93;

// Starts libsodium and SQLite (both idempotent) and makes a new context,
// which opens its store at once when the feature switch is on; null on
// failure (logged).
VarnexContext *context_create();
// True when ctx is a live context from context_create.
bool context_ok(const VarnexContext *ctx);
// Closes the store (finalizing its statements), clears the magic and frees
// the context; true when every step succeeded.
bool context_destroy(VarnexContext *ctx);

// The name of the store that store.conf names into *name (no context needed).
bool context_store_name(std::string *name);
// The open store's own consistency check; opens the store first.
bool context_store_check(VarnexContext *ctx);
