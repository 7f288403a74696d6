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

std::string schema_sql(const char *text) { return sql_filled(text, {{"schema", kPgSchemaName}}); }

std::string setting_default(uint32_t key) {
  return std::to_string(varnex::kSettings[key].default_value);
}

// The functions a host's sign-in role may call: what the sign-in path
// needs, nothing more (a sign-in, a lock check, a failure, a success, a
// token issued, checked or trusted). A function of that path joins by one
// line here; {function} stands for each lock kind's name.
const char *const kSignInFunctions[] = {
    "schema_version",    "config_value",      "signing_key",      "token_issue",
    "token_get",         "token_touch",       "trust_add",        "trust_holds",
    "{function}_failed", "{function}_locked", "{function}_state", "{function}_failing",
    "{function}_forget",
};
// What the administrator's role may call besides: the settings' writers.
const char *const kAdminFunctions[] = {"config_put", "config_drop"};
// The tables no role but the owner writes.
const char *const kOwnerTables[] = {"config", "version"};

// names as an SQL array's elements, each kind's name filled in where a
// name has one.
template <size_t N>
std::string name_list(const char *const (&names)[N]) {
  std::string out;
  for (const char *name : names) {
    const bool per_kind = std::string_view(name).find('{') != std::string_view::npos;
    for (const ServerLockKind &kind : kServerLockKinds) {
      if (!out.empty()) out += ", ";
      out += "'" + lock_sql(name, kind.tables) + "'";
      if (!per_kind) break;
    }
  }
  return out;
}

std::string grants() {
  return sql_filled(kPgRolesSql, {{"schema", kPgSchemaName},
                                  {"signin_role", varnex::kPgSignInRole},
                                  {"admin_role", varnex::kPgAdminRole},
                                  {"signin_functions", name_list(kSignInFunctions)},
                                  {"admin_functions", name_list(kAdminFunctions)},
                                  {"owner_tables", name_list(kOwnerTables)}});
}

// text filled for each lock kind in turn.
std::string per_kind(const char *sql) {
  std::string out;
  for (const ServerLockKind &kind : kServerLockKinds) {
    const LockTables &t = kind.tables;
    std::string subject = lock_sql(kind.subject, t);
    std::string text = lock_sql(sql, t);
    out += sql_filled(text, {{"schema", kPgSchemaName},
                             {"subject_locks", std::to_string(kind.subject_locks)},
                             {"subject", subject},
                             {"store_locks", std::to_string(kPgStoreLocks)},
                             {"sweep", std::to_string(kind.sweep)},
                             {"sweep_rows", std::to_string(kPgSweepRows)},
                             {"attempts_key", std::to_string(t.attempts_key)},
                             {"window_key", std::to_string(t.window_key)},
                             {"lock_key", std::to_string(t.lock_key)},
                             {"attempts", setting_default(t.attempts_key)},
                             {"window", setting_default(t.window_key)},
                             {"lock", setting_default(t.lock_key)}});
  }
  return out;
}

const std::string kTablesStep = schema_sql(kPgTablesSql);
const std::string kTimeIndexesStep = schema_sql(kPgTimeIndexesSql);
const std::string kLockoutStep = per_kind(kPgLockoutSql);
// From here on every step ends in the grants, which cover what it made.
const std::string kSignInStep =
    schema_sql(kPgSignInSql) + ";" + per_kind(kPgSignInLockoutSql) + grants();

// The failed attempt's functions as lockout.sql now has them, in place of
// what an earlier step made: an attempt removes no more than a handful of
// others' old rows (no longer 64, which after an attack made each later
// attempt pay several times its own cost).
std::string replaced(std::string text) {
  const std::string from = "CREATE FUNCTION", to = "CREATE OR REPLACE FUNCTION";
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}
const std::string kHandfulStep = replaced(per_kind(kPgLockoutSql)) + grants();
}  // namespace

// The layouts, oldest first: step i takes version i to version i + 1.
const char *const kPgSchemaSteps[] = {kTablesStep.c_str(), kTimeIndexesStep.c_str(),
                                      kLockoutStep.c_str(), kSignInStep.c_str(),
                                      kHandfulStep.c_str()};
const int kPgSchemaVersion = sizeof kPgSchemaSteps / sizeof kPgSchemaSteps[0];
