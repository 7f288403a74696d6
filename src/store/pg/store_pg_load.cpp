// SPDX-License-Identifier: MIT
// Loads the PostgreSQL module from the library's private directory beside
// the library's own file: its place is fixed by where the library was
// installed, never by the environment or the working directory. In an
// archive: the tests, which link the module's code in, give pg_module()
// themselves.
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "log.h"
#include "store_pg_module.h"

namespace {
constexpr char kLogUnit[] = "store_pg_load";
constexpr char kModule[] = "/peltovarnex/varnex_pg.so";

void forward(const char *unit, int line, const char *text) { log_line(unit, line, "%s", text); }

const PgModule *load() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&pg_module), &self) == 0 || self.dli_fname == nullptr ||
      self.dli_fname[0] != '/') {
    VLOG("cannot load the PostgreSQL module: the library's own path is not known");
    return nullptr;
  }
  std::string path = self.dli_fname;
  path.erase(path.rfind('/'));
  path += kModule;
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    VLOG("cannot load the PostgreSQL module %s: %s", path.c_str(), why != nullptr ? why : "");
    return nullptr;
  }
  auto entry = reinterpret_cast<decltype(&varnex_pg_module)>(dlsym(handle, "varnex_pg_module"));
  if (entry == nullptr) {
    VLOG("cannot load the PostgreSQL module %s: no entry point", path.c_str());
    dlclose(handle);
    return nullptr;
  }
  // Kept for the process's life: stores it opened may outlive any context.
  return entry(forward);
}
}  // namespace

const PgModule *pg_module() {
  static std::mutex mutex;
  static const PgModule *module = nullptr;
  try {
    std::lock_guard<std::mutex> hold(mutex);
    if (module == nullptr) module = load();
    return module;
  } catch (const std::exception &) {
    VLOG("cannot load the PostgreSQL module: out of memory");
    return nullptr;
  }
}
