#include "commands.h"

#include <peltovarnex.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>

#include "library.h"
#include "text.h"

namespace varnexctl {
namespace {

using nlohmann::json;

struct SettingInfo {
  const char *name;
  VarnexConfigKey key;
  uint32_t min, max;
  const char *meaning;
};

// The seven settings by the names administrators use; index = key.
constexpr SettingInfo kSettings[VARNEX_CONFIG_COUNT] = {
    {"enable", VARNEX_CONFIG_ENABLE, 0, 1, "feature switch (1 on, 0 off)"},
    {"untrusted-attempts", VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 1, 999,
     "failed sign-ins without a trusted device that lock the account"},
    {"untrusted-window", VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN, 1, 999,
     "minutes in which an account's failures are counted"},
    {"untrusted-lock", VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, 1, 999999,
     "minutes an account stays locked"},
    {"trusted-attempts", VARNEX_CONFIG_TRUSTED_ATTEMPTS, 1, 999,
     "failed sign-ins with a device token that lock the token"},
    {"trusted-window", VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN, 1, 999,
     "minutes in which a token's failures are counted"},
    {"trusted-lock", VARNEX_CONFIG_TRUSTED_LOCK_MIN, 1, 999999,
     "minutes a device token stays locked"},
};

std::string range(const SettingInfo &s) {
  return std::to_string(s.min) + ".." + std::to_string(s.max);
}

// `config` names every setting but the switch, which enable and disable own.
const SettingInfo &setting_named(const std::string &name) {
  for (size_t i = 1; i < VARNEX_CONFIG_COUNT; ++i)
    if (name == kSettings[i].name) return kSettings[i];
  std::string names;
  for (size_t i = 1; i < VARNEX_CONFIG_COUNT; ++i) names += std::string(i > 1 ? ", " : "") + kSettings[i].name;
  throw UsageError("unknown setting '" + name + "' (one of " + names + ")");
}

uint32_t setting_value(const SettingInfo &s, const std::string &text) {
  auto v = parse_number(text);
  if (!v) throw UsageError(std::string(s.name) + ": '" + text + "' is not a whole number");
  if (*v < s.min || *v > s.max)
    throw UsageError(std::string(s.name) + ": " + text + " is out of range (allowed " + range(s) + ")");
  return static_cast<uint32_t>(*v);
}

json paging_json(const Options &o, int64_t total) {
  return {{"total", total}, {"offset", o.offset}, {"limit", o.limit < 0 ? json() : json(o.limit)}};
}

// "showing 1-3 of 3 tokens", "no locked accounts", "showing none of the 5
// tokens (offset 9)".
std::string page_line(const std::string &what, const Options &o, size_t shown, int64_t total) {
  if (total == 0) return "no " + what;
  if (shown == 0)
    return "showing none of the " + std::to_string(total) + " " + what + " (offset " +
           std::to_string(o.offset) + ")";
  return "showing " + std::to_string(o.offset + 1) + "-" +
         std::to_string(o.offset + static_cast<int64_t>(shown)) + " of " + std::to_string(total) +
         " " + what;
}

Paging paging(const Options &o) { return {o.offset, o.limit}; }

User user_of(const Options &o) { return resolve_user(o.user); }

uid_t uid_key(const EntryRow &e) { return static_cast<uid_t>(parse_number(e.key).value_or(0)); }

bool has_key(const std::vector<EntryRow> &rows, const std::string &key) {
  return std::any_of(rows.begin(), rows.end(), [&](const EntryRow &r) { return r.key == key; });
}

// When the lock of key ends under the current lock length, if it is locked.
std::optional<int64_t> locked_until(const std::vector<EntryRow> &locks, const std::string &key,
                                    uint32_t minutes) {
  for (const auto &l : locks)
    if (l.key == key) return l.time + int64_t{60} * minutes;
  return std::nullopt;
}

json opt_time(std::optional<int64_t> t) { return t ? json(*t) : json(); }
std::string yes_no(bool b) { return b ? "yes" : "no"; }

// Trust rows can only be counted per account, so this counts those of the
// accounts the host's user database enumerates.
int64_t count_trust_rows(Library &lib) {
  std::set<uid_t> uids;
  setpwent();
  while (passwd *pw = getpwent()) uids.insert(pw->pw_uid);
  endpwent();
  int64_t n = 0;
  for (uid_t uid : uids) n += lib.trusted_tokens(uid, {0, 0}).total;
  return n;
}

// What keeps the key file at path from being used, or nothing when it is a
// 32-byte file (or missing: the library then makes one).
std::optional<std::string> unusable_key_file(const std::string &path) {
  constexpr off_t kWrapKeyBytes = 32;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::nullopt
                           : std::optional<std::string>(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory, not a key file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size != kWrapKeyBytes)
    return "holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kWrapKeyBytes);
  if (access(path.c_str(), R_OK) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  return std::nullopt;
}

// Renames path to a name of its own beside it (PATH.unusable.TIME[.N]),
// replacing nothing; the new name.
std::string move_aside(const std::string &path) {
  const std::string base = path + ".unusable." + std::to_string(time(nullptr));
  for (int n = 0;; ++n) {
    std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST)
      throw Failure("cannot move the unusable wrap key " + path + " aside: " + std::strerror(errno));
  }
}

bool confirm(const std::string &question) {
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

void cmd_status(const Options &o) {
  Library lib;
  Settings values = lib.settings();
  bool on = VarnexIsEnabled() == 1;
  struct stat st {};
  std::optional<int64_t> size;
  if (stat(database_path().c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
  int64_t tokens = lib.tokens({0, 0}).total;
  int64_t trust = count_trust_rows(lib);
  int64_t locked_tokens = lib.locked_tokens({0, 0}).total;
  int64_t locked_accounts = lib.locked_accounts({0, 0}).total;

  if (o.json) {
    json settings = json::object();
    for (const auto &s : kSettings) settings[s.name] = values[s.key];
    print_json({{"enabled", on},
                {"database", {{"path", database_path()}, {"size", size ? json(*size) : json()}}},
                {"settings", settings},
                {"counts",
                 {{"tokens", tokens},
                  {"trust_rows", trust},
                  {"locked_tokens", locked_tokens},
                  {"locked_accounts", locked_accounts}}}});
    return;
  }
  print_fields(std::cout,
               {{"feature switch", on ? "on" : "off"},
                {"database", database_path() + (size ? " (" + std::to_string(*size) + " bytes)" : "")},
                {"tokens", std::to_string(tokens)},
                {"trust rows", std::to_string(trust) + " (of the accounts the host lists)"},
                {"locked tokens", std::to_string(locked_tokens)},
                {"locked accounts", std::to_string(locked_accounts)}});
  std::cout << '\n';
  Table t({"SETTING", "VALUE", "RANGE", "MEANING"});
  for (const auto &s : kSettings) t.add({s.name, std::to_string(values[s.key]), range(s), s.meaning});
  t.print(std::cout);
}

void cmd_switch(const Options &o, bool on) {
  check_settings_access();
  Library lib;
  lib.set_setting(VARNEX_CONFIG_ENABLE, on ? 1 : 0);
  bool now = VarnexIsEnabled() == 1;
  if (now != on) throw Failure("the feature switch did not change");
  if (o.json)
    print_json({{"enabled", now}});
  else
    std::cout << "feature switch: " << (now ? "on" : "off") << '\n';
}

void cmd_config(const Options &o) {
  const auto &a = o.args;
  if (a.size() > 2 && a.size() % 2 != 0)
    throw UsageError("config takes NAME, NAME VALUE, or several NAME VALUE pairs");
  // Everything is checked before anything is written.
  std::vector<std::pair<const SettingInfo *, uint32_t>> changes;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    const auto &s = setting_named(a[i]);
    changes.emplace_back(&s, setting_value(s, a[i + 1]));
  }
  const SettingInfo *one = a.size() == 1 ? &setting_named(a[0]) : nullptr;
  Library lib;

  if (one != nullptr || changes.size() == 1) {
    const SettingInfo &s = one != nullptr ? *one : *changes[0].first;
    if (one == nullptr) lib.set_setting(s.key, changes[0].second);
    uint32_t v = lib.setting(s.key);
    if (o.json)
      print_json({{"name", s.name}, {"value", v}});
    else
      std::cout << s.name << " = " << v << '\n';
    return;
  }
  // Several at once: all were checked above; each is stored by itself, so
  // that no other setting (nor the feature switch) is written back as it
  // was read.
  for (size_t i = 0; i < changes.size(); ++i) {
    try {
      lib.set_setting(changes[i].first->key, changes[i].second);
    } catch (const Failure &e) {
      throw Failure(std::string(changes[i].first->name) + ": " + e.what() +
                    (i > 0 ? "; the settings before it were stored" : ""));
    }
  }
  Settings values = lib.settings();
  if (o.json) {
    json settings = json::object();
    for (size_t i = 1; i < VARNEX_CONFIG_COUNT; ++i) settings[kSettings[i].name] = values[i];
    print_json({{"settings", settings}});
    return;
  }
  Table t({"SETTING", "VALUE", "RANGE", "MEANING"});
  for (size_t i = 1; i < VARNEX_CONFIG_COUNT; ++i)
    t.add({kSettings[i].name, std::to_string(values[i]), range(kSettings[i]), kSettings[i].meaning});
  t.print(std::cout);
}

void cmd_tokens(const Options &o) {
  if (!o.user.empty()) {
    User u = user_of(o);
    Library lib;
    auto p = lib.trusted_tokens(u.uid, paging(o));
    if (o.json) {
      json rows = json::array();
      for (const auto &r : p.rows)
        rows.push_back({{"id", r.key}, {"trusted", r.time}, {"ip", r.ip}, {"agent", r.agent}});
      json doc = paging_json(o, p.total);
      doc["user"] = to_json(u);
      doc["tokens"] = rows;
      print_json(doc);
      return;
    }
    Table t({"ID", "TRUSTED SINCE", "ADDRESS", "AGENT"});
    for (const auto &r : p.rows) t.add({r.key, local_time(r.time), printable(r.ip), printable(r.agent)});
    if (!t.empty()) t.print(std::cout);
    std::cout << page_line("tokens trusted by " + describe(u), o, p.rows.size(), p.total) << '\n';
    return;
  }
  Library lib;
  auto p = lib.tokens(paging(o));
  if (o.json) {
    json rows = json::array();
    for (const auto &r : p.rows)
      rows.push_back({{"id", r.id},
                      {"created", r.created},
                      {"last_used", r.last_used},
                      {"ip", r.ip},
                      {"agent", r.agent}});
    json doc = paging_json(o, p.total);
    doc["tokens"] = rows;
    print_json(doc);
    return;
  }
  Table t({"ID", "CREATED", "LAST USED", "ADDRESS", "AGENT"});
  for (const auto &r : p.rows)
    t.add({r.id, local_time(r.created), local_time(r.last_used), printable(r.ip), printable(r.agent)});
  if (!t.empty()) t.print(std::cout);
  std::cout << page_line("tokens", o, p.rows.size(), p.total) << '\n';
}

void cmd_token_info(const Options &o) {
  std::string token = read_token(o.token);
  check_token(token);
  std::optional<User> u;
  if (!o.user.empty()) u = user_of(o);
  Library lib;
  std::string id = token_id(token);
  auto info = lib.info(token);
  if (!info) throw Failure("no token with id " + id + " is recorded");
  bool valid = lib.is_valid(token);
  bool locked = lib.is_token_locked(token);
  std::optional<int64_t> until;
  if (locked) until = locked_until(lib.all_locked_tokens(), id, lib.setting(VARNEX_CONFIG_TRUSTED_LOCK_MIN));
  std::optional<bool> trusted;
  if (u) trusted = lib.is_trusted(u->uid, token);

  if (o.json) {
    json doc = {{"id", id},
                {"created", info->created},
                {"last_used", info->last_used},
                {"ip", info->ip},
                {"agent", info->agent},
                {"valid", valid},
                {"locked", locked},
                {"locked_until", opt_time(until)}};
    if (u) {
      doc["user"] = to_json(*u);
      doc["trusted"] = *trusted;
    }
    print_json(doc);
    return;
  }
  std::vector<std::pair<std::string, std::string>> f = {
      {"id", id},
      {"created", local_time(info->created)},
      {"last used", local_time(info->last_used)},
      {"address", printable(info->ip)},
      {"agent", printable(info->agent)},
      {"valid", valid ? "yes" : "no (not signed by the current signing key)"},
      {"locked", locked ? (until ? "until " + local_time(*until) : "yes") : "no"}};
  if (u) f.emplace_back("trusted by " + describe(*u), yes_no(*trusted));
  print_fields(std::cout, f);
}

void cmd_token_destroy(const Options &o) {
  std::string token = read_token(o.token);
  check_token(token);
  Library lib;
  std::string id = token_id(token);
  if (!lib.info(token)) throw Failure("no token with id " + id + " is recorded");
  lib.destroy(token);
  auto rest = lib.all_tokens();
  if (std::any_of(rest.begin(), rest.end(), [&](const TokenRow &r) { return r.id == id; }))
    throw Failure("token " + id + " could not be destroyed (the library logged the cause to syslog)");
  if (o.json)
    print_json({{"destroyed", id}});
  else
    std::cout << "destroyed token " << id << " with its trust, failures and lock\n";
}

void cmd_token_revoke_all(const Options &o) {
  Library lib;
  int64_t n = lib.tokens({0, 0}).total;
  const std::string key = wrap_key_path();
  std::optional<std::string> unusable = unusable_key_file(key);
  if (unusable) std::cerr << "varnexctl: the wrap key " << key << " " << *unusable << "; a new one replaces it\n";
  if (!o.yes && !confirm("Replace the signing key? All " + std::to_string(n) +
                         " device tokens stop working and every trust and token lock is removed."))
    throw Failure("not confirmed; nothing was changed (give --yes to skip the question)");
  // The library makes a new wrap key only where none is; the old one sealed
  // nothing that survives the new signing key, yet it is kept for a look.
  if (unusable) {
    std::string aside = move_aside(key);
    std::cerr << "varnexctl: moved it to " << aside << '\n';
  }
  lib.destroy_all();
  if (o.json)
    print_json({{"revoked", n}});
  else
    std::cout << "replaced the signing key: " << n << " tokens revoked\n";
}

void cmd_token_issue(const Options &o) {
  User u = user_of(o);
  Library lib;
  std::string token = lib.issue(u.uid, o.ip, o.agent);
  std::string id = token_id(token);
  if (o.json) {
    print_json({{"token", token}, {"id", id}, {"user", to_json(u)}});
    return;
  }
  print_fields(std::cout, {{"token", token}, {"id", id}, {"trusted by", describe(u)}});
}

void cmd_trust(const Options &o) {
  std::string token = read_token(o.token);
  check_token(token);
  User u = user_of(o);
  Library lib;
  std::string id = token_id(token);
  // The library records trust by the token's nonce alone; like a sign-in
  // service, trust only a token that is genuine and recorded.
  if (!lib.is_valid(token)) throw Failure("token " + id + " is not valid (not signed by the current signing key)");
  if (!lib.info(token)) throw Failure("no token with id " + id + " is recorded");
  lib.trust(u.uid, token, o.ip, o.agent);
  if (o.json)
    print_json({{"id", id}, {"user", to_json(u)}, {"trusted", true}});
  else
    std::cout << describe(u) << " now trusts token " << id << '\n';
}

void cmd_untrust(const Options &o) {
  if (o.all == !o.id.empty()) throw UsageError("untrust needs exactly one of --id ID or --all");
  if (!o.all) check_id(o.id);
  User u = user_of(o);
  Library lib;
  auto before = lib.all_trusted_tokens(u.uid);
  std::vector<std::string> removed;
  if (o.all) {
    lib.untrust_all(u.uid);
    for (const auto &r : before) removed.push_back(r.key);
  } else {
    lib.untrust(u.uid, o.id);
    if (has_key(before, o.id)) removed.push_back(o.id);
  }
  if (o.json) {
    print_json({{"user", to_json(u)}, {"removed", removed}});
    return;
  }
  if (!o.all && removed.empty())
    std::cout << describe(u) << " did not trust token " << o.id << '\n';
  else if (!o.all)
    std::cout << describe(u) << " no longer trusts token " << o.id << '\n';
  else
    std::cout << "withdrew " << removed.size() << " trusts of " << describe(u) << '\n';
}

void cmd_fail(const Options &o) {
  std::optional<std::string> token;
  if (!o.token.empty()) {
    token = read_token(o.token);
    check_token(*token);
  }
  User u = user_of(o);
  Library lib;
  // As a sign-in service does: a failure made with a genuine token the
  // account trusts counts against that token, any other against the account,
  // so that a stranger cannot lock the owner out of their trusted devices.
  bool against_token = token && lib.is_valid(*token) && lib.is_trusted(u.uid, *token);
  json doc = {{"user", to_json(u)}};
  std::string line;
  std::optional<int64_t> until;
  bool locked;
  if (against_token) {
    std::string id = token_id(*token);
    lib.token_failed(*token, o.ip, o.agent);
    locked = lib.is_token_locked(*token);
    if (locked) until = locked_until(lib.all_locked_tokens(), id, lib.setting(VARNEX_CONFIG_TRUSTED_LOCK_MIN));
    doc["against"] = "token";
    doc["id"] = id;
    line = "failed sign-in recorded against token " + id;
  } else {
    bool notified = lib.account_failed(u.uid, o.ip, o.agent);
    locked = lib.is_account_locked(u.uid);
    if (locked)
      until = locked_until(lib.all_locked_accounts(), std::to_string(u.uid),
                           lib.setting(VARNEX_CONFIG_UNTRUSTED_LOCK_MIN));
    doc["against"] = "account";
    doc["notified"] = notified;
    line = "failed sign-in recorded against account " + describe(u);
    if (token) line += " (the token is not a valid device token it trusts)";
  }
  doc["locked"] = locked;
  doc["locked_until"] = opt_time(until);
  if (o.json)
    print_json(doc);
  else
    std::cout << line << "; " << (locked ? (until ? "locked until " + local_time(*until) : "locked") : "not locked")
              << '\n';
  if (!against_token && !doc["notified"].get<bool>())
    throw Failure("the account is locked, but its owner could not be notified (the library logged the cause to syslog)");
}

void cmd_locked(const Options &o) {
  bool tokens = o.what != "accounts";
  bool accounts = o.what != "tokens";
  Library lib;
  json doc = json::object();
  if (tokens) {
    uint32_t minutes = lib.setting(VARNEX_CONFIG_TRUSTED_LOCK_MIN);
    auto p = lib.locked_tokens(paging(o));
    if (o.json) {
      json rows = json::array();
      for (const auto &r : p.rows)
        rows.push_back({{"id", r.key},
                        {"locked_since", r.time},
                        {"locked_until", r.time + int64_t{60} * minutes},
                        {"ip", r.ip},
                        {"agent", r.agent}});
      doc["tokens"] = paging_json(o, p.total);
      doc["tokens"]["lock_minutes"] = minutes;
      doc["tokens"]["entries"] = rows;
    } else {
      Table t({"TOKEN ID", "LOCKED SINCE", "LOCKED UNTIL", "ADDRESS", "AGENT"});
      for (const auto &r : p.rows)
        t.add({r.key, local_time(r.time), local_time(r.time + int64_t{60} * minutes), printable(r.ip),
               printable(r.agent)});
      if (!t.empty()) t.print(std::cout);
      std::cout << page_line("locked tokens", o, p.rows.size(), p.total) << '\n';
    }
  }
  if (tokens && accounts && !o.json) std::cout << '\n';
  if (accounts) {
    uint32_t minutes = lib.setting(VARNEX_CONFIG_UNTRUSTED_LOCK_MIN);
    auto p = lib.locked_accounts(paging(o));
    if (o.json) {
      json rows = json::array();
      for (const auto &r : p.rows) {
        json entry = to_json(User{uid_key(r), user_name(uid_key(r))});
        entry["locked_since"] = r.time;
        entry["locked_until"] = r.time + int64_t{60} * minutes;
        entry["ip"] = r.ip;
        entry["agent"] = r.agent;
        rows.push_back(entry);
      }
      doc["accounts"] = paging_json(o, p.total);
      doc["accounts"]["lock_minutes"] = minutes;
      doc["accounts"]["entries"] = rows;
    } else {
      Table t({"USER", "UID", "LOCKED SINCE", "LOCKED UNTIL", "ADDRESS", "AGENT"});
      for (const auto &r : p.rows)
        t.add({printable(user_name(uid_key(r)).value_or("")), r.key, local_time(r.time),
               local_time(r.time + int64_t{60} * minutes), printable(r.ip), printable(r.agent)});
      if (!t.empty()) t.print(std::cout);
      std::cout << page_line("locked accounts", o, p.rows.size(), p.total) << '\n';
    }
  }
  if (o.json) print_json(doc);
}

void cmd_unlock(const Options &o) {
  int given = !o.user.empty() + !o.id.empty() + o.all;
  if (given != 1) throw UsageError("unlock needs exactly one of --user USER, --id ID or --all");
  if (!o.id.empty()) check_id(o.id);
  std::optional<User> u;
  if (!o.user.empty()) u = user_of(o);
  Library lib;
  std::vector<std::string> tokens;
  std::vector<uid_t> accounts;

  if (u) {
    if (lib.is_account_locked(u->uid)) {
      lib.unlock_account(u->uid);
      if (lib.is_account_locked(u->uid)) throw Failure(describe(*u) + " could not be unlocked");
      accounts.push_back(u->uid);
    }
  } else if (!o.all) {
    if (has_key(lib.all_locked_tokens(), o.id)) {
      lib.unlock_token(o.id);
      if (has_key(lib.all_locked_tokens(), o.id)) throw Failure("token " + o.id + " could not be unlocked");
      tokens.push_back(o.id);
    }
  } else {
    for (const auto &r : lib.all_locked_tokens()) {
      lib.unlock_token(r.key);
      tokens.push_back(r.key);
    }
    for (const auto &r : lib.all_locked_accounts()) {
      lib.unlock_account(uid_key(r));
      accounts.push_back(uid_key(r));
    }
    auto left_tokens = lib.all_locked_tokens();
    auto left_accounts = lib.all_locked_accounts();
    for (const auto &id : tokens)
      if (has_key(left_tokens, id)) throw Failure("token " + id + " could not be unlocked");
    for (uid_t uid : accounts)
      if (has_key(left_accounts, std::to_string(uid)))
        throw Failure("uid " + std::to_string(uid) + " could not be unlocked");
  }

  if (o.json) {
    print_json({{"unlocked", {{"tokens", tokens}, {"accounts", accounts}}}});
    return;
  }
  if (u)
    std::cout << describe(*u) << (accounts.empty() ? " was not locked" : " unlocked") << '\n';
  else if (!o.all)
    std::cout << "token " << o.id << (tokens.empty() ? " was not locked" : " unlocked") << '\n';
  else
    std::cout << "unlocked " << tokens.size() << " tokens and " << accounts.size() << " accounts\n";
}

void cmd_sweep(const Options &o) {
  Library lib;
  auto tokens_before = lib.all_tokens();
  auto locks_before = lib.all_locked_accounts();
  lib.strip_users();
  auto tokens_after = lib.all_tokens();
  auto locks_after = lib.all_locked_accounts();

  std::vector<std::string> tokens;
  for (const auto &t : tokens_before)
    if (std::none_of(tokens_after.begin(), tokens_after.end(), [&](const TokenRow &r) { return r.id == t.id; }))
      tokens.push_back(t.id);
  std::vector<uid_t> locks;
  for (const auto &l : locks_before)
    if (!has_key(locks_after, l.key)) locks.push_back(uid_key(l));

  if (o.json) {
    print_json({{"removed", {{"tokens", tokens}, {"account_locks", locks}}}});
    return;
  }
  std::cout << "removed " << tokens.size() << " tokens and " << locks.size()
            << " account locks of accounts the host no longer has\n";
  for (const auto &id : tokens) std::cout << "  token " << id << '\n';
  for (uid_t uid : locks) std::cout << "  lock of uid " << uid << '\n';
}

}  // namespace varnexctl
