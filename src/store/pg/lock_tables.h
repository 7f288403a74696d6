// SPDX-License-Identifier: MIT
// What sets the two lock kinds apart in the store: their tables, the
// subject's column, the server's functions and the settings that govern
// them. The engine's statements and the server's functions are each written
// once, with these names in braces ({fail}, {key}, ...), and filled in from
// here: a kind's names are stated nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "peltovarnex.h"

// A key that no kind's optional setting uses: the switch is never one.
inline constexpr uint32_t kNoSetting = VARNEX_CONFIG_ENABLE;

struct LockTables {
  const char *fail;      // failures: (key, time)
  const char *jail;      // locks: (key, time, ip, agent), one per subject
  const char *key;       // the subject's column
  const char *type;      // its server type
  const char *function;  // the server's <function>_failed and <function>_locked
  uint32_t attempts_key, window_key, lock_key;
  // Kinds whose locks escalate keep a streak per subject: (key, locks,
  // last, run, until), the locks begun in the streak, when the last began,
  // the failures since the last reset and when an escalated lock ends (0:
  // the lock is the plain one). Null, and the keys kNoSetting, for none.
  const char *streak = nullptr;
  uint32_t long_attempts_key = kNoSetting;  // a second, long window's threshold
  uint32_t long_window_key = kNoSetting;    // its minutes; a streak ends after one
  uint32_t lock_max_key = kNoSetting;       // the longest an escalated lock lasts
  uint32_t consecutive_key = kNoSetting;    // failures since the reset that cap
};

inline constexpr LockTables kAccountTables{"ufail",
                                           "ujail",
                                           "uid",
                                           "bigint",
                                           "account",
                                           VARNEX_CONFIG_UNTRUSTED_ATTEMPTS,
                                           VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN,
                                           VARNEX_CONFIG_UNTRUSTED_LOCK_MIN,
                                           "ustreak",
                                           VARNEX_CONFIG_UNTRUSTED_LONG_ATTEMPTS,
                                           VARNEX_CONFIG_UNTRUSTED_LONG_MIN,
                                           VARNEX_CONFIG_UNTRUSTED_LOCK_MAX_MIN,
                                           VARNEX_CONFIG_UNTRUSTED_CONSECUTIVE};
inline constexpr LockTables kTokenTables{"tfail",
                                         "tjail",
                                         "nonce",
                                         "bytea",
                                         "token",
                                         VARNEX_CONFIG_TRUSTED_ATTEMPTS,
                                         VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN,
                                         VARNEX_CONFIG_TRUSTED_LOCK_MIN};
// A source is its address's prefix as a CIDR text. Its streak ends, and
// its locks stop doubling, as an account's do.
inline constexpr LockTables kSourceTables{"sfail",
                                          "sjail",
                                          "prefix",
                                          "bytea",
                                          "source",
                                          VARNEX_CONFIG_SOURCE_ATTEMPTS,
                                          VARNEX_CONFIG_SOURCE_ATTEMPT_MIN,
                                          VARNEX_CONFIG_SOURCE_LOCK_MIN,
                                          "sstreak",
                                          kNoSetting,
                                          VARNEX_CONFIG_UNTRUSTED_LONG_MIN,
                                          VARNEX_CONFIG_UNTRUSTED_LOCK_MAX_MIN,
                                          kNoSetting};

// One name in braces and what stands for it.
struct SqlName {
  std::string_view name;
  std::string_view value;
};

// text with every {name} of names replaced by its value; braces that name
// none of them are left as they are (no statement of ours has any).
inline std::string sql_filled(std::string_view text, std::initializer_list<SqlName> names) {
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size();) {
    const SqlName *hit = nullptr;
    if (text[i] == '{') {
      for (const SqlName &n : names) {
        std::string_view rest = text.substr(i + 1);
        if (rest.size() > n.name.size() && rest.substr(0, n.name.size()) == n.name &&
            rest[n.name.size()] == '}') {
          hit = &n;
          break;
        }
      }
    }
    if (hit == nullptr) {
      out += text[i++];
      continue;
    }
    out += hit->value;
    i += hit->name.size() + 2;
  }
  return out;
}

// The names every kind's statements use.
inline std::string lock_sql(std::string_view text, const LockTables &t) {
  return sql_filled(text, {{"fail", t.fail},
                           {"jail", t.jail},
                           {"streak", t.streak != nullptr ? t.streak : ""},
                           {"key", t.key},
                           {"type", t.type},
                           {"function", t.function}});
}
