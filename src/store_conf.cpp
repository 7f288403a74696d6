/*
 * Turns the host's store.conf into a StoreConf and, for PostgreSQL, into the complete connection
 * string that libpq receives. store_conf_read loads the file under the ownership and mode checks,
 * has store_conf_parse validate its settings, and then follows a service name into the service
 * file. store_conf_pg_conninfo merges those results with defaults, so it needs a StoreConf whose
 * service entries store_conf_read has already filled in; store_conf_parse alone leaves them empty.
 * The int functions give 1 or 0, and the public ones write their result only on success.
 */
#include "store_conf.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "context.h"
#include "common.h"
#include "helper.h"
#include "root.h"

namespace {
constexpr char kLogUnit[] = "store";
constexpr size_t kMaxConfBytes = 64 * 1024;

// A connection string that libpq takes and that holds no password: those
// belong in libpq's own files (passfile, service file), which it protects.
int check_conninfo(const std::string &conninfo, const std::string &servicefile) {
  if (conninfo.empty()) {
    VLOG("store.conf: backend \"postgresql\" needs conninfo=\"...\" (a libpq connection string)");
    return 0;
  }
  char *err = nullptr;
  // libpq allocates both the option array and the error text, so each path out of here has to
  // release the one it received.
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &err);
  if (options == nullptr) {
    // libpq ends its message with a line break.
    std::string_view why = err != nullptr ? std::string_view(err) : "out of memory";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.remove_suffix(1);
    VLOG("store.conf: conninfo is not a libpq connection string: %.*s",
         static_cast<int>(why.size()), why.data());
    PQfreemem(err);
    return 0;
  }
  int ok = 1;
  bool service = false;
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
    // An empty value counts as not given, so password='' passes and service='' asks for no service
    // file.
    if (o->val == nullptr || o->val[0] == '\0') continue;
    // The loop only sets flags, so that the array is freed in one place before either refusal
    // returns.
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

// A file that decides where the host's records go: a regular file of root
// or of this process's user that nobody else may write. Its content in
// *text; 0, logged, otherwise. *mode is the file's.
int read_own_file(const char *path, std::string *text, mode_t *mode) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    VLOG("cannot read %s: %m", path);
    return 0;
  }
  struct stat st {};
  // The checks look at the open descriptor, not at the path again, so they judge the same file
  // whose bytes are read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    VLOG("cannot read %s: not a regular file", path);
    close(fd);
    return 0;
  }
  // Whoever may write this file chooses where every record of the host goes.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
    // For example, 0644 & 022 is 0 and passes, while 0664 leaves 020 and ends here. Ownership by
    // this process's effective user is accepted as well as root's.
    VLOG("refusing %s: it must belong to root and be writable by nobody else", path);
    close(fd);
    return 0;
  }
  *mode = st.st_mode;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    // n < 0 is tested first, so the cast sees only counts from 0 up. A file of exactly 65536 bytes
    // is accepted; one byte more is refused before it is appended.
    if (n < 0 || text->size() + static_cast<size_t>(n) > kMaxConfBytes) {
      if (n < 0) VLOG("cannot read %s: %m", path);
      else VLOG("cannot read %s: larger than %zu bytes", path, kMaxConfBytes);
      close(fd);
      return 0;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 1;
}

// Gives a view into s, not a copy, so the text behind s must outlive the result. For " a b\t" the
// first kept index is 1 and the last is 3, which gives "a b"; inner blanks stay.
std::string_view trimmed(std::string_view s) {
  const char *blank = " \t\r";
  size_t b = s.find_first_not_of(blank);
  // Without this return, substr would be called with npos on a blank line and throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

// Asks libpq itself for its option list, so the accepted keywords are those of the library in use.
// The comparison is exact, including case, and the list is built and freed on each call.
bool is_keyword(std::string_view key) {
  PQconninfoOption *defaults = PQconndefaults();
  if (defaults == nullptr) return false;
  bool found = false;
  for (PQconninfoOption *o = defaults; o->keyword != nullptr && !found; ++o) found = key == o->keyword;
  PQconninfoFree(defaults);
  return found;
}

// The keywords of one service in a libpq service file: [name] heads a
// section, each of its lines is keyword=value, # starts a comment line.
int parse_service(const std::string &text, const std::string &name, const char *path,
                  std::vector<std::pair<std::string, std::string>> *out) {
  // inside tells whether the current line belongs to the wanted section; found remembers that such
  // a section was seen at all, even an empty one.
  bool found = false, inside = false;
  std::string_view rest = text;
  for (int number = 1; !rest.empty(); ++number) {
    size_t nl = rest.find('\n');
    std::string_view line = trimmed(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" fails here too, because its last character is not "]". Past this test the line
      // has at least two characters, so size() - 2 below cannot wrap.
      if (line.back() != ']') {
        VLOG("%s: line %d is not [service]", path, number);
        return 0;
      }
      // Each heading decides anew, so the wanted section ends at the next heading. If the same
      // name heads a second section, its lines are appended as well, and store_conf_pg_conninfo
      // takes the first entry of a repeated keyword.
      inside = line.substr(1, line.size() - 2) == name;
      found = found || inside;
      continue;
    }
    // Lines of other services are passed over unchecked, so an entry there that this parser would
    // refuse does not matter to this host.
    if (!inside) continue;
    size_t eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? line : trimmed(line.substr(0, eq));
    // A service inside a service is refused: it would have to be looked up in turn, and only one
    // lookup is made.
    if (eq == std::string_view::npos || key == "service" || !is_keyword(key)) {
      VLOG("%s: line %d is not keyword=value of a libpq keyword", path, number);
      return 0;
    }
    // Only the first equals sign splits the line: "options=-c a=b" gives the value "-c a=b". The
    // strings stored are copies, so they do not depend on text.
    out->emplace_back(key, trimmed(line.substr(eq + 1)));
  }
  if (!found) VLOG("%s: no service [%s]", path, name.c_str());
  return found ? 1 : 0;
}

// The service conninfo names, read from conf's servicefile into conf.
int read_service(StoreConf *conf) {
  // No error text is requested, as check_conninfo has already parsed this string and logged what
  // was wrong with it.
  PQconninfoOption *options = PQconninfoParse(conf->conninfo.c_str(), nullptr);
  if (options == nullptr) return 0;
  std::string name;
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "service") == 0 && o->val != nullptr) name = o->val;
  // name is a copy of the option's value, so it stays usable after the array is freed.
  PQconninfoFree(options);
  if (name.empty()) return 1;
  const char *path = conf->servicefile.c_str();
  std::string text;
  mode_t mode = 0;
  if (!read_own_file(path, &text, &mode) || !parse_service(text, name, path, &conf->service))
    return 0;
  for (const auto &[key, value] : conf->service)
    if (key == "password" && !value.empty() && (mode & 077) != 0) {
      VLOG("refusing %s: it holds a password and others may read it (chmod 600)", path);
      return 0;
    }
  return 1;
}

// A value in a connection string, quoted.
void append_value(std::string *out, std::string_view value) {
  *out += '\'';
  for (char c : value) {
    // Inside quotes libpq treats a backslash as an escape, so it's is written 'it\'s'. Unescaped,
    // a quote in a value would end it early and the rest would be read as further keywords.
    if (c == '\'' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '\'';
}

// Whether a host list names a TCP host (a socket directory starts with /).
bool names_tcp_host(std::string_view hosts, std::string_view hostaddrs) {
  // A numeric address always means TCP, whatever the host list says.
  if (!trimmed(hostaddrs).empty()) return true;
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view h = trimmed(hosts.substr(0, comma));
    // One TCP entry is enough: "/run/pg,db1" skips the directory and returns true at db1. A
    // leading @ marks a socket in the abstract namespace, and empty entries do not count.
    if (!h.empty() && h[0] != '/' && h[0] != '@') return true;
    hosts.remove_prefix(comma == std::string_view::npos ? hosts.size() : comma + 1);
  }
  return false;
}
}  // namespace

int store_conf_parse(const std::string &text, StoreConf *conf) {
  StoreConf out;
  std::string backend = "sqlite";
  bool has_conninfo = false;
  std::string_view rest = text;
  for (int number = 1; !rest.empty(); ++number) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.find('\0') != std::string_view::npos) {
      VLOG("store.conf: line %d holds a NUL byte", number);
      return 0;
    }
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto setting = varnex::parse_line(line);
    if (!setting) {
      VLOG("store.conf: line %d is not name=\"value\"", number);
      return 0;
    }
    const auto &[key, value] = *setting;
    if (key == "backend") {
      backend.assign(value);
    } else if (key == "conninfo") {
      out.conninfo.assign(value);
      has_conninfo = true;
    } else if (key == "servicefile") {
      out.servicefile.assign(value);
    } else {
      VLOG("store.conf: line %d: unknown name %.*s, ignored", number,
           static_cast<int>(key.size()), key.data());
    }
  }
  if (backend == "sqlite") {
    out.conninfo.clear();
    out.servicefile.clear();
  } else if (backend == "postgresql") {
    out.backend = Backend::postgresql;
    if (!has_conninfo) out.conninfo.clear();
    // Checked before *conf is assigned, so a StoreConf that says PostgreSQL has a string libpq
    // could parse.
    if (!check_conninfo(out.conninfo, out.servicefile)) return 0;
  } else {
    VLOG("store.conf: unknown backend \"%s\" (sqlite or postgresql)", backend.c_str());
    return 0;
  }
  *conf = std::move(out);
  return 1;
}

int store_conf_read(StoreConf *conf) {
  char path[PATH_MAX];
  if (varnex_root_path(kStoreConfFile, path, sizeof path) != 0) {
    VLOG("store.conf: path too long");
    return 0;
  }
  // Only ENOENT means the host has no file. Other failures go on to read_own_file, which logs
  // them, so an unreadable file does not silently select SQLite.
  if (access(path, F_OK) != 0 && errno == ENOENT) {
    *conf = StoreConf{};
    return 1;
  }
  try {
    std::string text;
    mode_t mode = 0;
    StoreConf read;
    if (!read_own_file(path, &text, &mode) || !store_conf_parse(text, &read)) return 0;
    // Has to follow the parse, which supplies both the service's name in conninfo and the file to
    // look in.
    if (read.backend == Backend::postgresql && !read_service(&read)) return 0;
    *conf = std::move(read);
    return 1;
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    return 0;
  }
}

int store_conf_pg_conninfo(const StoreConf &conf, int connect_timeout_s, std::string *out) {
  PQconninfoOption *given = PQconninfoParse(conf.conninfo.c_str(), nullptr);
  PQconninfoOption *defaults = PQconndefaults();
  // Either call may have failed alone, so both results are freed; PQconninfoFree accepts null.
  if (given == nullptr || defaults == nullptr) {
    PQconninfoFree(given);
    PQconninfoFree(defaults);
    VLOG("cannot read the connection string: out of memory");
    return 0;
  }
  // conninfo's own values, then the service's.
  std::vector<std::pair<std::string, std::string>> chosen;
  // Gives the first entry for key, or null. The pointer leads into chosen and is good only until
  // chosen grows.
  auto find = [&](std::string_view key) -> const std::string * {
    for (const auto &kv : chosen)
      if (kv.first == key) return &kv.second;
    return nullptr;
  };
  // service itself is left out because its values are merged in below; passing it on would make
  // libpq look it up again. A value given as empty still counts as given.
  for (PQconninfoOption *o = given; o->keyword != nullptr; ++o)
    if (o->val != nullptr && std::strcmp(o->keyword, "service") != 0)
      chosen.emplace_back(o->keyword, o->val);
  // conninfo wins over the service: with port=5433 in conninfo and port=5432 in the service, 5433
  // is kept.
  for (const auto &kv : conf.service)
    if (find(kv.first) == nullptr) chosen.push_back(kv);
  PQconninfoFree(given);
  const std::string *host = find("host");
  const std::string *hostaddr = find("hostaddr");
  // Decided after the merge, so a host that comes from the service counts too, and before chosen
  // grows again, which could leave host and hostaddr dangling.
  const bool tcp = names_tcp_host(host ? *host : "", hostaddr ? *hostaddr : "");
  auto own = [](const char *file) {
    char p[PATH_MAX];
    return varnex_root_path(file, p, sizeof p) == 0 ? std::string(p) : std::string("/");
  };
  const std::string ssl = own(kPgSslDir);
  // Every keyword given: libpq fills one left out from a PG* variable, a
  // home, or a service that PGSERVICE names (even replication=). Only
  // PQconndefaults' compiled counts: its val is the environment's.
  for (PQconninfoOption *o = defaults; o->keyword != nullptr; ++o) {
    std::string_view key = o->keyword;
    // A keyword already chosen keeps its value, so connect_timeout_s applies only when neither
    // conninfo nor the service sets connect_timeout.
    if (key == "service" || find(key) != nullptr) continue;
    // The order of the cases matters. Fixed values come first, so verify-full takes precedence
    // over libpq's compiled sslmode; the host's own files are used only where libpq has no
    // compiled default. A keyword that matches no case stays empty and is still written out.
    std::string value;
    if (key == "connect_timeout") value = std::to_string(connect_timeout_s);
    // libpq sends an explicit empty name rather than its fallback.
    else if (key == "application_name") value = "peltovarnex";
    // The OS's own keepalive (0 is refused here) and user timeout.
    else if (key == "keepalives") value = "1";
    else if (key == "keepalives_idle") value = "10";
    else if (key == "keepalives_interval") value = "5";
    else if (key == "keepalives_count") value = "3";
    else if (key == "tcp_user_timeout") value = "0";
    else if (key == "sslmode" && tcp) value = "verify-full";
    else if (o->compiled != nullptr) value = o->compiled;
    else if (key == "passfile") value = own(kPgPassFile);
    else if (key == "sslrootcert") value = ssl + "/root.crt";
    else if (key == "sslcrl") value = ssl + "/root.crl";
    else if (key == "sslcert") value = ssl + "/postgresql.crt";
    else if (key == "sslkey") value = ssl + "/postgresql.key";
    chosen.emplace_back(key, std::move(value));
  }
  // key was a view into this array, but chosen holds copies, so the array can go before the string
  // is built.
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

std::string store_name(const StoreConf &conf) {
  if (conf.backend == Backend::sqlite) {
    char file[PATH_MAX];
    if (varnex_root_path(kDatabaseFile, file, sizeof file) != 0) return "sqlite";
    return std::string("sqlite ") + file;
  }
  std::string out = "postgresql";
  PQconninfoOption *options = PQconninfoParse(conf.conninfo.c_str(), nullptr);
  if (options == nullptr) return out;
  // This fixed list sets the order and keeps other keywords out of the text: "user=app host=db1"
  // gives "postgresql host=db1 user=app". Only conninfo is parsed, so a service appears by name,
  // without the values its file holds.
  for (const char *key : {"service", "host", "hostaddr", "port", "dbname", "user"}) {
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr && o->val[0] != '\0')
        out += std::string(" ") + key + "=" + o->val;
  }
  PQconninfoFree(options);
  return out;
}
