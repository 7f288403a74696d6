// SPDX-License-Identifier: MIT
#include "sqlite_shutdowns.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace {
// Defines sqlite3_shutdown in the test binary, counts each call and forwards it to the next
// definition in library search order, which dlsym looks up once.
std::atomic<int> g_shutdowns{0};
}  // namespace

int vtest::sqlite_shutdowns() { return g_shutdowns.load(); }

extern "C" int sqlite3_shutdown(void) {
  using Fn = int (*)(void);
  static const Fn shutdown = [] {
    void *sym = dlsym(RTLD_NEXT, "sqlite3_shutdown");
    Fn fn;
    static_assert(sizeof fn == sizeof sym);
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
  }();
  ++g_shutdowns;
  return shutdown();
}
