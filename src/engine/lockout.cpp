#include "lockout.h"

#include <limits>

#include "codec.h"
#include "config.h"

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
// On the server the sign-in path's statements are the schema's functions,
// which a host's sign-in role may call where it may read no table.
constexpr LockText kBan{
    "SELECT count(1) >= ?2 FROM {fail} WHERE {key} = ?1 AND time >= strftime('%s','now') - ?3 "
    "LIMIT 1",
    "SELECT " VARNEX_PG_SCHEMA ".{function}_failing($1::{type}, $2::bigint, $3::bigint)"};
constexpr LockText kForget{"DELETE FROM {fail} WHERE {key} = ?1",
                           "SELECT * FROM " VARNEX_PG_SCHEMA ".{function}_forget($1::{type})"};
constexpr LockText kLock{
    "REPLACE INTO {jail} VALUES (?1, strftime('%s','now'), ?2, ?3)",
    "INSERT INTO {jail} VALUES ($1::{type}, " PG_NOW
    ", $2::bytea, $3::bytea) ON CONFLICT ({key}) DO UPDATE SET time = EXCLUDED.time, ip = "
    "EXCLUDED.ip, agent = EXCLUDED.agent"};
constexpr LockText kIn{
    "SELECT count(1) FROM {jail} WHERE {key} = ?1 AND time >= strftime('%s','now') - ?2 LIMIT 1",
    "SELECT count(1) FROM {jail} WHERE {key} = $1::{type} AND time >= " PG_NOW
    " - $2::bigint LIMIT 1"};
// The bounds are the lock checks': a lock set at T holds up to and
// including T + lock seconds; a failure counts when it is at most window
// seconds old.
constexpr LockText kState{
    "SELECT (SELECT time FROM {jail} WHERE {key} = ?1 AND time >= strftime('%s','now') - ?2), "
    "(SELECT count(1) FROM {fail} WHERE {key} = ?1 AND time >= strftime('%s','now') - ?3)",
    "SELECT since, failures FROM " VARNEX_PG_SCHEMA
    ".{function}_state($1::{type}, $2::bigint, $3::bigint)"};
// The server's one-statement attempt and check: its schema's functions.
constexpr LockText kFailOnce{
    nullptr,
    "SELECT began, met, since, failures, attempts, window_min, lock_min FROM " VARNEX_PG_SCHEMA
    ".{function}_failed($1::{type}, $2::bytea, $3::bytea)"};
constexpr LockText kCheckOnce{nullptr, "SELECT " VARNEX_PG_SCHEMA ".{function}_locked($1::{type})"};
constexpr LockText kCount{"SELECT count(1) FROM {jail}", "SELECT count(1) FROM {jail}"};
constexpr LockText kList{
    "SELECT {key}, time, ip, agent, (SELECT count(1) FROM {fail} WHERE {fail}.{key} = {jail}.{key} "
    "AND {fail}.time >= strftime('%s','now') - ?3) FROM {jail} ORDER BY time LIMIT ?1 OFFSET ?2",
    "SELECT {key}, time, ip, agent, (SELECT count(1) FROM {fail} WHERE {fail}.{key} = {jail}.{key} "
    "AND {fail}.time >= " PG_NOW " - $3::bigint) FROM {jail} ORDER BY time " PG_PAGE("$1", "$2")};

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

LockKind::LockKind(const LockTables &tables, const LockSlots &slots, EntryKey key)
    : entry_key(key),
      attempts_key(tables.attempts_key),
      window_key(tables.window_key),
      lock_key(tables.lock_key) {
  // table: the one {table} stands for, when the statement has it.
  auto made = [&](LockSlot slot, const LockText &text, const char *table = nullptr) {
    auto fill = [&](const char *sql) -> const char * {
      if (sql == nullptr) return nullptr;
      std::string filled = lock_sql(sql, tables);
      if (table != nullptr) filled = sql_filled(filled, {{"table", table}});
      return texts.emplace_back(std::move(filled)).c_str();
    };
    return StmtSlot{slot, fill(text.sqlite), fill(text.postgresql)};
  };
  lockout = {made(slots.shrink, kOlder, tables.fail),
             made(slots.record, kRecord),
             made(slots.ban, kBan),
             made(slots.lock, kLock),
             made(slots.in, kIn),
             made(slots.clean, kOlder, tables.jail),
             made(slots.pardon, kOfSubject, tables.jail),
             made(slots.state, kState),
             made(slots.fail_once, kFailOnce),
             made(slots.check_once, kCheckOnce)};
  forget = made(slots.forget, kForget);
  locked = {made(slots.count, kCount), made(slots.list, kList)};
}

int lockout_record(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   uint32_t window_min, const CallSite &site) {
  return run_older(ctx, lockout.shrink, config_seconds(window_min, 120), "shrink minute", site) &&
         run_for(ctx, lockout.record, who, site);
}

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

namespace {
// 1 when who holds a lock in force under lock_min, 0 when not, -1 (logged)
// when the count could not be made.
int locked_in_force(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    uint32_t lock_min, const CallSite &site) {
  Statement *stmt = stmt_prepare(ctx, lockout.in, site);
  if (stmt == nullptr) return -1;
  StmtReset reset(stmt);
  if (!bind_subject(stmt, who, site) ||
      !bind_int64(stmt, 2, config_seconds(lock_min, 60), "lock", site))
    return -1;
  if (!stmt_row(stmt)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.in.slot));
    return -1;
  }
  return stmt->column_int64(0) == 1 ? 1 : 0;
}
}  // namespace

int lockout_check(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_key,
                  const LockSubject &who, const CallSite &site) {
  // On the server the check is one statement, the setting read in it.
  if (int whole = lockout_check_once(ctx, lockout, who, site); whole >= 0) return whole;
  CachedMinutes &cached = ctx->lock_minutes[lock_key];
  ReadTransaction tx(ctx);
  if (cached.valid) {
    int locked = locked_in_force(ctx, lockout, who, cached.minutes, site);
    if (locked < 0) return 0;
    // The read began the snapshot: its version says whether any connection
    // committed since the minutes were read.
    unsigned seen = data_version(ctx);
    if (seen != 0 && seen == cached.data_version) return locked;
    cached.valid = false;
  }
  uint32_t lock_min = 0;
  if (!config_get(ctx, lock_key, &lock_min)) return 0;
  int locked = locked_in_force(ctx, lockout, who, lock_min, site);
  if (locked < 0) return 0;
  cached = {true, data_version(ctx), lock_min};
  return locked;
}

int lockout_state(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  uint32_t lock_min, uint32_t window_min, bool *locked, int64_t *since,
                  int64_t *failures, const CallSite &site) {
  Statement *st = stmt_prepare(ctx, lockout.state, site);
  if (st == nullptr) return 0;
  StmtReset reset(st);
  if (!bind_subject(st, who, site) ||
      !bind_int64(st, 2, config_seconds(lock_min, 60), "lock", site) ||
      !bind_int64(st, 3, config_seconds(window_min, 60), "minute", site))
    return 0;
  if (!stmt_row(st)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.state.slot));
    return 0;
  }
  *locked = !st->column_is_null(0);
  *since = *locked ? st->column_int64(0) : 0;
  *failures = st->column_int64(1);
  return 1;
}

int lockout_fail(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                 const LockRules &rules, const char *ip, int ip_len, const char *agent,
                 int agent_len, int *began, VarnexLockState *state, const CallSite &site) {
  *began = 0;
  if (!lockout_clean(ctx, lockout, rules.lock_min, site)) return 0;
  if (!lockout_record(ctx, lockout, who, rules.window_min, site)) return 0;
  if (lockout_threshold(ctx, lockout, who, rules.attempts, rules.window_min, site)) {
    // Only a lock that begins is announced; one already in force is renewed.
    int before = locked_in_force(ctx, lockout, who, rules.lock_min, site);
    if (before < 0) return 0;
    if (!lockout_lock(ctx, lockout, who, ip, ip_len, agent, agent_len, site)) return 0;
    *began = before == 0;
  }
  bool locked = false;
  int64_t since = 0;
  int64_t failures = 0;
  if (!lockout_state(ctx, lockout, who, rules.lock_min, rules.window_min, &locked, &since,
                     &failures, site))
    return 0;
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  *state = {};
  state->since = since;
  state->until = locked ? since + config_seconds(rules.lock_min, 60) : 0;
  state->failures = static_cast<uint32_t>(failures < kMax ? failures : kMax);
  state->attempts = rules.attempts;
  state->window_min = rules.window_min;
  return 1;
}

int lockout_fail_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                      const char *ip, int ip_len, const char *agent, int agent_len, FailOnce *out,
                      const CallSite &site) {
  if (!ctx->store->offers({lockout.fail_once.sql, lockout.fail_once.postgresql})) return -1;
  Statement *st = stmt_prepare(ctx, lockout.fail_once, site);
  if (st == nullptr) return 0;
  StmtReset reset(st);
  if (!bind_subject(st, who, site) || !bind_text(st, 2, ip, ip_len, "ip", site) ||
      !bind_text(st, 3, agent, agent_len, "agent", site))
    return 0;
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

bool lockout_fails_whole(VarnexContext *ctx, const Lockout &lockout) {
  return ctx->store->offers({lockout.fail_once.sql, lockout.fail_once.postgresql});
}

int lockout_fail_whole(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       const char *ip, int ip_len, const char *agent, int agent_len,
                       LockRules *rules, int *began, VarnexLockState *state, const CallSite &site) {
  FailOnce once{};
  int whole = lockout_fail_once(ctx, lockout, who, ip, ip_len, agent, agent_len, &once, site);
  if (whole != 1) return whole;
  *rules = {once.attempts, once.window_min, once.lock_min};
  *began = once.began ? 1 : 0;
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  const bool locked = once.since != 0;
  *state = {};
  state->since = locked ? once.since : 0;
  state->until = locked ? once.since + config_seconds(once.lock_min, 60) : 0;
  state->failures = static_cast<uint32_t>(once.failures < kMax ? once.failures : kMax);
  state->attempts = once.attempts;
  state->window_min = once.window_min;
  return 1;
}

int lockout_check_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       const CallSite &site) {
  if (!ctx->store->offers({lockout.check_once.sql, lockout.check_once.postgresql})) return -1;
  Statement *st = stmt_prepare(ctx, lockout.check_once, site);
  if (st == nullptr) return 0;
  StmtReset reset(st);
  if (!bind_subject(st, who, site)) return 0;
  return count_logged(st, lockout.check_once, site) == 1;
}

int lockout_pardon(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   const CallSite &site) {
  return run_for(ctx, lockout.pardon, who, site);
}

int lockout_rules(VarnexContext *ctx, const LockKind &kind, LockRules *rules) {
  return config_get(ctx, kind.window_key, &rules->window_min) &&
         config_get(ctx, kind.attempts_key, &rules->attempts) &&
         config_get(ctx, kind.lock_key, &rules->lock_min);
}

int lockout_attempt(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                    const char *ip, int ip_len, const char *agent, int agent_len, LockRules *rules,
                    bool *have_rules, int *began, VarnexLockState *state, const CallSite &site) {
  int whole = lockout_fail_whole(ctx, kind.lockout, who, ip, ip_len, agent, agent_len, rules, began,
                                 state, site);
  if (whole >= 0) {
    *have_rules = whole == 1;
    return whole;
  }
  // The settings cannot change inside the write transaction: read once.
  if (!*have_rules) {
    if (!lockout_rules(ctx, kind, rules)) return 0;
    *have_rules = true;
  }
  return lockout_fail(ctx, kind.lockout, who, *rules, ip, ip_len, agent, agent_len, began, state,
                      site);
}

int lockout_is_locked(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                      const CallSite &site) {
  int whole = lockout_check_once(ctx, kind.lockout, who, site);
  if (whole >= 0) return whole;
  return lockout_check(ctx, kind.lockout, kind.lock_key, who, site);
}

int lockout_list(VarnexContext *ctx, const LockKind &kind, int64_t offset, int64_t limit,
                 int64_t *total, void *data, VarnexEntryCallback cb, const CallSite &site) {
  uint32_t lock_min = 0;
  uint32_t window = 0;
  if (!config_get(ctx, kind.lock_key, &lock_min) || !config_get(ctx, kind.window_key, &window) ||
      !lockout_clean(ctx, kind.lockout, lock_min, site))
    return 0;
  return listing_entries(ctx, kind.locked, nullptr, offset, limit, total, kind.entry_key, data, cb,
                         config_seconds(window, 60), site);
}

namespace {
// 1 when who has any failure at all, however old (the threshold 1 over every
// second there is); 0 when none; -1 (logged) when the count failed.
int has_failures(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                 const CallSite &site) {
  constexpr int64_t kEverSeconds = int64_t{1} << 62;
  Statement *stmt = stmt_prepare(ctx, lockout.ban, site);
  if (stmt == nullptr) return -1;
  StmtReset reset(stmt);
  if (!bind_subject(stmt, who, site) || !bind_int64(stmt, 2, 1, "tries", site) ||
      !bind_int64(stmt, 3, kEverSeconds, "minute", site))
    return -1;
  if (!stmt_row(stmt)) {
    log_at(site, "stmt_row(%s) error", slot_name(lockout.ban.slot));
    return -1;
  }
  return stmt->column_int64(0) != 0 ? 1 : 0;
}
}  // namespace

int lockout_forget(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                   const CallSite &site) {
  // Read first: a success with nothing to forget (the usual one) takes no
  // write lock, and so waits behind no writer of failures. A failure
  // recorded after the read is one this forget came before. When there is
  // something to forget, the delete waits its turn as any writer does.
  if (has_failures(ctx, kind.lockout, who, site) == 0) return 1;
  Transaction tx(ctx, site);
  return tx.ok() && run_for(ctx, kind.forget, who, site) && tx.commit(site);
}
