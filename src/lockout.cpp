/*
 * Records failed attempts, judges when they amount to a lock, and sets, expires, checks and clears
 * locks for a subject given by nonce or uid. The caller's Lockout supplies the statements, so the
 * same code serves different kinds of lock. An operation prepares its slot, guards it with
 * StmtReset, binds the subject first, then runs the statement or reads its row, logging failures
 * under the caller's site. lockout_check also opens its own transaction and shares the lock
 * minutes cached in the context. The two _once functions do their work in one statement and answer
 * -1 where the store has none.
 */
#include "lockout.h"

#include "codec.h"
#include "config.h"

namespace {
// A non-null nonce wins and the uid is then ignored. The nonce carries no length, so it must point
// to kNonceBytes readable bytes. Statements used with it must take the subject as parameter 1.
int bind_subject(Statement *stmt, const LockSubject &who, const CallSite &site) {
  if (who.nonce != nullptr) return bind_blob(stmt, 1, who.nonce, kNonceBytes, "nonce", site);
  return bind_uid(stmt, 1, who.uid, site);
}

// Runs a bound statement to completion; 1 on success, a failed step logged.
int run_logged(Statement *stmt, const StmtSlot &slot, const CallSite &site) {
  if (stmt_done(stmt)) return 1;
  log_at(site, "stmt_done(%s) error", slot_name(slot.slot));
  return 0;
}

// Column 0 of a bound count; 0 (logged) when no row comes.
int count_logged(Statement *stmt, const StmtSlot &slot, const CallSite &site) {
  if (stmt_row(stmt)) return static_cast<int>(stmt->column_int64(0));
  log_at(site, "stmt_row(%s) error", slot_name(slot.slot));
  return 0;
}

// Runs a statement on who; 1 when it ran to completion.
int run_for(VarnexContext *ctx, const StmtSlot &slot, const LockSubject &who,
            const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, slot, site);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  return bind_subject(stmt, who, site) && run_logged(stmt, slot, site);
}

// Runs a deletion of the rows older than seconds; 1 unless it could not be
// prepared or bound (a failed step only leaves old rows behind).
int run_older(VarnexContext *ctx, const StmtSlot &slot, int64_t seconds, const char *what,
              const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, slot, site);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  if (!bind_int64(stmt, 1, seconds, what, site)) return 0;
  run_logged(stmt, slot, site);
  return 1;
}
}  // namespace

// Old failures are deleted before the new one is recorded. If the deletion cannot be prepared or
// bound, nothing is recorded; if only its step fails, the record still goes in.
int lockout_record(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   uint32_t window_min, const CallSite &site) {
  return run_older(ctx, lockout.shrink, config_seconds(window_min, 120), "shrink minute", site) &&
         run_for(ctx, lockout.record, who, site);
}

// Tells whether the ban statement counts anything for this subject, threshold and window. An
// attempts value of 4294967295 is bound as that number, where a 32-bit int would make it -1. A 0
// can also mean that a step failed.
int lockout_threshold(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                      uint32_t attempts, uint32_t window_min, const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.ban, site);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  // 64-bit, so that no stored threshold turns negative and always matches.
  if (!bind_subject(stmt, who, site) || !bind_int64(stmt, 2, attempts, "tries", site) ||
      !bind_int64(stmt, 3, config_seconds(window_min, 60), "minute", site))
    return 0;
  return count_logged(stmt, lockout.ban, site) != 0;
}

// Text is bound without copying, but the statement runs to completion before the return, so ip and
// agent need to stay valid only for the call.
int lockout_lock(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who, const char *ip,
                 int ip_len, const char *agent, int agent_len, const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.lock, site);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  return bind_subject(stmt, who, site) && bind_text(stmt, 2, ip, ip_len, "ip", site) &&
         bind_text(stmt, 3, agent, agent_len, "agent", site) &&
         run_logged(stmt, lockout.lock, site);
}

int lockout_clean(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_min,
                  const CallSite &site) {
  return run_older(ctx, lockout.clean, config_seconds(lock_min, 60), "lock", site);
}

int lockout_locked(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.in, site);
  if (stmt == nullptr) return 0;
  StmtReset reset(stmt);
  if (!bind_subject(stmt, who, site)) return 0;
  // Only a count of exactly 1 means locked, so the statement must not count more than one row for
  // a subject.
  return count_logged(stmt, lockout.in, site) == 1;
}

// Expires old locks and looks for the subject's in one write transaction. When that cannot begin,
// it falls back to a plain count without the clean. An early return inside the block leaves the
// rollback to Transaction's destructor.
int lockout_check(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_key,
                  const LockSubject &who, const CallSite &site) {
  CachedMinutes &cached = ctx->lock_minutes[lock_key];
  uint32_t lock_min = 0;
  {
    Transaction tx(ctx, site);
    if (tx.ok()) {
      // Read after the transaction has begun, since the version describes the latest transaction's
      // start. With 8 cached, seeing 8 reuses the minutes, while 9 means something was committed
      // since and the setting is read again. A 0 is no version at all and never matches.
      unsigned seen = data_version(ctx);
      if (cached.valid && seen != 0 && seen == cached.data_version) {
        lock_min = cached.minutes;
      } else {
        // Cleared before the read, so that a failure from here on leaves no outdated minutes
        // marked as valid.
        cached.valid = false;
        if (!config_get(ctx, lock_key, &lock_min)) return 0;
      }
      if (!lockout_clean(ctx, lockout, lock_min, site)) return 0;
      // Counted after the clean, as an expired row would otherwise still read as a lock. The
      // answer stands even if the commit then fails.
      int locked = lockout_locked(ctx, lockout, who, site);
      // The commit changes the version too; the one after it is the one the
      // next check must find.
      if (tx.commit(site)) cached = {true, data_version(ctx), lock_min};
      return locked;
    }
  }
  // A clean would wait for the same lock once more: the count alone says
  // whether a lock is recorded, expired or not.
  if (!config_get(ctx, lock_key, &lock_min)) return 0;
  return lockout_locked(ctx, lockout, who, site);
}

int lockout_fail_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                      const char *ip, int ip_len, const char *agent, int agent_len, FailOnce *out,
                      const CallSite &site) {
  // Asked before preparing, because a missing text would otherwise look like a failed prepare. The
  // caller can thus tell -1, not offered, from 0, failed; *out is written only when the result is
  // 1.
  if (!ctx->store->offers({lockout.fail_once.sql, lockout.fail_once.postgresql})) return -1;
  Statement *st = stmt_prepare(ctx, lockout.fail_once, site);
  if (st == nullptr) return 0;
  StmtReset reset(st);
  if (!bind_subject(st, who, site) || !bind_text(st, 2, ip, ip_len, "ip", site) ||
      !bind_text(st, 3, agent, agent_len, "agent", site))
    return 0;
  // The row's columns 0 to 6 fill FailOnce in the order of its members, so the statement and the
  // struct must change together. They are read before StmtReset gives up the row.
  if (!stmt_row(st)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.fail_once.slot));
    return 0;
  }
  *out = {st->column_int64(0) != 0,
          st->column_int64(1) != 0,
          st->column_int64(2),
          st->column_int64(3),
          static_cast<uint32_t>(st->column_int64(4)),
          static_cast<uint32_t>(st->column_int64(5)),
          static_cast<uint32_t>(st->column_int64(6))};
  return 1;
}

// Returns -1 when the store does not offer the statement, 1 when the subject is locked, and 0 for
// no lock or a logged failure, so callers must not treat the result as a plain truth value.
int lockout_check_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       const CallSite &site) {
  if (!ctx->store->offers({lockout.check_once.sql, lockout.check_once.postgresql})) return -1;
  Statement *st = stmt_prepare(ctx, lockout.check_once, site);
  if (st == nullptr) return 0;
  StmtReset reset(st);
  if (!bind_subject(st, who, site)) return 0;
  return count_logged(st, lockout.check_once, site) == 1;
}

// A result of 1 says the statement ran to completion, not that it found a row to change.
int lockout_pardon(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   const CallSite &site) {
  return run_for(ctx, lockout.pardon, who, site);
}
