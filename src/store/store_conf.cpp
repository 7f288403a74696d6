// SPDX-License-Identifier: MIT
#include "store_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common.h"
#include "context.h"
#include "helper.h"
#include "root.h"
#include "state.h"
#include "store_pg_module.h"

namespace {
constexpr char kLogUnit[] = "store_conf";
constexpr size_t kMaxConfBytes = size_t{64} * 1024;

// A file that decides where the host's records go: whoever may write it, or
// a directory above it, chooses where every record of the host goes, so it
// must pass as the host's state (state.h). Its content in *text; 0, logged,
// otherwise. *mode is the file's. A missing file reads as empty when it
// may be missing.
int read_own_file(const char *path, std::string *text, mode_t *mode, bool may_be_missing = false) {
  varnex::UniqueFd fd(varnex::open_state(path, O_RDONLY));
  // Returning here leaves *text and *mode as the caller set them, so store_conf_read passes its
  // still empty text to store_conf_parse, which then settles on SQLite. read_service leaves the
  // flag off, so a missing service file is an error there.
  if (fd.fd < 0 && errno == ENOENT && may_be_missing) return 1;
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    VLOG("cannot read %s: %m", path);
    return 0;
  }
  *mode = st.st_mode;
  if (varnex::read_to_end(fd.fd, text, kMaxConfBytes)) return 1;
  if (errno == EFBIG)
    VLOG("cannot read %s: larger than %zu bytes", path, kMaxConfBytes);
  else
    VLOG("cannot read %s: %m", path);
  return 0;
}

// The service conninfo names, read from conf's servicefile into conf.
int read_service(StoreConf *conf, const PgModule &pg) {
  std::string name = pg.service_name(conf->conninfo);
  if (name.empty()) return 1;
  const char *path = conf->servicefile.c_str();
  std::string text;
  mode_t mode = 0;
  if (!read_own_file(path, &text, &mode) || !pg.parse_service(text, name, path, &conf->service))
    return 0;
  // This runs after parsing because the file's mode matters only when the chosen service has a
  // non-empty password. Mode 0640 & 077 leaves 040 and is refused; 0600 leaves 0 and passes.
  for (const auto &[key, value] : conf->service)
    if (key == "password" && !value.empty() && (mode & 077) != 0) {
      VLOG("refusing %s: it holds a password and others may read it (chmod 600)", path);
      return 0;
    }
  return 1;
}
}  // namespace

int store_conf_parse(const std::string &text, StoreConf *conf) {
  // Settings collect in out and reach *conf at the very end, so a refused text leaves the caller's
  // StoreConf as it was.
  StoreConf out;
  std::string backend = "sqlite";
  bool has_conninfo = false;
  std::string_view rest = text;
  // The count rises for blank and comment lines too, since continue still runs ++number; logged
  // numbers therefore match the file's lines.
  for (int number = 1; !rest.empty(); ++number) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a line break, and then all of rest goes. For "a\nb", nl is 1 and two
    // characters are removed, leaving "b".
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
    // A name given twice keeps its later value, as each assignment replaces the one before.
    if (key == "backend") {
      backend.assign(value);
    } else if (key == "conninfo") {
      out.conninfo.assign(value);
      has_conninfo = true;
    } else if (key == "servicefile") {
      out.servicefile.assign(value);
    } else {
      VLOG("store.conf: line %d: unknown name %.*s, ignored", number, static_cast<int>(key.size()),
           key.data());
    }
  }
  if (backend == "sqlite") {
    // With SQLite, PostgreSQL settings left in the file are dropped without being checked, so they
    // cannot make the text invalid.
    out.conninfo.clear();
    out.servicefile.clear();
  } else if (backend == "postgresql") {
    out.backend = Backend::postgresql;
    if (!has_conninfo) out.conninfo.clear();
    const PgModule *pg = pg_module();
    // Without the module no connection string can be checked, so the PostgreSQL backend is refused
    // outright.
    if (pg == nullptr || !pg->check_conninfo(out.conninfo, out.servicefile)) return 0;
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
  try {
    // A missing file means the host's own SQLite store.
    std::string text;
    mode_t mode = 0;
    StoreConf read;
    if (!read_own_file(path, &text, &mode, true) || !store_conf_parse(text, &read)) return 0;
    // The dereference rests on the parse above, which accepts PostgreSQL only when pg_module()
    // gave a module.
    if (read.backend == Backend::postgresql && !read_service(&read, *pg_module())) return 0;
    *conf = std::move(read);
    return 1;
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    return 0;
  }
}

std::string store_name(const StoreConf &conf) {
  if (conf.backend == Backend::sqlite) {
    char file[PATH_MAX];
    // The name is for display, so a path that does not fit shortens it to the backend alone
    // instead of failing.
    if (varnex_root_path(kDatabaseFile, file, sizeof file) != 0) return "sqlite";
    return std::string("sqlite ") + file;
  }
  const PgModule *pg = pg_module();
  return std::string("postgresql") + (pg != nullptr ? pg->describe(conf.conninfo) : "");
}
