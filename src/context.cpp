#include "context.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "helper.h"
#include "key.h"
#include "store_conf.h"
#include "store_pg_module.h"

namespace {
constexpr char kLogUnit[] = "context";

constexpr char kConnectionSettings[] =
    "PRAGMA secure_delete = true;PRAGMA foreign_keys = ON;PRAGMA synchronous = FULL;";
// Switching a new file to WAL takes a lock the busy handler is not asked
// about; processes that open a fresh database together retry it this often,
// kWalRetryMicros apart.
constexpr char kWalMode[] = "PRAGMA journal_mode = WAL";
constexpr int kWalAttempts = 300;
constexpr useconds_t kWalRetryMicros = 10000;

// The persisted file format: these declarations are never altered.
// IMMEDIATE: processes creating it together wait for each other's lock
// instead of failing to upgrade a read.
constexpr char kSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS config(key INT PRIMARY KEY ASC,value INT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sig(key BLOB NOT NULL,nonce BLOB NOT NULL,x NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS token(nonce BLOB PRIMARY KEY ASC,ctime INT NOT NULL,"
    "uid INT NOT NULL,atime INT NOT NULL,ip TEXT NOT NULL,agent TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS trust(uid INT NOT NULL,nonce BLOB NOT NULL,time INT NOT NULL,"
    "ip TEXT NOT NULL,agent TEXT NOT NULL,"
    "FOREIGN KEY(nonce) REFERENCES token(nonce) ON DELETE CASCADE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_trust ON trust(uid ASC,nonce ASC);"
    "CREATE TABLE IF NOT EXISTS ufail(uid INT NOT NULL,time INT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ix_ufail ON ufail(uid ASC,time DESC);"
    "CREATE TABLE IF NOT EXISTS ujail(uid INT PRIMARY KEY ASC,time INT NOT NULL,"
    "ip TEXT NOT NULL,agent TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tfail(nonce BLOB NOT NULL,time INT NOT NULL,"
    "FOREIGN KEY(nonce) REFERENCES token(nonce) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS ix_tfail ON tfail(nonce ASC,time DESC);"
    "CREATE TABLE IF NOT EXISTS tjail(nonce BLOB PRIMARY KEY ASC,time INT NOT NULL,"
    "ip TEXT NOT NULL,agent TEXT NOT NULL,"
    "FOREIGN KEY(nonce) REFERENCES token(nonce) ON DELETE CASCADE);"
    // The time orders every shrink, clean and token page ranges over: without
    // them each of those scans its whole table, inside the write lock.
    "CREATE INDEX IF NOT EXISTS ix_ufail_time ON ufail(time);"
    "CREATE INDEX IF NOT EXISTS ix_tfail_time ON tfail(time);"
    "CREATE INDEX IF NOT EXISTS ix_ujail_time ON ujail(time);"
    "CREATE INDEX IF NOT EXISTS ix_tjail_time ON tjail(time);"
    "CREATE INDEX IF NOT EXISTS ix_token_atime ON token(atime);"
    "COMMIT";
// The schema's tables and indexes; when all are there, opening reads only.
// A database made before the time indexes gets them on its next open.
constexpr char kSchemaPresent[] =
    "SELECT count(1) = 16 FROM sqlite_master WHERE name IN ('config','sig','token','trust',"
    "'ix_trust','ufail','ix_ufail','ujail','tfail','ix_tfail','tjail','ix_ufail_time',"
    "'ix_tfail_time','ix_ujail_time','ix_tjail_time','ix_token_atime')";
// A file is compacted when its free pages are at least this share of it:
// VACUUM rewrites the whole file under the write lock, too dear for every
// open.
constexpr sqlite3_int64 kVacuumFreeShareDivisor = 4;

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

// Runs a batch; on failure logs SQLite's own text under what, and frees it.
int exec_batch(sqlite3 *db, const char *sql, const char *what) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return 1;
  VLOG("%s error: %s", what, err != nullptr ? err : "");
  sqlite3_free(err);
  return 0;
}

// The first column of a one-row query as an integer; -1 when it fails.
sqlite3_int64 query_int(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = nullptr;
  sqlite3_int64 value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

// WAL mode, retried while another process holds the lock the switch needs.
// A file in WAL mode already stays so without any lock.
int use_wal(sqlite3 *db) {
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kWalAttempts; ++attempt) {
    char *err = nullptr;
    rc = sqlite3_exec(db, kWalMode, nullptr, nullptr, &err);
    sqlite3_free(err);
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) break;
    usleep(kWalRetryMicros);
  }
  if (rc == SQLITE_OK) return 1;
  VLOG("pragma error: %s", sqlite3_errmsg(db));
  return 0;
}

// Creates what the schema lacks; a database that has it all is only read.
int ensure_schema(sqlite3 *db) {
  if (query_int(db, kSchemaPresent) == 1) return 1;
  return exec_batch(db, kSchema, "create table");
}

// Compacts the file only when much of it is free pages. A VACUUM that
// cannot run now (another process writing) is left for a later open.
void compact_if_worth_it(sqlite3 *db) {
  sqlite3_int64 free_pages = query_int(db, "PRAGMA freelist_count");
  sqlite3_int64 pages = query_int(db, "PRAGMA page_count");
  if (free_pages <= 0 || pages <= 0 || free_pages * kVacuumFreeShareDivisor < pages) return;
  // The copy VACUUM builds is kept in memory rather than in a temporary
  // file (about 0.93 of the time on a 40 MB file), for this statement only.
  exec_batch(db, "PRAGMA temp_store = MEMORY;VACUUM", "vacuum");
  exec_batch(db, "PRAGMA temp_store = DEFAULT", "vacuum");
}

sqlite3 *close_failed(sqlite3 *db) {
  sqlite3_close(db);
  return nullptr;
}
}  // namespace

sqlite3 *open_sqlite_file() {
  char dir[PATH_MAX];
  char file[PATH_MAX];
  if (varnex_root_path(kDatabaseDir, dir, sizeof dir) != 0 ||
      varnex_root_path(kDatabaseFile, file, sizeof file) != 0) {
    errno = ENAMETOOLONG;
    VLOG("mkdir error: %m");
    return nullptr;
  }
  // The directory and the file are ours: a link in the place of either is
  // refused, or root would create the database wherever it points. Parents
  // are made only when missing (a fresh root): an existing host has them, and
  // every open would otherwise pay a mkdir per ancestor.
  bool made = varnex::make_own_dir(dir, 0700);
  if (!made && errno == ENOENT) {
    varnex::make_parent_dirs(dir);
    made = varnex::make_own_dir(dir, 0700);
  }
  if (!made) {
    VLOG("mkdir error: %m");
    return nullptr;
  }
  errno = 0;
  // A new file is owner-only. It is created 0600 here rather than under a
  // temporary umask of 077: the umask is process-wide, and two threads
  // opening contexts at once could leave the host program's umask at 077.
  // SQLite gives its -wal and -shm files the database file's mode.
  int fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int create_errno = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(file, &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // The cause is the first system call that failed: the create above, or
    // SQLite's own. errno by now is that of SQLite's last try (a read-only
    // open of a file that was never made says "No such file").
    errno = create_errno != 0 ? create_errno : db != nullptr ? sqlite3_system_errno(db) : errno;
    VLOG("open_database failed: %s, %m", sqlite3_errstr(rc));
    return close_failed(db);
  }
  rc = sqlite3_busy_handler(db, busy_handler, nullptr);
  if (rc != SQLITE_OK) {
    VLOG("sqlite3_busy_handler error: %s", sqlite3_errstr(rc));
    return close_failed(db);
  }
  if (!exec_batch(db, kConnectionSettings, "pragma") || !use_wal(db))
    return close_failed(db);
  if (!ensure_schema(db)) return close_failed(db);
  compact_if_worth_it(db);
  return db;
}

namespace {
// Opens the store conf names for the context; 1 when open.
int open_store(VarnexContext *ctx, const StoreConf &conf) {
  std::unique_ptr<Store> store;
  if (conf.backend == Backend::postgresql) {
    // The server's backend is a module, loaded for such a host only.
    if (const PgModule *pg = pg_module()) store = pg->open(conf, kSlotCount, kStoreWaitMs);
  } else if (sqlite3 *db = open_sqlite_file()) {
    store = sqlite_store(db, kSlotCount);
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

int busy_handler(void *, int count) {
  if (count > 299) return 0;
  usleep(100000);
  return 1;
}

VarnexContext *context_alloc() {
  auto *ctx = static_cast<VarnexContext *>(std::malloc(sizeof(VarnexContext)));
  if (ctx == nullptr) {
    VLOG("malloc failed: %m");
    return nullptr;
  }
  ctx->store = nullptr;
  ctx->wrap_key = nullptr;
  ctx->token_page = {};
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
