// SPDX-License-Identifier: MIT
// The PostgreSQL side of store.conf, in the PostgreSQL module: libpq's
// parser of connection strings, service files and the explicit connection.
#include <libpq-fe.h>

#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "log.h"
#include "root.h"
#include "store_conf.h"
#include "store_pg_module.h"

namespace {
constexpr char kLogUnit[] = "store_pg_conf";

// A connection string that libpq takes and that holds no password: those
// belong in libpq's own files (passfile, service file), which it protects.
int check_conninfo(const std::string &conninfo, const std::string &servicefile) {
  if (conninfo.empty()) {
    VLOG("store.conf: backend \"postgresql\" needs conninfo=\"...\" (a libpq connection string)");
    return 0;
  }
  // libpq's reason quotes the text it could not read, which may be a
  // password given as a bare word: the log names the key alone.
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) {
    VLOG(
        "store.conf: conninfo is not a libpq connection string (keyword=value pairs or a URI; "
        "its text is not logged, as it may hold a password)");
    return 0;
  }
  int ok = 1;
  bool service = false;
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    if (std::strcmp(o->keyword, "password") == 0) ok = 0;
    if (std::strcmp(o->keyword, "service") == 0) service = true;
  }
  PQconninfoFree(options);
  if (!ok) {
    VLOG("store.conf: conninfo holds a password; give it through a passfile or a service file");
    return 0;
  }
  // libpq would look a service up in files the environment and the
  // caller's home choose; this one is named here.
  if (service && (servicefile.empty() || servicefile[0] != '/')) {
    VLOG("store.conf: conninfo names a service; give its file as servicefile=\"/...\"");
    return 0;
  }
  return 1;
}

std::string_view trimmed(std::string_view s) {
  const char *blank = " \t\r";
  size_t b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

// libpq's keywords with their compiled defaults: what an empty connection
// string parses to (PQconndefaults would also read the environment, and
// look the user up, for values not wanted here).
PQconninfoOption *keywords() { return PQconninfoParse("", nullptr); }

bool is_keyword(std::string_view key) {
  PQconninfoOption *defaults = keywords();
  if (defaults == nullptr) return false;
  bool found = false;
  for (PQconninfoOption *o = defaults; o->keyword != nullptr && !found; ++o)
    found = key == o->keyword;
  PQconninfoFree(defaults);
  return found;
}

// The keywords of one service in a libpq service file: [name] heads a
// section, each of its lines is keyword=value, # starts a comment line.
int parse_service(const std::string &text, const std::string &name, const char *path,
                  std::vector<std::pair<std::string, std::string>> *out) {
  // libpq takes every value as a C string: a NUL byte would cut one short.
  if (text.find('\0') != std::string::npos) {
    VLOG("%s: holds a NUL byte", path);
    return 0;
  }
  bool found = false, inside = false;
  std::string_view rest = text;
  for (int number = 1; !rest.empty(); ++number) {
    size_t nl = rest.find('\n');
    std::string_view line = trimmed(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') {
        VLOG("%s: line %d is not [service]", path, number);
        return 0;
      }
      inside = line.substr(1, line.size() - 2) == name;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? line : trimmed(line.substr(0, eq));
    if (eq == std::string_view::npos || key == "service" || !is_keyword(key)) {
      VLOG("%s: line %d is not keyword=value of a libpq keyword", path, number);
      return 0;
    }
    // A keyword given twice is refused rather than one of them picked.
    for (const auto &taken : *out)
      if (taken.first == key) {
        VLOG("%s: line %d gives %.*s again", path, number, static_cast<int>(key.size()),
             key.data());
        return 0;
      }
    out->emplace_back(key, trimmed(line.substr(eq + 1)));
  }
  if (!found) VLOG("%s: no service [%s]", path, name.c_str());
  return found ? 1 : 0;
}

// The service conninfo names, "" for none.
std::string service_name(const std::string &conninfo) {
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) return "";
  std::string name;
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "service") == 0 && o->val != nullptr) name = o->val;
  PQconninfoFree(options);
  return name;
}

// A value in a connection string, quoted.
void append_value(std::string *out, std::string_view value) {
  *out += '\'';
  for (char c : value) {
    if (c == '\'' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '\'';
}

// Whether a host list names a TCP host (a socket directory starts with /).
bool names_tcp_host(std::string_view hosts, std::string_view hostaddrs) {
  if (!trimmed(hostaddrs).empty()) return true;
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view h = trimmed(hosts.substr(0, comma));
    if (!h.empty() && h[0] != '/' && h[0] != '@') return true;
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
  }
  return false;
}

// The server's settings from conninfo, for the administrator.
std::string describe(const std::string &conninfo) {
  std::string out;
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) return out;
  for (const char *key : {"service", "host", "hostaddr", "port", "dbname", "user"}) {
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr && o->val[0] != '\0')
        out += std::string(" ") + key + "=" + o->val;
  }
  PQconninfoFree(options);
  return out;
}

std::unique_ptr<Store> open_conf(const StoreConf &conf, size_t slots, int wait_ms) {
  return pg_store_open(conf, slots, wait_ms);
}
}  // namespace

int store_conf_pg_conninfo(const StoreConf &conf, int connect_timeout_s, std::string *out) {
  PQconninfoOption *given = PQconninfoParse(conf.conninfo.c_str(), nullptr);
  PQconninfoOption *defaults = keywords();
  if (given == nullptr || defaults == nullptr) {
    PQconninfoFree(given);
    PQconninfoFree(defaults);
    VLOG("cannot read the connection string: out of memory");
    return 0;
  }
  // conninfo's own values, then the service's.
  std::vector<std::pair<std::string, std::string>> chosen;
  auto find = [&](std::string_view key) -> const std::string * {
    for (const auto &kv : chosen)
      if (kv.first == key) return &kv.second;
    return nullptr;
  };
  for (PQconninfoOption *o = given; o->keyword != nullptr; ++o)
    if (o->val != nullptr && std::strcmp(o->keyword, "service") != 0)
      chosen.emplace_back(o->keyword, o->val);
  for (const auto &kv : conf.service)
    if (find(kv.first) == nullptr) chosen.push_back(kv);
  PQconninfoFree(given);
  const std::string *host = find("host");
  const std::string *hostaddr = find("hostaddr");
  const bool tcp = names_tcp_host(host ? *host : "", hostaddr ? *hostaddr : "");
  auto own = [](const char *file) {
    char p[PATH_MAX];
    return varnex_root_path(file, p, sizeof p) == 0 ? std::string(p) : std::string("/");
  };
  const std::string ssl = own(kPgSslDir);
  // Every keyword given: libpq fills one left out from a PG* variable, a
  // home, or a service that PGSERVICE names (even replication=). Only the
  // compiled defaults count.
  for (PQconninfoOption *o = defaults; o->keyword != nullptr; ++o) {
    std::string_view key = o->keyword;
    if (key == "service" || find(key) != nullptr) continue;
    std::string value;
    if (key == "connect_timeout") value = std::to_string(connect_timeout_s);
    // libpq sends an explicit empty name rather than its fallback.
    else if (key == "application_name")
      value = "peltovarnex";
    // The OS's own keepalive (0 is refused here) and user timeout.
    else if (key == "keepalives")
      value = "1";
    else if (key == "keepalives_idle")
      value = "10";
    else if (key == "keepalives_interval")
      value = "5";
    else if (key == "keepalives_count")
      value = "3";
    else if (key == "tcp_user_timeout")
      value = "0";
    else if (key == "sslmode" && tcp)
      value = "verify-full";
    else if (o->compiled != nullptr)
      value = o->compiled;
    else if (key == "passfile")
      value = own(kPgPassFile);
    else if (key == "sslrootcert")
      value = ssl + "/root.crt";
    else if (key == "sslcrl")
      value = ssl + "/root.crl";
    else if (key == "sslcert")
      value = ssl + "/postgresql.crt";
    else if (key == "sslkey")
      value = ssl + "/postgresql.key";
    chosen.emplace_back(key, std::move(value));
  }
  PQconninfoFree(defaults);
  out->clear();
  for (const auto &[key, value] : chosen) {
    if (!out->empty()) *out += ' ';
    *out += key;
    *out += '=';
    append_value(out, value);
  }
  return 1;
}

const PgModule &pg_module_functions() {
  static const PgModule functions{check_conninfo, service_name, parse_service, describe, open_conf};
  return functions;
}
