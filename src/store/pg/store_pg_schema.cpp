// SPDX-License-Identifier: MIT
// The server's layouts, each step written as a .sql file (embedded by the
// build) with the facts it depends on in braces, filled in here from where
// each is stated: the schema's name (store.h), the lock kinds' names
// (lock_tables.h), the settings' keys and defaults (host.h) and the advisory
// locks (store_pg_schema.h).
#include "store_pg_schema.h"

#include <string>

#include "host.h"
#include "lock_tables.h"
#include "pg_schema_sql.h"
#include "store.h"

namespace {
// What the server's functions of a lock kind need beyond its names: the
// class of its subjects' locks, the subject (the function's p_<key>) as that
// lock's id, and its sweep's id in the store's class.
struct ServerLockKind {
  const LockTables &tables;
  int32_t subject_locks;
  const char *subject;
  int32_t sweep;
};

const ServerLockKind kServerLockKinds[] = {
    {kAccountTables, kPgAccountLocks, "p_{key}::integer", kPgAccountSweepLock},
    // A nonce's first four bytes, read as a signed integer.
    {kTokenTables, kPgTokenLocks,
     R"(('x' || encode(substr(p_{key} || '\x00000000'::bytea, 1, 4), 'hex'))::bit(32)::integer)",
     kPgTokenSweepLock},
};

// Filled with the kind's names like the rest of its function.
constexpr char kQueueNotice[] =
    "IF began THEN INSERT INTO {schema}.notice(uid, attempts, window_min, lock_min, time, ip) "
    "VALUES (p_{key}, attempts, window_min, lock_min, t, p_ip); END IF;";

std::string schema_sql(const char *text) { return sql_filled(text, {{"schema", kPgSchemaName}}); }

std::string setting_default(uint32_t key) {
  return std::to_string(varnex::kSettings[key].default_value);
}

// The functions of every kind (only accounts when notices is set, which
// replaces them with versions that queue a lock's notice).
std::string lockout_functions(bool notices = false) {
  std::string out;
  for (const ServerLockKind &kind : kServerLockKinds) {
    if (notices && &kind.tables != &kAccountTables) continue;
    const LockTables &t = kind.tables;
    std::string subject = lock_sql(kind.subject, t);
    const std::string on_lock =
        notices ? lock_sql(sql_filled(kQueueNotice, {{"schema", kPgSchemaName}}), t) : "";
    std::string text = lock_sql(kPgLockoutSql, t);
    out += sql_filled(text, {{"schema", kPgSchemaName},
                             {"subject_locks", std::to_string(kind.subject_locks)},
                             {"subject", subject},
                             {"store_locks", std::to_string(kPgStoreLocks)},
                             {"sweep", std::to_string(kind.sweep)},
                             {"attempts_key", std::to_string(t.attempts_key)},
                             {"window_key", std::to_string(t.window_key)},
                             {"lock_key", std::to_string(t.lock_key)},
                             {"attempts", setting_default(t.attempts_key)},
                             {"window", setting_default(t.window_key)},
                             {"lock", setting_default(t.lock_key)},
                             {"on_lock", on_lock}});
  }
  if (notices) {
    const std::string created = "CREATE FUNCTION";
    for (size_t at = out.find(created); at != std::string::npos; at = out.find(created, at))
      out.replace(at, created.size(), "CREATE OR REPLACE FUNCTION");
  }
  return out;
}

// The kinds whose locks escalate, as ServerLockKind states the others.
const ServerLockKind kServerStreakKinds[] = {
    {kAccountTables, kPgAccountLocks, "p_{key}::integer", kPgAccountSweepLock},
    // A prefix's text hashed to its first 32 bits.
    {kSourceTables, kPgSourceLocks, "('x' || left(md5(p_{key}), 8))::bit(32)::integer",
     kPgSourceSweepLock},
};

// The account's lock notice, queued by the function as the library queues
// it: the lock's own length (the plain one for the cap, which the sender
// reads from the streak), and the failing attempt's address.
constexpr char kQueueStreakNotice[] =
    "IF began THEN INSERT INTO {schema}.notice(uid, attempts, window_min, lock_min, time, ip) "
    "VALUES (p_{key}, attempts, window_min, CASE WHEN o_until = 9223372036854775807 THEN "
    "lock_min ELSE (o_until - since) / 60 END, t, p_ip); END IF;";

// A setting of a streak kind as the function reads it: its stored low 32
// bits, else its default; 0 for a kind that has no such setting.
std::string streak_setting(uint32_t key) {
  if (key == kNoSetting) return "0::bigint";
  return "coalesce(max(value) FILTER (WHERE key = " + std::to_string(key) + "), " +
         setting_default(key) + ") & 4294967295";
}

// The streak kinds' attempt and check, and the account's functions of
// earlier steps made over them, so that hosts of those releases sharing
// the server count and hold the same locks.
std::string streak_functions() {
  std::string out;
  for (const ServerLockKind &kind : kServerStreakKinds) {
    const LockTables &t = kind.tables;
    std::string keys = std::to_string(t.attempts_key) + ", " + std::to_string(t.window_key) + ", " +
                       std::to_string(t.lock_key);
    for (uint32_t key : {t.long_attempts_key, t.long_window_key, t.lock_max_key, t.consecutive_key})
      if (key != kNoSetting) keys += ", " + std::to_string(key);
    const std::string on_lock =
        &t == &kAccountTables
            ? lock_sql(sql_filled(kQueueStreakNotice, {{"schema", kPgSchemaName}}), t)
            : "";
    out += sql_filled(lock_sql(kPgStreakLockoutSql, t),
                      {{"schema", kPgSchemaName},
                       {"subject_locks", std::to_string(kind.subject_locks)},
                       {"subject", lock_sql(kind.subject, t)},
                       {"store_locks", std::to_string(kPgStoreLocks)},
                       {"sweep", std::to_string(kind.sweep)},
                       {"attempts_key", std::to_string(t.attempts_key)},
                       {"window_key", std::to_string(t.window_key)},
                       {"lock_key", std::to_string(t.lock_key)},
                       {"attempts", setting_default(t.attempts_key)},
                       {"window", setting_default(t.window_key)},
                       {"lock", setting_default(t.lock_key)},
                       {"long_attempts", streak_setting(t.long_attempts_key)},
                       {"long_window", streak_setting(t.long_window_key)},
                       {"lock_max", streak_setting(t.lock_max_key)},
                       {"consecutive", streak_setting(t.consecutive_key)},
                       {"keys", keys},
                       {"on_lock", on_lock}});
  }
  out += schema_sql(kPgStreakAccountSql);
  return out;
}

const std::string kTablesStep = schema_sql(kPgTablesSql);
const std::string kTimeIndexesStep = schema_sql(kPgTimeIndexesSql);
const std::string kLockoutStep = lockout_functions();
const std::string kNoticeStep = schema_sql(kPgNoticeSql) + lockout_functions(true);
const std::string kSweepIndexesStep = schema_sql(kPgSweepIndexesSql);
const std::string kHistoryStep = schema_sql(kPgHistorySql);
const std::string kStreaksStep = schema_sql(kPgStreaksSql) + ";\n" + streak_functions();
const std::string kDeviceNoticeStep = schema_sql(kPgDeviceNoticeSql);
}  // namespace

// The layouts, oldest first: step i takes version i to version i + 1.
const char *const kPgSchemaSteps[] = {kTablesStep.c_str(),       kTimeIndexesStep.c_str(),
                                      kLockoutStep.c_str(),      kNoticeStep.c_str(),
                                      kSweepIndexesStep.c_str(), kHistoryStep.c_str(),
                                      kStreaksStep.c_str(),      kDeviceNoticeStep.c_str()};
const int kPgSchemaVersion = sizeof kPgSchemaSteps / sizeof kPgSchemaSteps[0];
