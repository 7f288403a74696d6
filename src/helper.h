// The statement helpers every unit runs its SQL through, and the one log
// helper every diagnostic goes through.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "context.h"

// Writes "unit:line: message" to syslog at LOG_ERR. %m is errno's text.
void log_line(const char *unit, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Each unit defines kLogUnit, the name its log lines carry.
#define VLOG(...) log_line(kLogUnit, __LINE__, __VA_ARGS__)

// Prepares sql into *slot unless the slot already holds a statement.
int stmt_init(VarnexContext *ctx, const char *sql, sqlite3_stmt **slot);

// One statement slot of the context, its SQL, and the slot's name for the
// messages about it.
struct StmtSlot {
  sqlite3_stmt *VarnexContext::*slot;
  const char *name;
  const char *sql;
};
#define STMT_SLOT(slot, sql) StmtSlot{&VarnexContext::slot, #slot, sql}

// stmt_init into the slot; a failure also logs "stmt_init(<name>) error"
// under the calling unit and line. 1 on success.
int stmt_prepare(const char *unit, int line, VarnexContext *ctx, const StmtSlot &stmt);
#define STMT_INIT(ctx, slot, sql) stmt_prepare(kLogUnit, __LINE__, ctx, STMT_SLOT(slot, sql))

// One sqlite3_step; an error is logged and the statement reset.
int stmt_step(sqlite3_stmt *stmt);
// Steps until a row is ready (a few retries after SQLITE_DONE); 1 on a row.
int stmt_row(sqlite3_stmt *stmt);
// Steps to completion, logging any row it passes; 1 on SQLITE_DONE.
int stmt_done(sqlite3_stmt *stmt);

// Binders for what every unit binds, without copying. A failure logs
// "bind <what> failed: %s" under the calling unit and line; 1 on success.
int bind_blob(const char *unit, int line, sqlite3_stmt *stmt, int index, const void *data,
              size_t len, const char *what);
// A uid goes in as its 32 bits read as a signed int.
int bind_uid(const char *unit, int line, sqlite3_stmt *stmt, int index, uid_t uid);
// A negative len runs to the terminating NUL; a null text binds NULL.
int bind_text(const char *unit, int line, sqlite3_stmt *stmt, int index, const char *text,
              int len, const char *what);
// Counts, seconds and settings go in as 64-bit integers.
int bind_int64(const char *unit, int line, sqlite3_stmt *stmt, int index, sqlite3_int64 value,
               const char *what);
#define BIND_BLOB(...) bind_blob(kLogUnit, __LINE__, __VA_ARGS__)
#define BIND_UID(...) bind_uid(kLogUnit, __LINE__, __VA_ARGS__)
#define BIND_TEXT(...) bind_text(kLogUnit, __LINE__, __VA_ARGS__)
#define BIND_INT64(...) bind_int64(kLogUnit, __LINE__, __VA_ARGS__)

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

// A column's text and its byte length (text read before the length, as
// SQLite requires).
const char *column_text(sqlite3_stmt *stmt, int col, size_t *len);

// Room for the token id of any nonce blob a listing can show.
inline constexpr size_t kListKeyCap = 128;
// Encodes a row's nonce blob as its token id into key; 0 when it does not
// fit (the row is then passed over).
int column_token_id(sqlite3_stmt *stmt, int col, char *key, size_t cap, size_t *len);

// The two statements of one listing: the count of the whole set and the
// page. When uid is set it is bound to ?1 of both; limit and offset follow.
struct Listing {
  StmtSlot count;
  StmtSlot list;
};

// Stores the set's size into *total when total is non-null, then prepares
// and binds the page statement, which the caller steps and resets. Logs
// under the calling unit and line; 1 on success.
int listing_start(const char *unit, int line, VarnexContext *ctx, const Listing &listing,
                  const int *uid, int64_t offset, int64_t limit, int64_t *total);
#define LISTING_START(...) listing_start(kLogUnit, __LINE__, __VA_ARGS__)

// How an entry listing names its rows: by the token id of a nonce blob, or
// by a uid shown in decimal.
enum class EntryKey { token_id, uid };
// Starts the listing and hands each (key, time, ip, agent) row of the page
// to cb; a row whose key cannot be shown is passed over. A failed step ends
// the page early and still counts as success. 1 on success.
int listing_entries(const char *unit, int line, VarnexContext *ctx, const Listing &listing,
                    const int *uid, int64_t offset, int64_t limit, int64_t *total, EntryKey key,
                    void *data, VarnexEntryCallback cb);
#define LISTING_ENTRIES(...) listing_entries(kLogUnit, __LINE__, __VA_ARGS__)

// The statements of one windowed-failure lockout: failures per subject in a
// table of (subject, time), locks per subject in a table of (subject, time,
// ip, agent). Each statement binds its subject, if any, to ?1.
struct Lockout {
  StmtSlot shrink;  // ?1 seconds: drops every subject's older failures
  StmtSlot record;  // ?1 subject: one failure, now
  StmtSlot ban;     // ?1 subject, ?2 attempts, ?3 seconds: 1 when met
  StmtSlot lock;    // ?1 subject, ?2 ip, ?3 agent: sets or restarts its lock
  StmtSlot in;      // ?1 subject: its count of locks
  StmtSlot clean;   // ?1 seconds: drops the older locks
  StmtSlot pardon;  // ?1 subject: lifts its lock
};

// Whom a lockout counts: a device token by its nonce (kNonceBytes, bound as
// a blob), or, when nonce is null, an account by its uid.
struct LockSubject {
  const unsigned char *nonce;
  uid_t uid;
};

// Each logs under the calling unit and line ("stmt_init(<slot>) error",
// "bind <what> failed: %s", "stmt_done(<slot>) error" after a failed step,
// "stmt_row(<slot>) error" when a count yields no row) and resets every
// statement it used before it returns.

// Drops the failures older than twice the window, then records one for who.
// 1 unless a statement could not be prepared or bound (a failed step only
// leaves an old row behind or the failure unrecorded).
int lockout_record(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                   const LockSubject &who, uint32_t window_min);
// 1 when who has at least attempts failures within the window (the bound
// inclusive); 0 when not, or when the count could not be made.
int lockout_threshold(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                      const LockSubject &who, uint32_t attempts, uint32_t window_min);
// Sets or restarts who's lock with the failing attempt's ip and agent. 1 when
// the statement was prepared and bound, also when its step then failed.
int lockout_lock(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                 const LockSubject &who, const char *ip, int ip_len, const char *agent,
                 int agent_len);
// Drops the locks older than lock_min minutes; 1 unless the statement could
// not be prepared or bound.
int lockout_clean(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                  uint32_t lock_min);
// 1 when who holds a lock; 0 when not or on any failure.
int lockout_locked(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                   const LockSubject &who);
// Lifts who's lock; 1 when the statement was prepared and bound.
int lockout_pardon(const char *unit, int line, VarnexContext *ctx, const Lockout &lockout,
                   const LockSubject &who);
#define LOCKOUT_RECORD(...) lockout_record(kLogUnit, __LINE__, __VA_ARGS__)
#define LOCKOUT_THRESHOLD(...) lockout_threshold(kLogUnit, __LINE__, __VA_ARGS__)
#define LOCKOUT_LOCK(...) lockout_lock(kLogUnit, __LINE__, __VA_ARGS__)
#define LOCKOUT_CLEAN(...) lockout_clean(kLogUnit, __LINE__, __VA_ARGS__)
#define LOCKOUT_LOCKED(...) lockout_locked(kLogUnit, __LINE__, __VA_ARGS__)
#define LOCKOUT_PARDON(...) lockout_pardon(kLogUnit, __LINE__, __VA_ARGS__)
