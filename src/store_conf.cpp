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

#include "context.h"
#include "common.h"
#include "helper.h"
#include "root.h"

namespace {
constexpr char kLogUnit[] = "store";
constexpr size_t kMaxConfBytes = 64 * 1024;

// A connection string that libpq takes and that holds no password: those
// belong in libpq's own files (passfile, service file), which it protects.
int check_conninfo(const std::string &conninfo) {
  if (conninfo.empty()) {
    VLOG("store.conf: backend \"postgresql\" needs conninfo=\"...\" (a libpq connection string)");
    return 0;
  }
  char *err = nullptr;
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
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') ok = 0;
  PQconninfoFree(options);
  if (!ok)
    VLOG("store.conf: conninfo holds a password; give it through a passfile or a service file");
  return ok;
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
    } else {
      VLOG("store.conf: line %d: unknown name %.*s, ignored", number,
           static_cast<int>(key.size()), key.data());
    }
  }
  if (backend == "sqlite") {
    out.conninfo.clear();
  } else if (backend == "postgresql") {
    out.backend = Backend::postgresql;
    if (!has_conninfo) out.conninfo.clear();
    if (!check_conninfo(out.conninfo)) return 0;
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
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      *conf = StoreConf{};
      return 1;
    }
    VLOG("cannot read %s: %m", path);
    return 0;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    VLOG("cannot read %s: not a regular file", path);
    close(fd);
    return 0;
  }
  // Whoever may write this file chooses where every record of the host goes.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
    VLOG("refusing %s: it must belong to root and be writable by nobody else", path);
    close(fd);
    return 0;
  }
  try {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxConfBytes) {
        if (n < 0) VLOG("cannot read %s: %m", path);
        else VLOG("cannot read %s: larger than %zu bytes", path, kMaxConfBytes);
        close(fd);
        return 0;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return store_conf_parse(text, conf);
  } catch (const std::bad_alloc &) {
    close(fd);
    VLOG("malloc failed: %m");
    return 0;
  }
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
  for (const char *key : {"service", "host", "hostaddr", "port", "dbname", "user"}) {
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr && o->val[0] != '\0')
        out += std::string(" ") + key + "=" + o->val;
  }
  PQconninfoFree(options);
  return out;
}
