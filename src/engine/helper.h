// SPDX-License-Identifier: MIT
// The statement helpers every unit runs its SQL through, and the one log
// helper every diagnostic goes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "context.h"
#include "log.h"

// A helper's message on behalf of its caller: the unit is the base name of
// the caller's source file (each unit's kLogUnit), the line the call's.
using CallSite = std::source_location;
void log_at(const CallSite &site, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The one guard at the edge of every exported function, called from the
// handler of its function-try-block: logs what was thrown (out of memory,
// say) under the function's unit and line and answers with the function's
// failure value, so that no exception crosses the C interface. Whatever
// the call had begun is undone by its guards (statements, transactions,
// key memory) as the exception leaves it.
void log_entry_exception(const CallSite &site) noexcept;
template <typename R>
R entry_failed(R failed, const CallSite &site = CallSite::current()) noexcept {
  log_entry_exception(site);
  return failed;
}
inline void entry_failed(const CallSite &site = CallSite::current()) noexcept {
  log_entry_exception(site);
}

// The server's clock in whole seconds, in PostgreSQL texts: the hosts of a
// fleet agree on it whatever their own clocks say.
#define PG_NOW "floor(extract(epoch FROM now()))::bigint"
// A page as SQLite's LIMIT and OFFSET give it: a negative limit is no limit,
// a negative offset none.
#define PG_PAGE(limit, offset)                                  \
  "LIMIT CASE WHEN " limit "::bigint < 0 THEN NULL ELSE " limit \
  "::bigint END OFFSET "                                        \
  "greatest(" offset "::bigint, 0)"

// One statement slot of the context and its SQL in each backend's dialect;
// messages name the slot by its member's name.
struct StmtSlot {
  Statement *VarnexContext::*slot;
  const char *sql;         // SQLite
  const char *postgresql;  // the same statement on the server
};

// Prepares the slot's statement unless the slot already holds one.
bool stmt_init(VarnexContext *ctx, const StmtSlot &stmt);

// stmt_init into the slot; a failure also logs "stmt_init(<name>) error"
// under the caller's unit and line. The prepared statement, or null.
Statement *stmt_prepare(VarnexContext *ctx, const StmtSlot &stmt,
                        const CallSite &site = CallSite::current());

// One step; an error is logged (by the store) and the statement reset.
Step stmt_step(Statement *stmt);
// Steps until a row is ready (a few retries after the end); true on a row.
bool stmt_row(Statement *stmt);
// Steps to completion, logging any row it passes; true at the end.
bool stmt_done(Statement *stmt);

// Binders for what every unit binds, without copying. A failure logs
// "bind <what> failed: %s" under the caller's unit and line; true on success.
bool bind_blob(Statement *stmt, int index, const void *data, size_t len, const char *what,
               const CallSite &site = CallSite::current());
// A uid goes in as its 32 bits read as a signed int.
bool bind_uid(Statement *stmt, int index, uid_t uid, const CallSite &site = CallSite::current());
// A negative len runs to the terminating NUL; a null text binds NULL.
bool bind_text(Statement *stmt, int index, const char *text, int len, const char *what,
               const CallSite &site = CallSite::current());
// Counts, seconds and settings go in as 64-bit integers.
bool bind_int64(Statement *stmt, int index, int64_t value, const char *what,
                const CallSite &site = CallSite::current());

// Resets a statement when the operation leaves its scope, on every path.
// Bindings are kept: the next use binds afresh.
class StmtReset {
 public:
  explicit StmtReset(Statement *stmt) : stmt_(stmt) {}
  ~StmtReset() {
    if (stmt_ != nullptr) stmt_->reset();
  }
  StmtReset(const StmtReset &) = delete;
  StmtReset &operator=(const StmtReset &) = delete;

 private:
  Statement *stmt_;
};

// A write transaction of the store, one writer at a time (SQLite: BEGIN
// IMMEDIATE) when made (ok() tells whether it began), rolled back when it
// leaves scope uncommitted.
class Transaction {
 public:
  explicit Transaction(VarnexContext *ctx, const CallSite &site = CallSite::current());
  // One that also excludes every other writer of the same kind (Store::begin).
  Transaction(VarnexContext *ctx, WriterKind kind, const CallSite &site = CallSite::current());
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  bool ok() const { return begun_; }
  // True when the commit succeeded; a failed commit is rolled back at scope
  // end.
  bool commit(const CallSite &site = CallSite::current());

 private:
  VarnexContext *ctx_;
  bool begun_ = false;
  bool committed_ = false;
};

// A read transaction of the store (Store::begin_read) while in scope:
// the reads inside it see one snapshot and wait for no writer. A read
// transaction that could not begin leaves each read its own snapshot.
class ReadTransaction {
 public:
  explicit ReadTransaction(VarnexContext *ctx) : ctx_(ctx), begun_(ctx->store->begin_read()) {}
  ~ReadTransaction() {
    if (begun_) ctx_->store->end_read();
  }
  ReadTransaction(const ReadTransaction &) = delete;
  ReadTransaction &operator=(const ReadTransaction &) = delete;

 private:
  VarnexContext *ctx_;
  bool begun_;
};

// The store's data version as of the start of its latest transaction: it
// changes with every commit by any connection, this one's included. 0 when
// it cannot be read (never to be taken as unchanged), as on a server.
unsigned data_version(VarnexContext *ctx);

// A column's text and its byte length.
inline const char *column_text(Statement *stmt, int col, size_t *len) {
  return stmt->column_text(col, len);
}
