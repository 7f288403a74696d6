#include "context.h"

#include <fcntl.h>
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
#include "helper.h"
#include "key.h"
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
// Opens the store conf names for the context; 1 when open.
int open_store(VarnexContext *ctx, const StoreConf &conf) {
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
      return 0;
    }
    store = sqlite_store_open(dir, file, kSlotCount);
  }
  if (store == nullptr) return 0;
  store = store_in_use(std::move(store));
  ctx->store = store.release();
  for (auto slot : kSlots) ctx->*slot = nullptr;
  return 1;
}
}  // namespace

int open_database(VarnexContext *ctx) {
  // Every call opens the database first: its waits start here.
  if (ctx->store != nullptr) {
    ctx->store->begin_call();
    return 1;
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

int open_existing_database(VarnexContext *ctx) {
  if (ctx->store != nullptr) {
    ctx->store->begin_call();
    return 1;
  }
  // A server's store is there to be read; only the host's own file may be
  // missing.
  StoreConf conf;
  if (!store_conf_read(&conf)) return -1;
  if (conf.backend == Backend::postgresql) return open_store(ctx, conf) ? 1 : -1;
  char file[PATH_MAX];
  if (varnex_root_path(kDatabaseFile, file, sizeof file) != 0) {
    errno = ENAMETOOLONG;
    VLOG("stat error: %m");
    return -1;
  }
  struct stat st {};
  if (stat(file, &st) != 0) {
    // A missing directory or file both mean that nothing was ever recorded.
    if (errno == ENOENT) return 0;
    VLOG("stat error: %m");
    return -1;
  }
  return open_store(ctx, conf) ? 1 : -1;
}

VarnexContext *context_alloc() {
  auto *ctx = static_cast<VarnexContext *>(std::malloc(sizeof(VarnexContext)));
  if (ctx == nullptr) {
    VLOG("malloc failed: %m");
    return nullptr;
  }
  ctx->store = nullptr;
  ctx->wrap_key = nullptr;
  ctx->signing_key = nullptr;
  ctx->token_page = {};
  ctx->seen_switch = {};
  for (CachedMinutes &cached : ctx->lock_minutes) cached = {};
  return ctx;
}

int context_free(VarnexContext *ctx) {
  int ok = 1;
  if (ctx->store != nullptr) {
    ok = ctx->store->close() ? 1 : 0;
    delete ctx->store;
  }
  forget_wrap_key(ctx);
  forget_signing_key(ctx);
  std::free(ctx);
  return ok;
}

extern "C" {

int VarnexStoreName(void *data, VarnexTextCallback cb) try {
  if (cb == nullptr) return -1;
  StoreConf conf;
  if (!store_conf_read(&conf)) return -1;
  std::string name = store_name(conf);
  cb(data, name.data(), name.size());
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexStoreCheck(VarnexContext *ctx) try {
  if (ctx == nullptr || !open_database(ctx)) return -1;
  return ctx->store->check() ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
