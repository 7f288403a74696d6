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

struct LockTables {
  const char *fail;      // failures: (key, time)
  const char *jail;      // locks: (key, time, ip, agent), one per subject
  const char *key;       // the subject's column
  const char *type;      // its server type
  const char *function;  // the server's <function>_failed and <function>_locked
  uint32_t attempts_key, window_key, lock_key;
};

inline constexpr LockTables kAccountTables{"ufail",
                                           "ujail",
                                           "uid",
                                           "bigint",
                                           "account",
                                           VARNEX_CONFIG_UNTRUSTED_ATTEMPTS,
                                           VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN,
                                           VARNEX_CONFIG_UNTRUSTED_LOCK_MIN};
inline constexpr LockTables kTokenTables{"tfail",
                                         "tjail",
                                         "nonce",
                                         "bytea",
                                         "token",
                                         VARNEX_CONFIG_TRUSTED_ATTEMPTS,
                                         VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN,
                                         VARNEX_CONFIG_TRUSTED_LOCK_MIN};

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
                           {"key", t.key},
                           {"type", t.type},
                           {"function", t.function}});
}
