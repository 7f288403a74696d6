// SPDX-License-Identifier: MIT
// The store: the tables every unit reads and writes, reached by statement
// slot. Two backends: the host's own SQLite file (the default), and a
// PostgreSQL server that a fleet of hosts shares. Units name a slot and give
// its text in each backend's dialect; nothing above the store knows which
// backend runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

enum class Backend { sqlite, postgresql };

// One statement in each backend's dialect, written beside each other. The
// PostgreSQL text names tables without their schema; the backend adds it.
struct StmtSql {
  const char *sqlite;
  const char *postgresql;
};

enum class Step { row, done, error };

// Writers that must not overlap: those that read, then decide what to write
// (the signing key's, which keep a key another process stored meanwhile).
enum class WriterKind { any, signing_key };

// One prepared statement of a slot. Binders keep the caller's pointer, not
// a copy: what is bound must live until the statement is reset. Column
// texts and blobs live until the next step or reset.
class Statement {
 public:
  virtual ~Statement() = default;
  // Parameters count from 1. true when bound; error_text() says why not.
  virtual bool bind_int64(int index, int64_t value) = 0;
  // A null data pointer binds NULL.
  virtual bool bind_blob(int index, const void *data, size_t len) = 0;
  // A negative len runs to the terminating NUL; a null text binds NULL. The
  // bytes are stored as they are, never interpreted.
  virtual bool bind_text(int index, const char *text, int len) = 0;
  // The next row, the end, or a failure (logged, and the statement reset).
  // A step after the end runs the statement again.
  virtual Step step() = 0;
  // Columns count from 0. NULL reads as 0, or as a null pointer of length 0.
  virtual int64_t column_int64(int col) = 0;
  virtual const void *column_blob(int col, size_t *len) = 0;
  virtual const char *column_text(int col, size_t *len) = 0;
  virtual bool column_is_null(int col) = 0;
  // Whether the value is stored as an integer (SQLite's INT columns hold
  // whatever another party put there).
  virtual bool column_is_integer(int col) = 0;
  // Back to the start; bindings are kept.
  virtual void reset() = 0;
  // true between a step and the reset that ends it.
  virtual bool busy() = 0;
  // What the last failed call on this statement said, for the log.
  virtual const char *error_text() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Backend backend() const = 0;
  // The slot's statement, prepared from the backend's text on the first
  // call for the slot (later calls return it without comparing the text);
  // null when it cannot be prepared (logged), and the next call tries again.
  virtual Statement *prepare(size_t slot, const StmtSql &sql) = 0;
  // The slot's statement when prepared, else null.
  virtual Statement *prepared(size_t slot) = 0;
  // Whether the backend has a text for sql: a statement one backend runs
  // whole (the server's function for a failed attempt) may have no
  // counterpart in the other, whose callers then run the steps.
  bool offers(const StmtSql &sql) const {
    return (backend() == Backend::sqlite ? sql.sqlite : sql.postgresql) != nullptr;
  }
  // A library call begins: whatever the store waits for from now on, for
  // however many statements and reconnects, ends within one deadline
  // (kStoreWaitMs and a grace second), so that no call hangs longer.
  virtual void begin_call() {}
  // A write transaction (SQLite: BEGIN IMMEDIATE, which excludes every other
  // writer of the file; PostgreSQL: BEGIN, whose writers meet only on the
  // rows they change). Each gives true on success (failures logged).
  virtual bool begin() = 0;
  // The same, also excluding every other transaction begun with kind until
  // its end (SQLite: BEGIN IMMEDIATE does already; PostgreSQL: an advisory
  // lock of the kind's, taken before the transaction's first read).
  virtual bool begin(WriterKind kind) { return kind == WriterKind::any && begin(); }
  virtual bool commit() = 0;
  // Ends any open transaction without its changes; nothing when none is open.
  virtual void rollback() = 0;
  // A read transaction: the reads until end_read() see one snapshot of the
  // store, and none of them waits for a writer (SQLite: a deferred BEGIN on a
  // file in WAL mode). A backend whose statements each read the latest
  // commits may do nothing. begin_read gives true on success (failures
  // logged); end_read ends it, and nothing when none is open.
  virtual bool begin_read() { return true; }
  virtual void end_read() {}
  // Copies what the log holds into the database where the store keeps a
  // log (SQLite's WAL), without waiting for readers or writers; nothing
  // elsewhere.
  virtual void checkpoint() {}
  // While on, a writer of many rows in a row of transactions (the sweep)
  // keeps more of the store's pages in memory, so that a transaction's
  // pages stay cached between its statements and the next one's rather
  // than spilled to the log and read back; off gives the memory back.
  // Nothing elsewhere.
  virtual void bulk_writes(bool on) { (void)on; }
  // Finalizes the statements and closes the connection; true when each step
  // succeeded (failures logged). The store is unusable afterwards.
  virtual bool close() = 0;
  // A number that changes with every commit by any connection to the store
  // (as of the start of this connection's latest transaction); 0 when the
  // store cannot tell, which is never to be taken as unchanged.
  virtual unsigned data_version() = 0;
  // Asks the store one question: true when it answers and its schema is
  // one this library works with (failures logged). SQLite also reads every
  // page (quick_check) and logs what it found.
  virtual bool check() = 0;
  // Why this connection should be closed and opened afresh before its next
  // use, or null when it is sound: SQLite's file was deleted or replaced
  // under it, or a step met a locking-protocol or I/O error, after which
  // the connection's own lock state cannot be trusted. A store that goes
  // stale refuses to begin or commit a write, so that nothing is
  // acknowledged into a file no one else reads.
  virtual const char *stale() { return nullptr; }
  // A shared store's schema version as the last open or check read it,
  // and the oldest and newest this library works with; false for a store
  // without versions.
  virtual bool schema_versions(long long *, long long *, long long *) const { return false; }
};

// The SQLite backend on a connection that is open and configured; the store
// owns it from now on and closes it in close(). slots is the number of
// statement slots.
std::unique_ptr<Store> sqlite_store(sqlite3 *db, size_t slots);

// How long a PostgreSQL statement may wait: for a lock (lock_timeout), in
// all (statement_timeout); an answer that takes longer than this plus a
// grace second counts as a lost connection. As long as SQLite's busy handler
// waits.
inline constexpr int kStoreWaitMs = 30000;

// The SQLite backend on the host's file: makes the directory dir (0700) and
// the file (0600) when missing, refusing a link in the place of either;
// opens and configures the connection (busy handler, pragmas, WAL, no
// checkpoint on close); creates what the schema lacks; compacts a file that
// is mostly free pages. Null on failure (logged).
std::unique_ptr<Store> sqlite_store_open(const char *dir, const char *file, size_t slots);
// The busy handler's schedule: the milliseconds to wait before retry count
// (from 0) for one lock, in steps growing from 1 to 100 ms; 0 once the
// waits reach kStoreWaitMs.
int sqlite_busy_wait_ms(int count);

// The PostgreSQL backend: connects with the libpq connection string, sets the
// session's time limits, and creates or migrates the schema. Null when the
// server cannot be reached within wait_ms, or its schema is newer than this
// library's, or cannot be made (each logged).
std::unique_ptr<Store> pg_store_open(const char *conninfo, size_t slots,
                                     int wait_ms = kStoreWaitMs);
struct StoreConf;
// The same for a host's store.conf (its service resolved).
std::unique_ptr<Store> pg_store_open(const StoreConf &conf, size_t slots,
                                     int wait_ms = kStoreWaitMs);

// The PostgreSQL schema that holds the tables, and the version of its layout
// that this library writes. Each step takes the layout from one version to
// the next; a library refuses a version beyond the one after its own.
// Spelt once: statement texts name the schema through VARNEX_PG_SCHEMA.
#define VARNEX_PG_SCHEMA "peltovarnex"
inline constexpr char kPgSchemaName[] = VARNEX_PG_SCHEMA;
extern const char *const kPgSchemaSteps[];
extern const int kPgSchemaVersion;
// The layouts this library works with, for a fleet upgraded host by host:
// the older ones back to the batch's (until their owner migrates them:
// every step is additive, and what a step after the batch's adds the
// library uses only on a layout that has it) and the next (whose step adds
// what only a newer library uses). The owner's login migrates an older one
// at once; no other login can.
inline constexpr int kPgBatchSchema = 10;
inline int pg_oldest_schema() { return kPgBatchSchema; }
// The layout that has the devices' outbox and the token's attempt that
// queues its lock's notice: on an older one a device's notices are not
// written.
inline constexpr long long kPgDeviceNoticeSchema = 11;
// The first with every lock state in one statement (lock_states).
inline constexpr int kPgLockStatesSchema = 12;
inline int pg_newest_schema() { return kPgSchemaVersion + 1; }

// Every store open_database makes passes through here before a context uses
// it. The library's own (store_use.cpp) hands it back as it is; the unit
// tests link theirs in its place, which wraps it in a fault-switching store.
std::unique_ptr<Store> store_in_use(std::unique_ptr<Store> opened);

// The SQLite backend's connection, for tests that reach past the store;
// null for any other backend.
sqlite3 *sqlite_connection(Store *store);
// The SQLite backend's statement behind st, for the same tests; else null.
sqlite3_stmt *sqlite_statement(Statement *st);
