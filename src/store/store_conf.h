// SPDX-License-Identifier: MIT
// Which store a host uses: /etc/peltovarnex/store.conf names the backend
// and, for PostgreSQL, the libpq connection string. Without the file the
// host keeps its own SQLite file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "store.h"

using varnex::kPgPassFile;  // host.h
using varnex::kPgSslDir;
using varnex::kStoreConfFile;

struct StoreConf {
  Backend backend = Backend::sqlite;
  std::string conninfo;  // PostgreSQL only
  // The service file that a service= in conninfo is looked up in; empty
  // when conninfo names no service.
  std::string servicefile;
  // That service's keywords and values, read by store_conf_read.
  std::vector<std::pair<std::string, std::string>> service;
};

// Reads the file (under VARNEX_ROOT when set) into conf. 1 when the file is
// absent (conf stays SQLite) or valid; 0, logged, when it cannot be read, is
// not owned by root or this process's user, is writable by group or others,
// names an unknown backend, or gives PostgreSQL no usable connection string
// or one that carries a password. A service conninfo names is read from
// servicefile (an absolute path, taken as it is), which is held to the same
// owner and mode, and refused when it gives the service a password and
// group or others may read it.
int store_conf_read(StoreConf *conf);

// The same checks on a text already read, for the file's content alone.
int store_conf_parse(const std::string &text, StoreConf *conf);

// The connection string libpq is given for conf: every keyword libpq would
// otherwise take from a PG* variable, a service file of the environment's
// choosing or the caller's home is given explicitly (conninfo's value, else
// the service's, else libpq's compiled default, else the host's own file or
// an empty value), so that nothing the calling process inherited steers the
// connection. A TCP host without sslmode gets verify-full. 0, logged, when
// the service cannot be read or holds what conninfo may not.
int store_conf_pg_conninfo(const StoreConf &conf, int connect_timeout_s, std::string *out);

// Where the store lives, for the administrator: "sqlite" and the file, or
// "postgresql" and the server's connection settings (never a password).
std::string store_name(const StoreConf &conf);
