// SPDX-License-Identifier: MIT
// The PostgreSQL backend is a module of its own (varnex_pg.so in the
// library's private directory, linked with libpq), loaded only when a host's
// store.conf names the server: a host on its SQLite file never maps libpq and
// what it pulls in. This is what the module gives the library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

struct StoreConf;

struct PgModule {
  // Whether conninfo is a libpq connection string without a password, whose
  // service (if any) has its file in servicefile; 0 logged when not.
  int (*check_conninfo)(const std::string &conninfo, const std::string &servicefile);
  // The service conninfo names, "" for none.
  std::string (*service_name)(const std::string &conninfo);
  // The keywords of service name in a service file's text; 0 logged when
  // the file is not a service file, lacks the service or gives a keyword
  // libpq does not know.
  int (*parse_service)(const std::string &text, const std::string &name, const char *path,
                       std::vector<std::pair<std::string, std::string>> *out);
  // The server's connection settings for the administrator (never a
  // password): " host=... port=... dbname=..." as conninfo gives them.
  std::string (*describe)(const std::string &conninfo);
  // pg_store_open for a host's store.conf.
  std::unique_ptr<Store> (*open)(const StoreConf &conf, size_t slots, int wait_ms);
};

// The module, loaded at the first call from the library's private
// directory beside the library's own file (never a path from the
// environment); null when it cannot be loaded (logged).
const PgModule *pg_module();

// The module's functions, as the module's entry point and the tests (which
// link them in) give them.
const PgModule &pg_module_functions();

// The module's one exported symbol: its table; its log lines go through log.
using PgLog = void (*)(const char *unit, int line, const char *text);
extern "C" const PgModule *varnex_pg_module(PgLog log);
