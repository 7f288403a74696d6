// SPDX-License-Identifier: MIT
#include "lockout.h"

#include <limits>
#include <vector>

#include "codec.h"
#include "config.h"
#include "mail.h"

namespace {
// A statement of every kind in each backend's dialect (SQLite's null where
// it has none), the kind's names in braces (lock_tables.h); {table} is the
// kind's failures or its locks, as the statement is used.
struct LockText {
  const char *sqlite, *postgresql;
};

constexpr LockText kOlder{"DELETE FROM {table} WHERE time < strftime('%s','now') - ?1",
                          "DELETE FROM {table} WHERE time < " PG_NOW " - $1::bigint"};
constexpr LockText kOfSubject{"DELETE FROM {table} WHERE {key} = ?1",
                              "DELETE FROM {table} WHERE {key} = $1::{type}"};
constexpr LockText kRecord{"INSERT INTO {fail} VALUES (?1, strftime('%s','now'))",
                           "INSERT INTO {fail} VALUES ($1::{type}, " PG_NOW ")"};
constexpr LockText kBan{
    "SELECT count(1) >= ?2 FROM {fail} WHERE {key} = ?1 AND time >= strftime('%s','now') - ?3 "
    "LIMIT 1",
    "SELECT count(1) >= $2::bigint FROM {fail} WHERE {key} = $1::{type} AND time >= " PG_NOW
    " - $3::bigint LIMIT 1"};
// A lock row holds while its time is within the lock minutes or, for a
// kind with a streak, while the streak's until has not passed: {held} is
// that second clause, empty for the others; {keep} keeps such rows from a
// clean.
constexpr LockText kHeld{
    " OR EXISTS (SELECT 1 FROM {streak} WHERE {streak}.{key} = {jail}.{key} AND {streak}.until >= "
    "strftime('%s','now'))",
    " OR EXISTS (SELECT 1 FROM {streak} WHERE {streak}.{key} = {jail}.{key} AND {streak}.until >= "
    "" PG_NOW ")"};
constexpr LockText kClean{
    "DELETE FROM {jail} WHERE time < strftime('%s','now') - ?1 AND NOT (FALSE{held})",
    "DELETE FROM {jail} WHERE time < " PG_NOW " - $1::bigint AND NOT (FALSE{held})"};
// On the server the sign-in path's statements are the schema's functions,
// which a host's sign-in role may call where it may read no table.
constexpr LockText kStreakGet{
    "SELECT strftime('%s','now'), s.locks, s.last, s.run, s.until FROM (SELECT 1) LEFT JOIN "
    "{streak} s ON s.{key} = ?1",
    "SELECT now, locks, last, run, until FROM " VARNEX_PG_SCHEMA ".{function}_streak($1::{type})"};
constexpr LockText kStreakSet{
    "REPLACE INTO {streak} VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO {streak} VALUES ($1::{type}, $2::bigint, $3::bigint, $4::bigint, $5::bigint) ON "
    "CONFLICT ({key}) DO UPDATE SET locks = EXCLUDED.locks, last = EXCLUDED.last, run = "
    "EXCLUDED.run, until = EXCLUDED.until"};
// A renewal never moves the end of a lock in force nearer (a clock set back
// would end it early): the later of its start and now. A start further ahead
// than the longest lock (?4 seconds) is a fast clock's, not in force.
constexpr LockText kLock{
    "REPLACE INTO {jail} VALUES (?1, max(CAST(strftime('%s','now') AS INTEGER), coalesce((SELECT "
    "time FROM {jail} WHERE {key} = ?1 AND time <= strftime('%s','now') + ?4), 0)), ?2, ?3)",
    "INSERT INTO {jail} VALUES ($1::{type}, " PG_NOW
    ", $2::bytea, $3::bytea) ON CONFLICT ({key}) DO UPDATE SET time = CASE WHEN {jail}.time <= "
    "EXCLUDED.time + $4::bigint THEN greatest({jail}.time, EXCLUDED.time) ELSE EXCLUDED.time END, "
    "ip = EXCLUDED.ip, agent = EXCLUDED.agent"};
// A lock is in force from its start for its length (?2 seconds); one that
// starts further ahead than that, its end beyond any a lock set now could
// have, was set while the clock ran fast and is read as ended.
constexpr LockText kIn{
    "SELECT count(1) FROM {jail} WHERE {key} = ?1 AND (time >= strftime('%s','now') - ?2{held}) "
    "AND time <= strftime('%s','now') + ?2 LIMIT 1",
    "SELECT count(1) FROM {jail} WHERE {key} = $1::{type} AND (time >= " PG_NOW
    " - $2::bigint{held}) AND time <= " PG_NOW " + $2::bigint LIMIT 1"};
// The bounds are the lock checks': a lock set at T holds up to and
// including T + lock seconds; a failure counts when it is at most window
// seconds old.
constexpr LockText kState{
    "SELECT (SELECT time FROM {jail} WHERE {key} = ?1 AND (time >= strftime('%s','now') - "
    "?2{held}) AND time <= strftime('%s','now') + ?2), (SELECT count(1) FROM {fail} WHERE "
    "{key} = ?1 AND time >= strftime('%s','now') - ?3)",
    "SELECT since, failures FROM " VARNEX_PG_SCHEMA
    ".{function}_state($1::{type}, $2::bigint, $3::bigint)"};
// On the server a success forgets in one statement: the failures and, for
// a kind with one, the streak.
constexpr LockText kForget{"DELETE FROM {fail} WHERE {key} = ?1",
                           "SELECT * FROM " VARNEX_PG_SCHEMA ".{function}_forget($1::{type})"};
// The server's one-statement attempt and check: its schema's functions.
constexpr LockText kFailOnce{
    nullptr,
    "SELECT began, met, since, failures, attempts, window_min, lock_min FROM " VARNEX_PG_SCHEMA
    ".{function}_failed($1::{type}, $2::bytea, $3::bytea)"};
// A device token's attempt also queues the notice of a lock it began for
// the token's owner, in the same statement (a step after the token's own).
constexpr LockText kFailToldOnce{
    nullptr,
    "SELECT began, met, since, failures, attempts, window_min, lock_min FROM " VARNEX_PG_SCHEMA
    ".{function}_failed_told($1::{type}, $2::bytea, $3::bytea)"};
constexpr LockText kCheckOnce{nullptr, "SELECT " VARNEX_PG_SCHEMA ".{function}_locked($1::{type})"};
// The same for a kind whose locks escalate: the attempt also gives the
// streak after it (locks, run) and the lock's end.
constexpr LockText kAttemptOnce{
    nullptr,
    "SELECT began, met, since, failures, attempts, window_min, lock_min, o_locks, o_run, o_until "
    "FROM " VARNEX_PG_SCHEMA ".{function}_attempt($1::{type}, $2::bytea, $3::bytea)"};
constexpr LockText kHeldOnce{nullptr, "SELECT " VARNEX_PG_SCHEMA ".{function}_held($1::{type})"};
constexpr LockText kCount{"SELECT count(1) FROM {jail}", "SELECT count(1) FROM {jail}"};
constexpr LockText kList{
    "SELECT {key}, time, ip, agent, (SELECT count(1) FROM {fail} WHERE {fail}.{key} = {jail}.{key} "
    "AND {fail}.time >= strftime('%s','now') - ?3) FROM {jail} ORDER BY time LIMIT ?1 "
    "OFFSET ?2",
    "SELECT {key}, time, ip, agent, (SELECT count(1) FROM {fail} WHERE {fail}.{key} = {jail}.{key} "
    "AND {fail}.time >= " PG_NOW " - $3::bigint) FROM {jail} ORDER BY time " PG_PAGE("$1", "$2")};

bool bind_subject(Statement *stmt, const LockSubject &who, const CallSite &site) {
  if (who.nonce != nullptr) return bind_blob(stmt, 1, who.nonce, kNonceBytes, "nonce", site);
  if (who.text != nullptr) return bind_text(stmt, 1, who.text, who.text_len, "source", site);
  return bind_uid(stmt, 1, who.uid, site);
}

// Runs a bound statement to completion; false when a step failed (logged).
bool run_logged(Statement *stmt, const StmtSlot &slot, const CallSite &site) {
  if (stmt_done(stmt)) return true;
  log_at(site, "stmt_done(%s) error", slot_name(slot.slot));
  return false;
}

// Column 0 of a bound count; 0 (logged) when no row comes.
int count_logged(Statement *stmt, const StmtSlot &slot, const CallSite &site) {
  if (stmt_row(stmt)) return static_cast<int>(stmt->column_int64(0));
  log_at(site, "stmt_row(%s) error", slot_name(slot.slot));
  return 0;
}

// Runs a statement on who; true when it ran to completion.
bool run_for(VarnexContext *ctx, const StmtSlot &slot, const LockSubject &who,
             const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, slot, site);
  if (stmt == nullptr) return false;
  StmtReset reset(stmt);
  return bind_subject(stmt, who, site) && run_logged(stmt, slot, site);
}

// Runs a deletion of the rows older than seconds; true unless it could not
// be prepared or bound (a failed step only leaves old rows behind).
bool run_older(VarnexContext *ctx, const StmtSlot &slot, int64_t seconds, const char *what,
               const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, slot, site);
  if (stmt == nullptr) return false;
  StmtReset reset(stmt);
  if (!bind_int64(stmt, 1, seconds, what, site)) return false;
  run_logged(stmt, slot, site);
  return true;
}
}  // namespace

LockKind::LockKind(const LockTables &tables, const LockSlots &slots, EntryKey key)
    : entry_key(key),
      attempts_key(tables.attempts_key),
      window_key(tables.window_key),
      lock_key(tables.lock_key),
      streak(tables.streak != nullptr),
      long_attempts_key(tables.long_attempts_key),
      long_window_key(tables.long_window_key),
      lock_max_key(tables.lock_max_key),
      consecutive_key(tables.consecutive_key) {
  // table: the one {table} stands for, when the statement has it. A
  // statement of the streak is made only for a kind that has one.
  auto made = [&](LockSlot slot, const LockText &text, const char *table = nullptr,
                  bool of_streak = false) {
    auto fill = [&](const char *sql, const char *held) -> const char * {
      if (sql == nullptr || (of_streak && !streak)) return nullptr;
      std::string filled = sql_filled(sql, {{"held", streak ? held : ""}});
      filled = lock_sql(filled, tables);
      if (table != nullptr) filled = sql_filled(filled, {{"table", table}});
      return texts.emplace_back(std::move(filled)).c_str();
    };
    return StmtSlot{slot, fill(text.sqlite, kHeld.sqlite), fill(text.postgresql, kHeld.postgresql)};
  };
  lockout = {made(slots.shrink, kOlder, tables.fail),
             made(slots.record, kRecord),
             made(slots.ban, kBan),
             made(slots.lock, kLock),
             made(slots.in, kIn),
             made(slots.clean, kClean),
             made(slots.pardon, kOfSubject, tables.jail),
             made(slots.state, kState),
             made(slots.fail_once, streak ? kAttemptOnce : kFailOnce),
             made(slots.check_once, streak ? kHeldOnce : kCheckOnce),
             made(slots.streak_get, kStreakGet, nullptr, true),
             made(slots.streak_set, kStreakSet, nullptr, true),
             made(slots.streak_forget, kOfSubject, tables.streak, true)};
  forget = made(slots.forget, kForget);
  locked = {made(slots.count, kCount), made(slots.list, kList)};
  if (&tables == &kTokenTables)
    lockout.fail_told = made(&VarnexContext::stmt_tfail_told, kFailToldOnce);
}

bool lockout_record(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    uint32_t window_min, const CallSite &site) {
  return run_older(ctx, lockout.shrink, config_seconds(window_min, 120), "shrink minute", site) &&
         run_for(ctx, lockout.record, who, site);
}

uint32_t escalated_minutes(uint32_t lock_min, uint32_t max_min, uint32_t n) {
  uint64_t minutes = lock_min;
  for (uint32_t i = 1; i < n && minutes < max_min; ++i) minutes *= 2;
  if (minutes > max_min) minutes = max_min;
  return static_cast<uint32_t>(minutes < lock_min ? lock_min : minutes);
}

int64_t lock_until(int64_t since, uint32_t lock_min, const LockStreak &streak) {
  if (streak.capped) return std::numeric_limits<int64_t>::max();
  const int64_t plain = since + config_seconds(lock_min, 60);
  return streak.until > plain ? streak.until : plain;
}

bool lockout_streak(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    LockStreak *out, int64_t *now, const CallSite &site) {
  *out = {};
  Statement *st = stmt_prepare(ctx, lockout.streak_get, site);
  if (st == nullptr) return false;
  StmtReset reset(st);
  if (!bind_subject(st, who, site)) return false;
  if (!stmt_row(st)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.streak_get.slot));
    return false;
  }
  if (now != nullptr) *now = st->column_int64(0);
  auto u32 = [](int64_t v) {
    return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
  };
  out->locks = u32(st->column_int64(1));
  out->run = u32(st->column_int64(3));
  out->last = st->column_int64(2);
  out->until = st->column_int64(4);
  out->capped = out->until >= kCappedUntil;
  return true;
}

bool lockout_threshold(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       uint32_t attempts, uint32_t window_min, const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.ban, site);
  if (stmt == nullptr) return false;
  StmtReset reset(stmt);
  // 64-bit, so that no stored threshold turns negative and always matches.
  if (!bind_subject(stmt, who, site) || !bind_int64(stmt, 2, attempts, "tries", site) ||
      !bind_int64(stmt, 3, config_seconds(window_min, 60), "minute", site))
    return false;
  return count_logged(stmt, lockout.ban, site) != 0;
}

bool lockout_lock(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  const char *ip, int ip_len, const char *agent, int agent_len, uint32_t lock_min,
                  const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.lock, site);
  if (stmt == nullptr) return false;
  StmtReset reset(stmt);
  return bind_subject(stmt, who, site) && bind_text(stmt, 2, ip, ip_len, "ip", site) &&
         bind_text(stmt, 3, agent, agent_len, "agent", site) &&
         bind_int64(stmt, 4, config_seconds(lock_min, 60), "lock", site) &&
         run_logged(stmt, lockout.lock, site);
}

bool lockout_clean(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_min,
                   const CallSite &site) {
  return run_older(ctx, lockout.clean, config_seconds(lock_min, 60), "lock", site);
}

namespace {
// Whether who holds a lock in force under lock_min; failed (logged) when
// the count could not be made.
enum class InForce { yes, no, failed };
InForce locked_in_force(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                        uint32_t lock_min, const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.in, site);
  if (stmt == nullptr) return InForce::failed;
  StmtReset reset(stmt);
  if (!bind_subject(stmt, who, site) ||
      !bind_int64(stmt, 2, config_seconds(lock_min, 60), "lock", site))
    return InForce::failed;
  if (!stmt_row(stmt)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.in.slot));
    return InForce::failed;
  }
  return stmt->column_int64(0) == 1 ? InForce::yes : InForce::no;
}
}  // namespace

bool lockout_check(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_key,
                   const LockSubject &who, const CallSite &site) {
  // On the server the check is one statement, the setting read in it.
  if (OnceCheck whole = lockout_check_once(ctx, lockout, who, site); whole != OnceCheck::absent)
    return whole == OnceCheck::locked;
  CachedMinutes &cached = ctx->lock_minutes[lock_key];
  ReadTransaction tx(ctx);
  if (cached.valid) {
    InForce locked = locked_in_force(ctx, lockout, who, cached.minutes, site);
    if (locked == InForce::failed) return false;
    // The read began the snapshot: its version says whether any connection
    // committed since the minutes were read.
    unsigned seen = data_version(ctx);
    if (seen != 0 && seen == cached.data_version) return locked == InForce::yes;
    cached.valid = false;
  }
  uint32_t lock_min = 0;
  if (!config_get(ctx, lock_key, &lock_min)) return false;
  InForce locked = locked_in_force(ctx, lockout, who, lock_min, site);
  if (locked == InForce::failed) return false;
  cached = {true, data_version(ctx), lock_min};
  return locked == InForce::yes;
}

bool lockout_state(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   uint32_t lock_min, uint32_t window_min, bool *locked, int64_t *since,
                   int64_t *failures, const CallSite &site) {
  Statement *st = stmt_prepare(ctx, lockout.state, site);
  if (st == nullptr) return false;
  StmtReset reset(st);
  if (!bind_subject(st, who, site) ||
      !bind_int64(st, 2, config_seconds(lock_min, 60), "lock", site) ||
      !bind_int64(st, 3, config_seconds(window_min, 60), "minute", site))
    return false;
  if (!stmt_row(st)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.state.slot));
    return false;
  }
  *locked = !st->column_is_null(0);
  *since = *locked ? st->column_int64(0) : 0;
  *failures = st->column_int64(1);
  return true;
}

namespace {
// Writes who's streak row.
bool streak_write(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  const LockStreak &streak, const CallSite &site) {
  Statement *st = stmt_prepare(ctx, lockout.streak_set, site);
  if (st == nullptr) return false;
  StmtReset reset(st);
  return bind_subject(st, who, site) && bind_int64(st, 2, streak.locks, "locks", site) &&
         bind_int64(st, 3, streak.last, "last", site) &&
         bind_int64(st, 4, streak.run, "run", site) &&
         bind_int64(st, 5, streak.capped ? kCappedUntil : streak.until, "until", site) &&
         run_logged(st, lockout.streak_set, site);
}

// The streak's part of a failure, between its record and its lock: counts
// it, ends a streak a long window passed without a lock, and says whether
// the cap is met (*capped). *now is the store's clock, *as_read the row.
bool streak_count(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  const LockRules &rules, LockStreak *streak, int64_t *now, bool *capped,
                  LockStreak *as_read, const CallSite &site) {
  if (!lockout_streak(ctx, lockout, who, streak, now, site)) return false;
  *as_read = *streak;
  if (streak->locks > 0 && streak->last < *now - config_seconds(rules.long_window_min, 60) &&
      streak->until < *now)
    streak->locks = 0;
  // A last lock further ahead than a lock's length was begun while the clock
  // ran fast; like that lock, its streak is read as ended.
  if (streak->locks > 0 && !streak->capped &&
      streak->last > *now + config_seconds(rules.lock_min, 60)) {
    streak->locks = 0;
    streak->until = 0;
  }
  if (rules.counts_run && streak->run < UINT32_MAX) ++streak->run;
  *capped = rules.consecutive > 0 && streak->run >= rules.consecutive;
  return true;
}

// The lock a met threshold (or the cap) sets: a lock that begins starts or
// extends the streak and lasts its escalated minutes; one in force is
// restarted with the length it had; the cap holds until an unlock.
void streak_lock(const LockRules &rules, bool before, bool capped, int64_t now,
                 LockStreak *streak) {
  if (!before) {
    if (streak->locks < UINT32_MAX) ++streak->locks;
    streak->last = now;
  }
  const uint32_t n = streak->locks > 0 ? streak->locks : 1;
  const uint32_t minutes = escalated_minutes(rules.lock_min, rules.lock_max_min, n);
  streak->until = n > 1 ? now + config_seconds(minutes, 60) : 0;
  streak->capped = streak->capped || capped;
}
}  // namespace

bool lockout_fail(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  const LockRules &rules, const char *ip, int ip_len, const char *agent,
                  int agent_len, bool *began, VarnexLockState *state, LockStreak *streak_out,
                  const CallSite &site) {
  *began = false;
  const bool has_streak = lockout.streak_get.sql != nullptr;
  // Failures are kept as long as the longer window needs them.
  uint32_t keep_min = rules.window_min;
  // They are kept for twice keep_min: half the long window and more.
  if (has_streak && rules.long_window_min > uint64_t{2} * keep_min)
    keep_min = rules.long_window_min / 2 + 1;
  if (!lockout_clean(ctx, lockout, rules.lock_min, site)) return false;
  if (!lockout_record(ctx, lockout, who, keep_min, site)) return false;
  // One read for the lock in force before and the window's count, this
  // failure included: the threshold is that count against the attempts.
  bool locked = false;
  int64_t since = 0;
  int64_t failures = 0;
  if (!lockout_state(ctx, lockout, who, rules.lock_min, rules.window_min, &locked, &since,
                     &failures, site))
    return false;
  bool met = failures >= static_cast<int64_t>(rules.attempts);
  LockStreak streak{};
  int64_t now = 0;
  bool capped = false;
  LockStreak as_read{};
  if (has_streak) {
    if (!streak_count(ctx, lockout, who, rules, &streak, &now, &capped, &as_read, site))
      return false;
    if (!met && rules.long_attempts > 0)
      met = lockout_threshold(ctx, lockout, who, rules.long_attempts, rules.long_window_min, site);
  }
  if (met || capped) {
    // Only a lock that begins is announced; one already in force is renewed,
    // and the cap reached under it only makes it hold until an unlock: one
    // notice per lock.
    if (has_streak) streak_lock(rules, locked, capped, now, &streak);
    if (!lockout_lock(ctx, lockout, who, ip, ip_len, agent, agent_len, rules.lock_min, site))
      return false;
    *began = !locked;
  }
  // A row that a failure leaves as it was is not written again.
  const bool rewrite = rules.counts_run || streak.locks != as_read.locks ||
                       streak.last != as_read.last || streak.run != as_read.run ||
                       streak.until != as_read.until || streak.capped != as_read.capped;
  if (has_streak && rewrite && !streak_write(ctx, lockout, who, streak, site)) return false;
  // The lock just set or restarted is read back for its time, and so is one
  // whose streak's end (which holds a lock in force) moved.
  if ((met || capped || streak.until != as_read.until) &&
      !lockout_state(ctx, lockout, who, rules.lock_min, rules.window_min, &locked, &since,
                     &failures, site))
    return false;
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  *state = {};
  state->since = since;
  state->until = locked ? lock_until(since, rules.lock_min, streak) : 0;
  state->failures = static_cast<uint32_t>(failures < kMax ? failures : kMax);
  state->attempts = rules.attempts;
  state->window_min = rules.window_min;
  if (streak_out != nullptr) *streak_out = streak;
  return true;
}

Once lockout_fail_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       const char *ip, int ip_len, const char *agent, int agent_len, FailOnce *out,
                       const CallSite &site) {
  if (!lockout_fails_whole(ctx, lockout)) return Once::absent;
  const StmtSlot &slot = lockout.fail_told.slot != nullptr && device_outbox(ctx)
                             ? lockout.fail_told
                             : lockout.fail_once;
  Statement *st = stmt_prepare(ctx, slot, site);
  if (st == nullptr) return Once::failed;
  StmtReset reset(st);
  if (!bind_subject(st, who, site) || !bind_text(st, 2, ip, ip_len, "ip", site) ||
      !bind_text(st, 3, agent, agent_len, "agent", site))
    return Once::failed;
  if (!stmt_row(st)) {
    log_at(site, "stmt_row(%s) error", slot_name(slot.slot));
    return Once::failed;
  }
  *out = {st->column_int64(0) != 0,
          st->column_int64(1) != 0,
          st->column_int64(2),
          st->column_int64(3),
          static_cast<uint32_t>(st->column_int64(4)),
          static_cast<uint32_t>(st->column_int64(5)),
          static_cast<uint32_t>(st->column_int64(6))};
  out->streak = lockout.streak_get.sql != nullptr;
  if (out->streak) {
    auto u32 = [](int64_t v) {
      return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
    };
    out->locks = u32(st->column_int64(7));
    out->run = u32(st->column_int64(8));
    out->until = st->column_int64(9);
  }
  return Once::done;
}

bool lockout_fails_whole(VarnexContext *ctx, const Lockout &lockout) {
  return ctx->store->offers({lockout.fail_once.sql, lockout.fail_once.postgresql});
}

Once lockout_fail_whole(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                        const char *ip, int ip_len, const char *agent, int agent_len,
                        LockRules *rules, bool *began, VarnexLockState *state, LockStreak *streak,
                        const CallSite &site) {
  FailOnce once{};
  Once whole = lockout_fail_once(ctx, lockout, who, ip, ip_len, agent, agent_len, &once, site);
  if (whole != Once::done) return whole;
  lockout_once_results(once, rules, began, state, streak);
  return Once::done;
}

void lockout_once_results(const FailOnce &once, LockRules *rules, bool *began,
                          VarnexLockState *state, LockStreak *streak) {
  *rules = {once.attempts, once.window_min, once.lock_min};
  *began = once.began;
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  const bool locked = once.since != 0;
  *state = {};
  state->since = locked ? once.since : 0;
  state->until = locked ? once.since + config_seconds(once.lock_min, 60) : 0;
  if (once.streak && locked) state->until = once.until;
  state->failures = static_cast<uint32_t>(once.failures < kMax ? once.failures : kMax);
  state->attempts = once.attempts;
  state->window_min = once.window_min;
  if (streak != nullptr) {
    const bool capped = once.streak && once.until == std::numeric_limits<int64_t>::max();
    *streak = {once.locks, once.run, capped, 0, capped ? kCappedUntil : 0};
  }
}

OnceCheck lockout_check_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                             const CallSite &site) {
  if (!ctx->store->offers({lockout.check_once.sql, lockout.check_once.postgresql}))
    return OnceCheck::absent;
  Statement *st = stmt_prepare(ctx, lockout.check_once, site);
  if (st == nullptr) return OnceCheck::unlocked;
  StmtReset reset(st);
  if (!bind_subject(st, who, site)) return OnceCheck::unlocked;
  return count_logged(st, lockout.check_once, site) == 1 ? OnceCheck::locked : OnceCheck::unlocked;
}

bool lockout_pardon(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    const CallSite &site) {
  return run_for(ctx, lockout.pardon, who, site);
}

void lockout_rules_of(const LockKind &kind, const StoredSettings &settings, LockRules *rules) {
  auto optional = [&](uint32_t key) { return key == kNoSetting ? 0 : settings.value[key]; };
  *rules = {settings.value[kind.attempts_key], settings.value[kind.window_key],
            settings.value[kind.lock_key]};
  rules->long_attempts = optional(kind.long_attempts_key);
  rules->long_window_min = optional(kind.long_window_key);
  rules->lock_max_min = optional(kind.lock_max_key);
  rules->consecutive = optional(kind.consecutive_key);
  rules->counts_run = kind.consecutive_key != kNoSetting;
}

bool lockout_settings(VarnexContext *ctx, StoredSettings *settings, const LockKind *a,
                      const LockKind *b, std::initializer_list<uint32_t> more) {
  // Only the server reads key by key (config_read_stored): the kinds' keys
  // and those beyond them.
  std::vector<uint32_t> keys(more);
  for (const LockKind *k : {a, b})
    if (k != nullptr)
      keys.insert(keys.end(), {k->attempts_key, k->window_key, k->lock_key, k->long_attempts_key,
                               k->long_window_key, k->lock_max_key, k->consecutive_key});
  return config_read_stored(ctx, settings, keys);
}

bool lockout_rules(VarnexContext *ctx, const LockKind &kind, LockRules *rules) {
  StoredSettings settings{};
  if (!lockout_settings(ctx, &settings, &kind)) return false;
  lockout_rules_of(kind, settings, rules);
  return true;
}

bool lockout_attempt(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     const char *ip, int ip_len, const char *agent, int agent_len, LockRules *rules,
                     bool *have_rules, bool *began, VarnexLockState *state, LockStreak *streak,
                     const CallSite &site) {
  Once whole = lockout_fail_whole(ctx, kind.lockout, who, ip, ip_len, agent, agent_len, rules,
                                  began, state, streak, site);
  if (whole != Once::absent) {
    *have_rules = whole == Once::done;
    return whole == Once::done;
  }
  // The settings cannot change inside the write transaction: read once.
  if (!*have_rules) {
    if (!lockout_rules(ctx, kind, rules)) return false;
    *have_rules = true;
  }
  return lockout_fail(ctx, kind.lockout, who, *rules, ip, ip_len, agent, agent_len, began, state,
                      streak, site);
}

bool lockout_is_locked(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                       const CallSite &site) {
  OnceCheck whole = lockout_check_once(ctx, kind.lockout, who, site);
  if (whole != OnceCheck::absent) return whole == OnceCheck::locked;
  return lockout_check(ctx, kind.lockout, kind.lock_key, who, site);
}

bool lockout_list(VarnexContext *ctx, const LockKind &kind, int64_t offset, int64_t limit,
                  int64_t *total, void *data, VarnexEntryCallback cb, const CallSite &site) {
  uint32_t lock_min = 0;
  uint32_t window = 0;
  if (!config_get(ctx, kind.lock_key, &lock_min) || !config_get(ctx, kind.window_key, &window) ||
      !lockout_clean(ctx, kind.lockout, lock_min, site))
    return false;
  return listing_entries(ctx, kind.locked, nullptr, offset, limit, total, kind.entry_key, data, cb,
                         config_seconds(window, 60), site);
}

namespace {
// Whether who has any failure at all, however old (the threshold 1 over
// every second there is); failed (logged) when the count failed.
InForce has_failures(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                     const CallSite &site) {
  constexpr int64_t kEverSeconds = int64_t{1} << 62;
  Statement *stmt = stmt_prepare(ctx, lockout.ban, site);
  if (stmt == nullptr) return InForce::failed;
  StmtReset reset(stmt);
  if (!bind_subject(stmt, who, site) || !bind_int64(stmt, 2, 1, "tries", site) ||
      !bind_int64(stmt, 3, kEverSeconds, "minute", site))
    return InForce::failed;
  if (!stmt_row(stmt)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.ban.slot));
    return InForce::failed;
  }
  return stmt->column_int64(0) != 0 ? InForce::yes : InForce::no;
}
// Whether who has a streak row to forget; a failed read counts as one, so
// that the delete runs.
bool has_streak(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                const CallSite &site) {
  if (!kind.streak) return false;
  LockStreak streak{};
  if (!lockout_streak(ctx, kind.lockout, who, &streak, nullptr, site)) return true;
  return streak.locks != 0 || streak.run != 0 || streak.until != 0;
}
}  // namespace

bool lockout_forget(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                    const CallSite &site) {
  // The server's forget is one statement that takes no lock where there is
  // nothing to delete.
  if (lockout_fails_whole(ctx, kind.lockout)) return run_for(ctx, kind.forget, who, site);
  // Read first: a success with nothing to forget (the usual one) takes no
  // write lock, and so waits behind no writer of failures. A failure
  // recorded after the read is one this forget came before. When there is
  // something to forget, the delete waits its turn as any writer does.
  if (has_failures(ctx, kind.lockout, who, site) == InForce::no &&
      !has_streak(ctx, kind, who, site))
    return true;
  Transaction tx(ctx, site);
  return tx.ok() && run_for(ctx, kind.forget, who, site) &&
         (!kind.streak || run_for(ctx, kind.lockout.streak_forget, who, site)) && tx.commit(site);
}

bool lockout_unlock(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                    const CallSite &site) {
  // No transaction of its own: the sweep unlocks inside its write. Each
  // delete may be repeated; a streak that outlives its lock only lengthens
  // the next lock.
  return lockout_pardon(ctx, kind.lockout, who, site) &&
         (!kind.streak || run_for(ctx, kind.lockout.streak_forget, who, site));
}
