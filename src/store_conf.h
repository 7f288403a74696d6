// Which store a host uses: /etc/peltovarnex/store.conf names the backend
// and, for PostgreSQL, the libpq connection string. Without the file the
// host keeps its own SQLite file.
#pragma once

#include <string>

#include "host.h"
#include "store.h"

using varnex::kStoreConfFile;  // host.h

struct StoreConf {
  Backend backend = Backend::sqlite;
  std::string conninfo;  // PostgreSQL only
};

// Reads the file (under VARNEX_ROOT when set) into conf. 1 when the file is
// absent (conf stays SQLite) or valid; 0, logged, when it cannot be read, is
// not owned by root or this process's user, is writable by group or others,
// names an unknown backend, or gives PostgreSQL no usable connection string
// or one that carries a password.
int store_conf_read(StoreConf *conf);

// The same checks on a text already read, for the file's content alone.
int store_conf_parse(const std::string &text, StoreConf *conf);

// Where the store lives, for the administrator: "sqlite" and the file, or
// "postgresql" and the server's connection settings (never a password).
std::string store_name(const StoreConf &conf);
