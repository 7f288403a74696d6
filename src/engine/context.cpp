// SPDX-License-Identifier: MIT
#include "context.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common.h"
#include "config.h"
#include "helper.h"
#include "key.h"
#include "mail.h"
#include "state.h"
#include "store_conf.h"
#include "store_pg_module.h"

namespace {
constexpr char kLogUnit[] = "context";

// The slots in their fixed order, for the walk that finalizes them.
constexpr Statement *VarnexContext::*kSlots[] = {
#define VARNEX_SLOT_MEMBER(name) &VarnexContext::name,
    VARNEX_STATEMENT_SLOTS(VARNEX_SLOT_MEMBER)
#undef VARNEX_SLOT_MEMBER
};
static_assert(sizeof kSlots / sizeof kSlots[0] == kSlotCount);
constexpr const char *kSlotNames[] = {
#define VARNEX_SLOT_NAME(name) #name,
    VARNEX_STATEMENT_SLOTS(VARNEX_SLOT_NAME)
#undef VARNEX_SLOT_NAME
};

}  // namespace

namespace {
// Opens the store conf names for the context; true when open.
bool open_store(VarnexContext *ctx, const StoreConf &conf) {
  std::unique_ptr<Store> store;
  if (conf.backend == Backend::postgresql) {
    // The server's backend is a module, loaded for such a host only.
    if (const PgModule *pg = pg_module()) store = pg->open(conf, kSlotCount, kStoreWaitMs);
  } else {
    char dir[PATH_MAX];
    char file[PATH_MAX];
    if (varnex_root_path(kDatabaseDir, dir, sizeof dir) != 0 ||
        varnex_root_path(kDatabaseFile, file, sizeof file) != 0) {
      errno = ENAMETOOLONG;
      VLOG("mkdir error: %m");
      return false;
    }
    // SQLite opens by name: the file and its directories are checked first.
    if (!varnex::state_file_ok(file)) {
      VLOG("open_database failed: %s: %m", file);
      return false;
    }
    store = sqlite_store_open(dir, file, kSlotCount);
  }
  if (store == nullptr) return false;
  ctx->store = store_in_use(std::move(store));
  for (auto slot : kSlots) ctx->*slot = nullptr;
  // Notices that a process killed after its lock's commit left unsent.
  notices_send(ctx);
  return true;
}
}  // namespace

namespace {
// Closes a store that went stale (store.h), so that the call opens it
// afresh: a long-lived context (the daemon's) would otherwise write on into
// a file that was deleted or replaced, or wait on locks it cannot release.
// What the context remembered of the old connection goes with it.
void drop_if_stale(VarnexContext *ctx) {
  if (ctx->store == nullptr) return;
  const char *why = ctx->store->stale();
  if (why == nullptr) return;
  VLOG("store reopened: %s", why);
  ctx->store->close();
  ctx->store.reset();
  for (auto slot : kSlots) ctx->*slot = nullptr;
  ctx->token_page = {};
  for (auto &cached : ctx->lock_minutes) cached = {};
}
}  // namespace

bool open_database(VarnexContext *ctx) {
  drop_if_stale(ctx);
  // Every call opens the database first: its waits start here.
  if (ctx->store != nullptr) {
    ctx->store->begin_call();
    return true;
  }
  StoreConf conf;
  return store_conf_read(&conf) && open_store(ctx, conf);
}

const char *slot_name(Statement *VarnexContext::*slot) {
  size_t i = slot_index(slot);
  return i < kSlotCount ? kSlotNames[i] : "?";
}

size_t slot_index(Statement *VarnexContext::*slot) {
  size_t i = 0;
  while (i < kSlotCount && kSlots[i] != slot) ++i;
  return i;
}

Existing open_existing_database(VarnexContext *ctx) {
  drop_if_stale(ctx);
  if (ctx->store != nullptr) {
    ctx->store->begin_call();
    return Existing::open;
  }
  // A server's store is there to be read; only the host's own file may be
  // missing.
  StoreConf conf;
  if (!store_conf_read(&conf)) return Existing::failed;
  if (conf.backend == Backend::postgresql)
    return open_store(ctx, conf) ? Existing::open : Existing::failed;
  char file[PATH_MAX];
  if (varnex_root_path(kDatabaseFile, file, sizeof file) != 0) {
    errno = ENAMETOOLONG;
    VLOG("stat error: %m");
    return Existing::failed;
  }
  struct stat st {};
  if (stat(file, &st) != 0) {
    // A missing directory or file both mean that nothing was ever recorded.
    if (errno == ENOENT) return Existing::none;
    VLOG("stat error: %m");
    return Existing::failed;
  }
  return open_store(ctx, conf) ? Existing::open : Existing::failed;
}

VarnexContext *context_create() {
  // sodium_init is idempotent and thread-safe (1 when libsodium was already
  // started) and starts its random source; like SQLite, libsodium is never
  // closed down again, as the host may use it too.
  if (sodium_init() < 0) {
    VLOG("sodium_init error: %m");
    return nullptr;
  }
  // Idempotent; SQLite is never shut down again: that is process-wide and
  // would pull it from under the host's own connections.
  if (sqlite3_initialize() != SQLITE_OK) {
    VLOG("sqlite3_initialize error: %m");
    return nullptr;
  }
  auto *ctx = new (std::nothrow) VarnexContext();
  if (ctx == nullptr) {
    VLOG("malloc failed: %m");
    return nullptr;
  }
  if (config_switch(ctx) && !open_database(ctx)) {
    context_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

bool context_ok(const VarnexContext *ctx) { return ctx != nullptr && ctx->magic == kContextMagic; }

bool context_destroy(VarnexContext *ctx) {
  bool ok = true;
  if (ctx->store != nullptr) {
    ok = ctx->store->close();
    ctx->store.reset();
  }
  forget_wrap_key(ctx);
  forget_signing_key(ctx);
  // Cleared before the memory goes, so that a later call with this pointer
  // is refused while the memory still reads as it was.
  ctx->magic = 0;
  delete ctx;
  return ok;
}

bool context_store_name(std::string *name) {
  StoreConf conf;
  if (!store_conf_read(&conf)) return false;
  *name = store_name(conf);
  return true;
}

bool context_store_check(VarnexContext *ctx) { return open_database(ctx) && ctx->store->check(); }
