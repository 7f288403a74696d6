// SPDX-License-Identifier: MIT
// The SQLite backend of the store: the host's own database file, through one
// connection and a prepared statement per slot.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "log_dirsync.h"
#include "store.h"

namespace {
constexpr char kLogUnit[] = "store_sqlite";
#define VLOG(...) varnex::log_at(kLogUnit, __LINE__, __VA_ARGS__)

// SQLite's own busy timeout's steps (milliseconds), then its last step
// again until the bound: a wait about as long as the writer ahead holds
// the lock, not a tenth of a second for every contention.
constexpr int kBusySteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kBusyStepCount = sizeof kBusySteps / sizeof kBusySteps[0];

int64_t now_us() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The log is copied back and emptied once it holds this much: a connection
// that opens the file alone rebuilds the log's index by reading all of it,
// so a process per attempt pays for every frame the log holds. Measured
// over 3,000 attempts of a process each: 256 KiB 0.63 ms an attempt, 1 MiB
// 0.77, 4 MiB 1.2; 64 KiB empties the log too often to gain more.
constexpr sqlite3_int64 kWalBoundBytes = sqlite3_int64{256} << 10;
// A connection that stays open keeps the log's index alive for every
// connection that opens beside it, so none of them reads the log whole:
// after this many commits of its own its bound is SQLite's usual one
// (about 1000 pages), and its commits pay the log's emptying (two syncs
// and a restart's) that much less often. When it closes, the next
// connection alone reads that log once and bounds it again.
constexpr int kLongLivedCommits = 64;
constexpr sqlite3_int64 kWalLongBoundBytes = sqlite3_int64{4} << 20;
// How long the writer that empties the log waits for readers still on it
// (it holds the writers' queue meanwhile); one that cannot is retried by
// the next commit.
constexpr int kCheckpointWaitMs = 50;

// Where a wait must end, shared by the queue and SQLite's busy handler so
// that one write waits kStoreWaitMs in all: 0 when no write is waiting.
struct WaitBound {
  int64_t until_us = 0;
};

// A writer whose turn in the queue came looks this often: no writer of the
// queue is ahead of it, so the lock is held by one outside it (varnexctl,
// another program), whose gaps between transactions may be a few ms; the
// growing steps would sleep through each of them and lose every retry.
constexpr int kTurnPollMs = 1;

int busy_handler(void *arg, int count) {
  const int64_t until = arg != nullptr ? static_cast<WaitBound *>(arg)->until_us : 0;
  // The write's own bound ends the wait: counting the short polls as the
  // growing steps would give up long before it.
  if (until != 0) {
    const int64_t left = until - now_us();
    if (left <= 0) return 0;
    usleep(static_cast<useconds_t>(std::min(left, int64_t{kTurnPollMs} * 1000)));
    return 1;
  }
  const int ms = sqlite_busy_wait_ms(count);
  if (ms <= 0) return 0;
  usleep(static_cast<useconds_t>(ms) * 1000);
  return 1;
}

// The writers of one database file wait in a queue, served in the order
// they came: SQLite's busy handler only sleeps and retries, and a writer
// that has slept long loses each retry to those that came after it. The
// queue is a side file beside the database, owner-only: a ticket counter
// at its start, taken under a lock on its first byte, and one locked byte
// per ticket, held by its writer until its transaction ends. A writer waits
// for its predecessor's byte to be free. The locks are the open file's own
// (a thread's connection queues against another's), and go with the
// process: a writer killed in its turn frees it.
class WriterQueue {
 public:
  WriterQueue() = default;
  WriterQueue(const WriterQueue &) = delete;
  WriterQueue &operator=(const WriterQueue &) = delete;
  ~WriterQueue() { close(); }

  // Opens (root creating it) the side file at path; a file that is not
  // ours alone (another owner, a link, group or other access) is refused,
  // since whoever can open it can stall every writer. Without the file the
  // writers are left to SQLite's own lock alone.
  void open(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      VLOG("writer queue open error: %m");
      return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_nlink != 1) {
      VLOG("writer queue refused: not the owner's alone");
      ::close(fd);
      return;
    }
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

  // Waits for this writer's turn until until_us; false when the bound
  // passed first (the caller then does not write). Without the file, at
  // once true.
  bool enter(int64_t until_us) {
    if (fd_ < 0 || held_) return true;
    int64_t pause = kFirstPauseUs;
    while (!lock(kTicketByte, F_WRLCK)) {
      if (!pause_until(until_us, &pause)) return false;
    }
    uint64_t ticket = 0;
    const bool counted = pread(fd_, &ticket, sizeof ticket, 0) >= 0;
    uint64_t next = ticket + 1;
    // A counter that cannot be kept leaves this writer to SQLite's lock.
    const bool taken =
        counted && pwrite(fd_, &next, sizeof next, 0) == sizeof next && lock(slot(ticket), F_WRLCK);
    unlock(kTicketByte);
    if (!taken) return true;
    ticket_ = ticket;
    held_ = true;
    if (ticket == 0) return true;
    pause = kFirstPauseUs;
    while (held_by_other(slot(ticket - 1))) {
      if (!pause_until(until_us, &pause)) {
        leave();
        return false;
      }
    }
    return true;
  }
  // The writer's turn ends: its successor may begin.
  void leave() {
    if (!held_) return;
    unlock(slot(ticket_));
    held_ = false;
  }

 private:
  static constexpr off_t kTicketByte = 0;
  static constexpr off_t kFirstSlot = 4096;
  static constexpr uint64_t kSlots = uint64_t{1} << 40;
  // The first writer in line looks often (its turn is near); the pauses
  // grow to a millisecond for those further back.
  static constexpr int64_t kFirstPauseUs = 50;
  static constexpr int64_t kLongestPauseUs = 1000;

  static off_t slot(uint64_t ticket) { return kFirstSlot + static_cast<off_t>(ticket % kSlots); }
  bool lock(off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  void unlock(off_t at) { lock(at, F_UNLCK); }
  bool held_by_other(off_t at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    // A lock that cannot be asked about is taken as free: the queue orders
    // writers, SQLite's lock still excludes them.
    return fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }
  static bool pause_until(int64_t until_us, int64_t *pause) {
    const int64_t left = until_us - now_us();
    if (left <= 0) return false;
    usleep(static_cast<useconds_t>(std::min(*pause, left)));
    *pause = std::min(*pause * 2, kLongestPauseUs);
    return true;
  }

  int fd_ = -1;
  bool held_ = false;
  uint64_t ticket_ = 0;
};

// A log restarted in place (rather than emptied) is cut back to the bound.
constexpr char kConnectionSettings[] =
    "PRAGMA secure_delete = true;PRAGMA foreign_keys = ON;PRAGMA synchronous = FULL;"
    "PRAGMA journal_size_limit = 262144;";
// A bulk writer (Store::bulk_writes) of the sweep's batches: each batch of
// ~50 ms dirties some 10 to 20 MiB of pages (random token ids spread it over
// every index), which SQLite's default 2 MiB cache spills to the log and
// reads back, and which the log's bound would copy into the file after
// every batch; the next batch dirties most of the same pages again. Its
// cache (in KiB) and its log's bound, which the first commit after it ends
// brings back to the usual one. Measured at 300,000 tokens: the batches'
// commits took 18.2 s with the usual bound, 12.3 s with this one.
constexpr char kBulkCache[] = "PRAGMA cache_size = -32768";
constexpr sqlite3_int64 kBulkWalBoundBytes = sqlite3_int64{64} << 20;
// The writers' queue beside the database file (WriterQueue).
constexpr char kQueueSuffix[] = "-writers";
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
    // The sweep removes vanished accounts' tokens by uid, and each removed
    // token's trust rows by nonce (the foreign key): without these, every
    // token removed scans both tables.
    "CREATE INDEX IF NOT EXISTS ix_token_uid ON token(uid);"
    "CREATE INDEX IF NOT EXISTS ix_trust_nonce ON trust(nonce);"
    // The outbox of lock notices: written with the lock, deleted as sent;
    // an id is never given twice within a file (a notice retried after a
    // crash is known by its id and time in the notification log), and the
    // random tag tells a new file's rows from a deleted one's (a sender
    // remembers the rows it sent).
    "CREATE TABLE IF NOT EXISTS notice(id INTEGER PRIMARY KEY AUTOINCREMENT,uid INT NOT NULL,"
    "attempts INT NOT NULL,window_min INT NOT NULL,lock_min INT NOT NULL,time INT NOT NULL,"
    "ip TEXT,tag INT NOT NULL DEFAULT (random()));"
    // Every sign-in's record, newest first by time and rowid.
    "CREATE TABLE IF NOT EXISTS history(time INT NOT NULL,uid INT,name TEXT NOT NULL,"
    "rhost TEXT NOT NULL,service TEXT NOT NULL,ruser TEXT NOT NULL,tty TEXT NOT NULL,"
    "host TEXT NOT NULL,outcome INT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ix_history_time ON history(time);"
    "CREATE INDEX IF NOT EXISTS ix_history_uid ON history(uid,time);"
    "CREATE INDEX IF NOT EXISTS ix_history_rhost ON history(rhost,time);"
    // Since 6.4: an account's streak of locks and its failures since the
    // last reset, and the sources' failures, locks and streaks.
    "CREATE TABLE IF NOT EXISTS ustreak(uid INT PRIMARY KEY ASC,locks INT NOT NULL,"
    "last INT NOT NULL,run INT NOT NULL,until INT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sfail(prefix TEXT NOT NULL,time INT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ix_sfail ON sfail(prefix ASC,time DESC);"
    "CREATE INDEX IF NOT EXISTS ix_sfail_time ON sfail(time);"
    "CREATE TABLE IF NOT EXISTS sjail(prefix TEXT PRIMARY KEY ASC,time INT NOT NULL,"
    "ip TEXT NOT NULL,agent TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ix_sjail_time ON sjail(time);"
    "CREATE TABLE IF NOT EXISTS sstreak(prefix TEXT PRIMARY KEY ASC,locks INT NOT NULL,"
    "last INT NOT NULL,run INT NOT NULL,until INT NOT NULL);"
    // The devices' outbox, as the accounts' (event 0: the token's lock, for
    // its owner; 1 and 2: a device issued to or trusted by uid).
    "CREATE TABLE IF NOT EXISTS dnotice(id INTEGER PRIMARY KEY AUTOINCREMENT,event INT NOT NULL,"
    "uid INT NOT NULL,nonce BLOB NOT NULL,attempts INT NOT NULL,window_min INT NOT NULL,"
    "lock_min INT NOT NULL,time INT NOT NULL,ip TEXT,agent TEXT,"
    "tag INT NOT NULL DEFAULT (random()));"
    "COMMIT";
// The schema's tables and indexes; when all are there, opening reads only.
// A database made before the time or the sweep's indexes, the outbox, the
// history, the streaks and sources, or the devices' outbox gets them on its
// next open.
constexpr char kSchemaPresent[] =
    "SELECT count(1) = 31 FROM sqlite_master WHERE name IN ('config','sig','token','trust',"
    "'ix_trust','ufail','ix_ufail','ujail','tfail','ix_tfail','tjail','ix_ufail_time',"
    "'ix_tfail_time','ix_ujail_time','ix_tjail_time','ix_token_atime','ix_token_uid',"
    "'ix_trust_nonce','notice','history','ix_history_time','ix_history_uid',"
    "'ix_history_rhost','ustreak','sfail','ix_sfail','ix_sfail_time','sjail',"
    "'ix_sjail_time','sstreak','dnotice')";
// A file is compacted when its free pages are at least this share of it:
// VACUUM rewrites the whole file under the write lock, too dear for every
// open.
constexpr sqlite3_int64 kVacuumFreeShareDivisor = 4;

// Results after which a connection is not used again: its file's locks or
// contents are no longer what it believes (a failed unlock leaves a lock
// held that it thinks free; a file moved away takes its writes with it).
bool needs_reopen(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_PROTOCOL || primary == SQLITE_CORRUPT ||
         primary == SQLITE_NOTADB || rc == SQLITE_READONLY_DBMOVED;
}

// What made a connection stale, for the log.
const char *fault_text(int rc) {
  switch (rc & 0xff) {
    case SQLITE_PROTOCOL:
      return "a locking-protocol error";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "a malformed database file";
    case SQLITE_READONLY:
      return "the database file moved";
    default:
      return "an I/O error";
  }
}

// The first result of a connection after which it must be reopened; 0
// while there was none.
void note_fault(int *fault, int rc) {
  if (fault != nullptr && *fault == 0 && needs_reopen(rc)) *fault = rc;
}

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3_stmt *stmt, int *fault) : stmt_(stmt), fault_(fault) {}
  sqlite3_stmt *handle() const { return stmt_; }

  bool bind_int64(int index, int64_t value) override {
    return bound(sqlite3_bind_int64(stmt_, index, value));
  }
  bool bind_blob(int index, const void *data, size_t len) override {
    return bound(sqlite3_bind_blob(stmt_, index, data, static_cast<int>(len), SQLITE_STATIC));
  }
  bool bind_text(int index, const char *text, int len) override {
    return bound(sqlite3_bind_text(stmt_, index, text, len, SQLITE_STATIC));
  }
  Step step() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::row;
    if (rc == SQLITE_DONE) return Step::done;
    last_ = rc;
    VLOG("sqlite3_step error: %d %s", rc, sqlite3_errstr(rc));
    // The extended code tells a moved file from a read-only one.
    note_fault(fault_, sqlite3_extended_errcode(sqlite3_db_handle(stmt_)));
    sqlite3_reset(stmt_);
    return Step::error;
  }
  int64_t column_int64(int col) override { return sqlite3_column_int64(stmt_, col); }
  const void *column_blob(int col, size_t *len) override {
    const void *blob = sqlite3_column_blob(stmt_, col);
    *len = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    return blob;
  }
  // The text is read before its length, as SQLite requires.
  const char *column_text(int col, size_t *len) override {
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
    *len = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
    return text;
  }
  bool column_is_integer(int col) override {
    return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
  }
  bool column_is_null(int col) override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  void reset() override { sqlite3_reset(stmt_); }
  bool busy() override { return sqlite3_stmt_busy(stmt_) != 0; }
  const char *error_text() override { return sqlite3_errstr(last_); }

 private:
  bool bound(int rc) {
    if (rc == SQLITE_OK) return true;
    last_ = rc;
    return false;
  }
  sqlite3_stmt *stmt_;
  int *fault_;
  int last_ = SQLITE_OK;
};

// The identity of a file as a path names it: a connection's file is the one
// it opened only while the path still leads there.
struct FileId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// 1 when path is the file id names, 0 when it names another, -1 when it
// names none.
int same_file(const std::string &path, const FileId &id) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_dev == id.dev && st.st_ino == id.ino ? 1 : 0;
}

FileId file_id(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino};
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3 *db, size_t slots) : db_(db), slots_(slots) {
    sqlite3_busy_handler(db_, busy_handler, &wait_);
    // In place of SQLite's auto-checkpoint, which a connection of one
    // attempt never brings to an end: the log's index dies with the last
    // connection, and the next one, alone, finds every frame unchecked.
    sqlite3_wal_hook(db_, wal_hook, this);
    sqlite3_int64 page = query_page_size(db_);
    frame_bound_ = page > 0 ? kWalBoundBytes / (page + kFrameHeader) : 1000;
    long_frame_bound_ = page > 0 ? kWalLongBoundBytes / (page + kFrameHeader) : 1000;
    bulk_frame_bound_ = page > 0 ? kBulkWalBoundBytes / (page + kFrameHeader) : 1000;
  }
  ~SqliteStore() override { close(); }

  // Queues this connection's writers behind the side file at path.
  void queue_writers(const std::string &path) { queue_.open(path); }
  // The database file the connection opened, at path, as it is now; its
  // log is noted the first time it is seen.
  void watch_file(const std::string &path) {
    path_ = path;
    wal_path_ = path + "-wal";
    file_ = file_id(path_);
    wal_ = file_id(wal_path_);
  }

  const char *stale() override {
    if (fault_ != 0) return fault_text(fault_);
    if (!file_.known) return nullptr;
    switch (same_file(path_, file_)) {
      case -1:
        return "the database file was deleted";
      case 0:
        return "the database file was replaced";
      default:
        break;
    }
    // SQLite keeps its log open: one removed under it is written unread.
    if (!wal_.known) {
      wal_ = file_id(wal_path_);
      return nullptr;
    }
    switch (same_file(wal_path_, wal_)) {
      case -1:
        return "the database log was deleted";
      case 0:
        return "the database log was replaced";
      default:
        return nullptr;
    }
  }

  Backend backend() const override { return Backend::sqlite; }

  Statement *prepare(size_t slot, const StmtSql &sql) override {
    if (slot >= slots_.size() || db_ == nullptr) return nullptr;
    if (slots_[slot]) return slots_[slot].get();
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.sqlite, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
      return nullptr;
    }
    slots_[slot].reset(new (std::nothrow) SqliteStatement(stmt, &fault_));
    if (!slots_[slot]) sqlite3_finalize(stmt);
    return slots_[slot].get();
  }

  Statement *prepared(size_t slot) override {
    return slot < slots_.size() ? slots_[slot].get() : nullptr;
  }

  // The queue's wait and SQLite's own lock share one bound.
  bool begin() override {
    if (db_ == nullptr) return false;
    if (const char *why = stale()) {
      VLOG("write refused: %s", why);
      return false;
    }
    wait_.until_us = now_us() + int64_t{kStoreWaitMs} * 1000;
    if (!queue_.enter(wait_.until_us)) {
      wait_.until_us = 0;
      VLOG("writer queue: no turn within %d ms", kStoreWaitMs);
      return false;
    }
    bool begun = run(begin_, "BEGIN IMMEDIATE");
    wait_.until_us = 0;
    if (!begun) queue_.leave();
    return begun;
  }
  bool begin(WriterKind) override { return begin(); }
  bool begin_read() override { return run(begin_read_, "BEGIN"); }
  void end_read() override {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) run(commit_, "COMMIT");
  }
  // The log is emptied before the turn passes on, so that no other writer
  // of the queue contends for it.
  bool commit() override {
    // Checked again at the end: a file removed while the transaction ran
    // takes its changes with it, and must not be reported as written.
    if (const char *why = stale()) {
      VLOG("commit refused: %s", why);
      return false;
    }
    bool ok = run(commit_, "COMMIT");
    if (ok && commits_ < kLongLivedCommits) ++commits_;
    if (ok) bound_log();
    settle_writer_lock();
    queue_.leave();
    return ok;
  }
  void rollback() override {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    settle_writer_lock();
    queue_.leave();
  }

  bool close() override {
    if (db_ == nullptr) return true;
    bool ok = true;
    queue_.leave();
    // A stale connection leaves the files at the path alone: closing, SQLite
    // would copy the log it finds there into its own file and then delete
    // that log and its index by name, under the connections that opened
    // the file now there.
    if (stale() != nullptr) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    } else {
      // A connection that wrote outside a transaction of its own (a single
      // statement) bounds the log as it leaves, and one that stayed open
      // leaves no more than one of a single attempt would: its index may
      // die with it.
      commits_ = 0;
      bound_log();
    }
    queue_.close();
    sqlite3_finalize(begin_);
    sqlite3_finalize(begin_read_);
    sqlite3_finalize(commit_);
    begin_ = begin_read_ = commit_ = nullptr;
    unsigned number = 0;
    for (auto &slot : slots_) {
      if (slot) {
        int rc = sqlite3_finalize(slot->handle());
        if (rc != SQLITE_OK) {
          VLOG("sqlite3_finalize(%u) error: %s", number, sqlite3_errstr(rc));
          ok = false;
        }
        slot.reset();
      }
      ++number;
    }
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      VLOG("sqlite3_close error: %s", sqlite3_errstr(rc));
      ok = false;
    }
    db_ = nullptr;
    return ok;
  }

  unsigned data_version() override {
    unsigned version = 0;
    if (db_ == nullptr ||
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
      return 0;
    return version;
  }
  // The schema answers, and every page reads as well-formed (quick_check:
  // the b-trees and their free lists, without matching indexes to rows).
  bool check() override {
    if (!exec("SELECT count(1) FROM config")) return false;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(20)", -1, &st, nullptr);
    bool ok = rc == SQLITE_OK;
    int findings = 0;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
      if (text != nullptr && std::string_view(text) == "ok") continue;
      ++findings;
      VLOG("quick_check: %s", text != nullptr ? text : "");
    }
    if (ok && rc != SQLITE_DONE) {
      VLOG("quick_check error: %s", sqlite3_errstr(rc));
      note_fault(&fault_, rc);
      ok = false;
    }
    sqlite3_finalize(st);
    if (findings > 0) VLOG("quick_check: %d findings: the file is malformed", findings);
    return ok && findings == 0;
  }
  void checkpoint() override {
    if (db_ == nullptr) return;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
      VLOG("sqlite3_wal_checkpoint_v2 error: %s", sqlite3_errstr(rc));
  }
  void bulk_writes(bool on) override {
    if (db_ == nullptr || on == bulk_) return;
    bulk_ = on;
    if (on) {
      const sqlite3_int64 before = query_int(db_, "PRAGMA cache_size");
      if (before != 0 && before != -1 && exec(kBulkCache)) cache_before_ = before;
      return;
    }
    if (cache_before_ != 0) {
      const std::string restore = "PRAGMA cache_size = " + std::to_string(cache_before_);
      cache_before_ = 0;
      exec(restore.c_str());
    }
    sqlite3_db_release_memory(db_);
  }
  sqlite3 *connection() const { return db_; }

 private:
  // The frames the log holds, as SQLite tells after each commit.
  static int wal_hook(void *self, sqlite3 *, const char *, int frames) {
    static_cast<SqliteStore *>(self)->frames_ = frames;
    static_cast<SqliteStore *>(self)->wal_mapped_ = true;
    return SQLITE_OK;
  }
  // SQLite ignores a failed release of the log's writer lock: the
  // connection goes on marked as its holder, and every other connection of
  // the process (the daemon's other workers) is refused the lock until
  // this one writes again, while other processes meet the lock the kernel
  // still holds. Once its transaction has ended, the connection takes the
  // lock and releases it again, which repeats the release at both levels;
  // refused means another writer holds it, and nothing was left. A release
  // that fails again makes the connection stale.
  void settle_writer_lock() {
    if (db_ == nullptr || !wal_mapped_ || !sqlite3_get_autocommit(db_)) return;
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmLock == nullptr)
      return;
    constexpr int kWriterLock = 0;
    if (file->pMethods->xShmLock(file, kWriterLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) !=
        SQLITE_OK)
      return;
    const int rc =
        file->pMethods->xShmLock(file, kWriterLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc != SQLITE_OK) {
      VLOG("log writer lock not released: %s", sqlite3_errstr(rc));
      note_fault(&fault_, SQLITE_IOERR_SHMLOCK);
    }
  }
  // Copies the log back and empties it once it holds the bound: emptied,
  // not restarted, since a restart is written only by the next writer, and
  // the next connection alone would read the old frames as valid again.
  // Readers on the log are waited for briefly; a log they keep is bounded by
  // a later commit.
  void bound_log() {
    const sqlite3_int64 bound = bulk_                          ? bulk_frame_bound_
                                : commits_ < kLongLivedCommits ? frame_bound_
                                                               : long_frame_bound_;
    if (db_ == nullptr || frames_ < bound) return;
    wait_.until_us = now_us() + int64_t{kCheckpointWaitMs} * 1000;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    wait_.until_us = 0;
    if (rc == SQLITE_OK) {
      frames_ = 0;
    } else if ((rc & 0xff) != SQLITE_BUSY) {
      VLOG("sqlite3_wal_checkpoint_v2 error: %s", sqlite3_errstr(rc));
      note_fault(&fault_, rc);
    }
  }
  static sqlite3_int64 query_page_size(sqlite3 *db) { return query_int(db, "PRAGMA page_size"); }
  // The first column of the statement's first row; -1 when it has none.
  static sqlite3_int64 query_int(sqlite3 *db, const char *sql) {
    sqlite3_stmt *st = nullptr;
    sqlite3_int64 value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
  }
  static constexpr sqlite3_int64 kFrameHeader = 24;

  // Runs a transaction statement, prepared on first use, as any step runs.
  bool run(sqlite3_stmt *&stmt, const char *sql) {
    if (db_ == nullptr) return false;
    if (stmt == nullptr) {
      int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
      if (rc != SQLITE_OK) {
        VLOG("sqlite3_prepare_v2 error: %s", sqlite3_errstr(rc));
        return false;
      }
    }
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return true;
    VLOG("sqlite3_step error: %d %s", rc, sqlite3_errstr(rc));
    note_fault(&fault_, sqlite3_extended_errcode(db_));
    return false;
  }
  bool exec(const char *sql) {
    char *err = nullptr;
    if (db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    VLOG("sqlite3_exec(%s) error: %s", sql, err != nullptr ? err : "");
    sqlite3_free(err);
    return false;
  }

  sqlite3 *db_;
  std::string path_, wal_path_;
  FileId file_, wal_;
  int fault_ = 0;  // the result that made the connection stale
  WaitBound wait_;
  WriterQueue queue_;
  int frames_ = 0;
  bool bulk_ = false;               // bulk_writes is on
  sqlite3_int64 cache_before_ = 0;  // the cache size bulk_writes replaced, or 0
  bool wal_mapped_ = false;         // a commit went to the log: its index is mapped
  sqlite3_int64 frame_bound_ = 0;
  sqlite3_int64 long_frame_bound_ = 0;
  int commits_ = 0;                     // this connection's, up to kLongLivedCommits
  sqlite3_int64 bulk_frame_bound_ = 0;  // the bound while bulk_writes is on
  sqlite3_stmt *begin_ = nullptr;
  sqlite3_stmt *begin_read_ = nullptr;
  sqlite3_stmt *commit_ = nullptr;
  std::vector<std::unique_ptr<SqliteStatement>> slots_;
};
}  // namespace

namespace {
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

sqlite3 *open_file(const char *dir, const char *file) {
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
  // Through the wrapper that syncs the log's directory once per log file
  // (log_dirsync.h), not once per connection.
  int rc =
      sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      varnex::store::log_dirsync_vfs());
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
  // The last connection to close neither checkpoints nor removes the log:
  // a process per attempt would otherwise pay a checkpoint's syncs and the
  // log's removal and re-creation each time. Writers checkpoint as they go
  // (SQLite's auto-checkpoint), and the sweep runs one.
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) {
    VLOG("sqlite3_db_config error: %s", sqlite3_errstr(rc));
    return close_failed(db);
  }
  if (!exec_batch(db, kConnectionSettings, "pragma") || !use_wal(db)) return close_failed(db);
  if (!ensure_schema(db)) return close_failed(db);
  compact_if_worth_it(db);
  return db;
}
}  // namespace

int sqlite_busy_wait_ms(int count) {
  if (count < 0) return 0;
  int waited = 0;
  for (int i = 0; i < count && waited < kStoreWaitMs; ++i)
    waited += kBusySteps[i < kBusyStepCount ? i : kBusyStepCount - 1];
  int step = kBusySteps[count < kBusyStepCount ? count : kBusyStepCount - 1];
  return waited >= kStoreWaitMs ? 0 : std::min(step, kStoreWaitMs - waited);
}

std::unique_ptr<Store> sqlite_store_open(const char *dir, const char *file, size_t slots) {
  sqlite3 *db = open_file(dir, file);
  if (db == nullptr) return nullptr;
  try {
    auto store = std::make_unique<SqliteStore>(db, slots);
    store->queue_writers(std::string(file) + kQueueSuffix);
    store->watch_file(file);
    return store;
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    sqlite3_close(db);
    return nullptr;
  }
}

std::unique_ptr<Store> sqlite_store(sqlite3 *db, size_t slots) {
  try {
    return std::make_unique<SqliteStore>(db, slots);
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    sqlite3_close(db);
    return nullptr;
  }
}

sqlite3 *sqlite_connection(Store *store) {
  auto *sqlite = dynamic_cast<SqliteStore *>(store);
  return sqlite != nullptr ? sqlite->connection() : nullptr;
}

sqlite3_stmt *sqlite_statement(Statement *st) {
  auto *sqlite = dynamic_cast<SqliteStatement *>(st);
  return sqlite != nullptr ? sqlite->handle() : nullptr;
}
