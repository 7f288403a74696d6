// SPDX-License-Identifier: MIT
// The server's layouts, each step written as a .sql file (embedded by the
// build) with the facts it depends on in braces, filled in here from where
// each is stated: the schema's name (store.h), the lock kinds' names
// (lock_tables.h), the settings' keys and defaults (host.h) and the advisory
// locks (store_pg_schema.h).
#include "store_pg_schema.h"

#include <string>
#include <string_view>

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

// An attempt function's text with the names every kind's takes: its
// subject and locks, its sweep, its three settings' keys and defaults, and
// what it does when it locks.
std::string attempt_filled(std::string_view text, const ServerLockKind &kind, int sweep_rows,
                           const std::string &on_lock) {
  const LockTables &t = kind.tables;
  return sql_filled(text, {{"schema", kPgSchemaName},
                           {"subject_locks", std::to_string(kind.subject_locks)},
                           {"subject", lock_sql(kind.subject, t)},
                           {"store_locks", std::to_string(kPgStoreLocks)},
                           {"sweep", std::to_string(kind.sweep)},
                           {"sweep_rows", std::to_string(sweep_rows)},
                           {"attempts_key", std::to_string(t.attempts_key)},
                           {"window_key", std::to_string(t.window_key)},
                           {"lock_key", std::to_string(t.lock_key)},
                           {"attempts", setting_default(t.attempts_key)},
                           {"window", setting_default(t.window_key)},
                           {"lock", setting_default(t.lock_key)},
                           {"on_lock", on_lock}});
}

// The functions of every kind (only accounts when notices is set, which
// replaces them with versions that queue a lock's notice; only tokens when
// tokens is), each attempt removing up to sweep_rows of others' old rows.
std::string lockout_functions(bool notices = false, bool tokens = false, int sweep_rows = 64) {
  std::string out;
  for (const ServerLockKind &kind : kServerLockKinds) {
    if (notices && &kind.tables != &kAccountTables) continue;
    if (tokens && &kind.tables != &kTokenTables) continue;
    const LockTables &t = kind.tables;
    const std::string on_lock =
        notices ? lock_sql(sql_filled(kQueueNotice, {{"schema", kPgSchemaName}}), t) : "";
    out += attempt_filled(lock_sql(kPgLockoutSql, t), kind, sweep_rows, on_lock);
  }
  if (notices || tokens) {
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
std::string streak_functions(int sweep_rows = 64) {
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
    // The streak's own names first; none of their values has braces.
    const std::string text = sql_filled(lock_sql(kPgStreakLockoutSql, t),
                                        {{"long_attempts", streak_setting(t.long_attempts_key)},
                                         {"long_window", streak_setting(t.long_window_key)},
                                         {"lock_max", streak_setting(t.lock_max_key)},
                                         {"consecutive", streak_setting(t.consecutive_key)},
                                         {"keys", keys}});
    out += attempt_filled(text, kind, sweep_rows, on_lock);
  }
  out += schema_sql(kPgStreakAccountSql);
  return out;
}

// The functions a host's sign-in role may call: what the sign-in path
// needs, nothing more (a failure and its source, a lock check and state, a
// success, a history record, a lock's notice, a token issued, checked or
// trusted). A function of that path joins by one line here; {function}
// stands for each lock kind's name.
const char *const kSignInFunctions[] = {
    "schema_version",
    "config_value",
    "signing_key",
    "token_issue",
    "token_get",
    "token_touch",
    "trust_add",
    "trust_holds",
    "history_add",
    "notice_add",
    "notice_any",
    "notice_take",
    "{function}_failed",
    "{function}_locked",
    "{function}_attempt",
    "{function}_held",
    "{function}_state",
    "{function}_forget",
    "{function}_streak",
    "attempts",
    // A device token's attempt that also queues its lock's notice, and the
    // devices' outbox (a new device's notice, and its sending).
    "token_failed_told",
    "device_notice_add",
    "device_notice_any",
    "device_notice_take",
    "lock_states",
};
// What the administrator's role may call besides: the settings' writers.
const char *const kAdminFunctions[] = {"config_put", "config_drop"};
// The tables no role but the owner writes.
const char *const kOwnerTables[] = {"config", "version"};

// Every lock kind once, as the sign-in functions are made for each.
const LockTables *const kAllKinds[] = {&kAccountTables, &kTokenTables, &kSourceTables};
const ServerLockKind &server_kind(const LockTables *tables) {
  return tables == &kSourceTables  ? kServerStreakKinds[1]
         : tables == &kTokenTables ? kServerLockKinds[1]
                                   : kServerLockKinds[0];
}

// names as an SQL array's elements, each kind's name filled in where a
// name has one.
template <size_t N>
std::string name_list(const char *const (&names)[N]) {
  std::string out;
  for (const char *name : names) {
    const bool per_kind = std::string_view(name).find('{') != std::string_view::npos;
    for (const LockTables *kind : kAllKinds) {
      if (!out.empty()) out += ", ";
      out += "'" + lock_sql(name, *kind) + "'";
      if (!per_kind) break;
    }
  }
  return out;
}

// The roles' grants, run after every step from the sign-in one on, so that
// what a step creates is granted with it.
std::string grants() {
  return sql_filled(kPgRolesSql, {{"schema", kPgSchemaName},
                                  {"signin_role", varnex::kPgSignInRole},
                                  {"admin_role", varnex::kPgAdminRole},
                                  {"signin_functions", name_list(kSignInFunctions)},
                                  {"admin_functions", name_list(kAdminFunctions)},
                                  {"owner_tables", name_list(kOwnerTables)}});
}

// Each kind's reads and forget on the sign-in path (signin_lockout.sql,
// and signin_streak.sql for a kind with a streak).
std::string signin_lockout_functions() {
  constexpr char kHeldClause[] =
      " OR EXISTS (SELECT 1 FROM {schema}.{streak} s WHERE s.{key} = j.{key} AND s.until >= "
      "floor(extract(epoch FROM now()))::bigint)";
  constexpr char kForgetStreak[] = "DELETE FROM {schema}.{streak} WHERE {key} = p_{key};";
  std::string out;
  for (const LockTables *kind : kAllKinds) {
    const bool streak = kind->streak != nullptr;
    std::string text = sql_filled(
        kPgSignInLockoutSql,
        {{"held", streak ? kHeldClause : ""}, {"forget_streak", streak ? kForgetStreak : ""}});
    if (streak) text += std::string("\n") + kPgSignInStreakSql;
    const ServerLockKind &server = server_kind(kind);
    out +=
        sql_filled(lock_sql(text, *kind), {{"schema", kPgSchemaName},
                                           {"subject_locks", std::to_string(server.subject_locks)},
                                           {"subject", lock_sql(server.subject, *kind)}}) +
        "\n";
  }
  return out;
}

// text with every CREATE FUNCTION made a CREATE OR REPLACE FUNCTION.
std::string replacing(std::string text) {
  const std::string from = "CREATE FUNCTION", to = "CREATE OR REPLACE FUNCTION";
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

const std::string kTablesStep = schema_sql(kPgTablesSql);
const std::string kTimeIndexesStep = schema_sql(kPgTimeIndexesSql);
const std::string kLockoutStep = lockout_functions();
const std::string kNoticeStep = schema_sql(kPgNoticeSql) + lockout_functions(true);
const std::string kSweepIndexesStep = schema_sql(kPgSweepIndexesSql);
const std::string kHistoryStep = schema_sql(kPgHistorySql);
const std::string kStreaksStep = schema_sql(kPgStreaksSql) + ";\n" + streak_functions();
// From here on every step ends in the grants, which cover what it made.
const std::string kSignInStep =
    schema_sql(kPgSignInSql) + ";\n" + signin_lockout_functions() + grants();
// The failed attempts' functions made again, each attempt removing no more
// than a handful of others' old rows (64, after an attack, made each later
// attempt pay several times its own cost). It adds no name: a library of
// the step before works on it unchanged.
const std::string kHandfulStep = lockout_functions(false, true, kPgSweepRows) +
                                 replacing(streak_functions(kPgSweepRows)) + grants();

// The batch of attempts (batch.sql): every kind's advisory lock and subject
// as its own functions take them.
std::string batch_function() {
  const ServerLockKind &account = kServerLockKinds[0], &token = kServerLockKinds[1],
                       &source = kServerStreakKinds[1];
  return sql_filled(kPgBatchSql, {{"schema", kPgSchemaName},
                                  {"v4_key", std::to_string(VARNEX_CONFIG_SOURCE_V4_PREFIX)},
                                  {"v6_key", std::to_string(VARNEX_CONFIG_SOURCE_V6_PREFIX)},
                                  {"v4", setting_default(VARNEX_CONFIG_SOURCE_V4_PREFIX)},
                                  {"v6", setting_default(VARNEX_CONFIG_SOURCE_V6_PREFIX)},
                                  {"account_locks", std::to_string(account.subject_locks)},
                                  {"account_subject", lock_sql(account.subject, account.tables)},
                                  {"token_locks", std::to_string(token.subject_locks)},
                                  {"token_subject", lock_sql(token.subject, token.tables)},
                                  {"source_locks", std::to_string(source.subject_locks)},
                                  {"source_subject", lock_sql(source.subject, source.tables)}});
}
const std::string kBatchStep = batch_function() + ";\n" + grants();
// The devices' outbox and the token's attempt that queues its lock's
// notice. A library of the step before works on it unchanged; this one
// uses them only on a layout that has them.
const std::string kDeviceNoticeStep = schema_sql(kPgDeviceNoticeSql) + "\n" + grants();
// Every kind's lock state in one function (lock_states.sql), a part of it
// per kind (lock_state_part.sql), each reading what the library reads.
std::string lock_states_function() {
  std::string parts;
  int kind_number = 0;
  for (const LockTables *kind : kAllKinds) {
    const LockTables &t = *kind;
    const bool streak = t.streak != nullptr;
    std::string keys = std::to_string(t.attempts_key) + ", " + std::to_string(t.window_key) + ", " +
                       std::to_string(t.lock_key);
    if (t.long_window_key != kNoSetting) keys += ", " + std::to_string(t.long_window_key);
    // What stands for {held} and {streak}: the streak's clause of a lock in
    // force, and its row read.
    const std::string held = schema_sql(
        lock_sql(" OR EXISTS (SELECT 1 FROM {schema}.{streak} s WHERE s.{key} = j.{key} AND "
                 "s.until >= t)",
                 t)
            .c_str());
    const std::string streak_read = schema_sql(
        lock_sql("SELECT coalesce(s.locks, 0), coalesce(s.last, 0), coalesce(s.run, 0), "
                 "coalesce(s.until, 0) INTO locks, last, run, until FROM (SELECT 1) d LEFT JOIN "
                 "{schema}.{streak} s ON s.{key} = a_{key};",
                 t)
            .c_str());
    const char *named = &t == &kAccountTables ? "a_uid >= 0"
                        : &t == &kTokenTables ? "length(a_nonce) > 0"
                                              : "length(a_prefix) > 0";
    parts += sql_filled(lock_sql(kPgLockStatePartSql, t),
                        {{"schema", kPgSchemaName},
                         {"named", named},
                         {"kind", std::to_string(kind_number++)},
                         {"attempts", streak_setting(t.attempts_key)},
                         {"window", streak_setting(t.window_key)},
                         {"lock", streak_setting(t.lock_key)},
                         {"long_window", streak_setting(t.long_window_key)},
                         {"keys", keys},
                         {"held", streak ? held : ""},
                         {"streak_read", streak ? streak_read : ""}});
  }
  return sql_filled(kPgLockStatesSql, {{"schema", kPgSchemaName},
                                       {"v4_key", std::to_string(VARNEX_CONFIG_SOURCE_V4_PREFIX)},
                                       {"v6_key", std::to_string(VARNEX_CONFIG_SOURCE_V6_PREFIX)},
                                       {"v4", setting_default(VARNEX_CONFIG_SOURCE_V4_PREFIX)},
                                       {"v6", setting_default(VARNEX_CONFIG_SOURCE_V6_PREFIX)},
                                       {"parts", parts}});
}
const std::string kLockStatesStep = lock_states_function() + ";\n" + grants();
}  // namespace

// The layouts, oldest first: step i takes version i to version i + 1.
const char *const kPgSchemaSteps[] = {
    kTablesStep.c_str(),  kTimeIndexesStep.c_str(),  kLockoutStep.c_str(),
    kNoticeStep.c_str(),  kSweepIndexesStep.c_str(), kHistoryStep.c_str(),
    kStreaksStep.c_str(), kSignInStep.c_str(),       kHandfulStep.c_str(),
    kBatchStep.c_str(),   kDeviceNoticeStep.c_str(), kLockStatesStep.c_str()};
const int kPgSchemaVersion = sizeof kPgSchemaSteps / sizeof kPgSchemaSteps[0];
static_assert(sizeof kPgSchemaSteps / sizeof kPgSchemaSteps[0] == kPgLockStatesSchema,
              "the lock states are the last step's");
static_assert(kPgDeviceNoticeSchema == kPgLockStatesSchema - 1,
              "the devices' outbox is the step before");
