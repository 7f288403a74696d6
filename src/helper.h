// The statement helpers every unit runs its SQL through, and the one log
// helper every diagnostic goes through.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "context.h"

// Writes "unit:line: message" to syslog at LOG_ERR. %m is errno's text.
void log_line(const char *unit, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Each unit defines kLogUnit, the name its log lines carry.
#define VLOG(...) log_line(kLogUnit, __LINE__, __VA_ARGS__)

// A helper's message on behalf of its caller: the unit is the base name of
// the caller's source file (each unit's kLogUnit), the line the call's.
using CallSite = std::source_location;
void log_at(const CallSite &site, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Prepares sql into *slot unless the slot already holds a statement.
int stmt_init(VarnexContext *ctx, const char *sql, sqlite3_stmt **slot);

// One statement slot of the context and its SQL; messages name the slot by
// its member's name.
struct StmtSlot {
  sqlite3_stmt *VarnexContext::*slot;
  const char *sql;
};

// stmt_init into the slot; a failure also logs "stmt_init(<name>) error"
// under the caller's unit and line. The prepared statement, or null.
sqlite3_stmt *stmt_prepare(VarnexContext *ctx, const StmtSlot &stmt,
                           const CallSite &site = CallSite::current());

// One sqlite3_step; an error is logged and the statement reset.
int stmt_step(sqlite3_stmt *stmt);
// Steps until a row is ready (a few retries after SQLITE_DONE); 1 on a row.
int stmt_row(sqlite3_stmt *stmt);
// Steps to completion, logging any row it passes; 1 on SQLITE_DONE.
int stmt_done(sqlite3_stmt *stmt);

// Binders for what every unit binds, without copying. A failure logs
// "bind <what> failed: %s" under the caller's unit and line; 1 on success.
int bind_blob(sqlite3_stmt *stmt, int index, const void *data, size_t len, const char *what,
              const CallSite &site = CallSite::current());
// A uid goes in as its 32 bits read as a signed int.
int bind_uid(sqlite3_stmt *stmt, int index, uid_t uid, const CallSite &site = CallSite::current());
// A negative len runs to the terminating NUL; a null text binds NULL.
int bind_text(sqlite3_stmt *stmt, int index, const char *text, int len, const char *what,
              const CallSite &site = CallSite::current());
// Counts, seconds and settings go in as 64-bit integers.
int bind_int64(sqlite3_stmt *stmt, int index, sqlite3_int64 value, const char *what,
               const CallSite &site = CallSite::current());

// Resets a statement when the operation leaves its scope, on every path.
// Bindings are kept: the next use binds afresh.
class StmtReset {
 public:
  explicit StmtReset(sqlite3_stmt *stmt) : stmt_(stmt) {}
  ~StmtReset() {
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
  }
  StmtReset(const StmtReset &) = delete;
  StmtReset &operator=(const StmtReset &) = delete;

 private:
  sqlite3_stmt *stmt_;
};

// A write transaction: BEGIN IMMEDIATE when made (ok() tells whether it
// began), ROLLBACK when it leaves scope uncommitted.
class Transaction {
 public:
  explicit Transaction(VarnexContext *ctx, const CallSite &site = CallSite::current());
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  bool ok() const { return begun_; }
  // 1 when the commit succeeded; a failed commit is rolled back at scope end.
  int commit(const CallSite &site = CallSite::current());

 private:
  VarnexContext *ctx_;
  bool begun_ = false;
  bool committed_ = false;
};

// The data version of the connection's database as of the start of its
// latest transaction (which is when SQLite looks): it changes with every
// commit by any connection, this one's included. 0 when it cannot be read
// (never to be taken as unchanged).
unsigned data_version(sqlite3 *db);

// A column's text and its byte length (text read before the length, as
// SQLite requires).
const char *column_text(sqlite3_stmt *stmt, int col, size_t *len);
