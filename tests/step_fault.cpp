/*
 * Puts its own sqlite3_step and sqlite3_shutdown in front of SQLite's. Each step asks planned()
 * whether to return the armed code or go on to the real function, while shutdowns are only
 * counted. One mutex guards the whole plan, so arming and stepping may happen on different
 * threads.
 */
#include "step_fault.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace step_fault {
namespace {
std::mutex g_mutex;
std::string g_pattern;  // empty: off
int g_code = SQLITE_OK;
int g_pass = 0;
int g_failed = 0;
std::atomic<int> g_shutdowns{0};

template <typename Fn>
Fn real(const char *name) {
  static_assert(sizeof(Fn) == sizeof(void *));
  void *sym = dlsym(RTLD_NEXT, name);
  Fn fn;
  std::memcpy(&fn, &sym, sizeof fn);
  return fn;
}

// The armed code for this step of stmt, or SQLITE_OK to let it through.
int planned(sqlite3_stmt *stmt) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pattern.empty()) return SQLITE_OK;
  const char *sql = sqlite3_sql(stmt);
  if (sql == nullptr || std::strstr(sql, g_pattern.c_str()) == nullptr) return SQLITE_OK;
  // With after = 2, the first two matching steps pass and the third and later ones fail until
  // disarm(). Steps are counted, not statements, so a query uses one per row.
  if (g_pass > 0) {
    --g_pass;
    return SQLITE_OK;
  }
  ++g_failed;
  return g_code;
}
}  // namespace

void arm(const std::string &pattern, int code, int after) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pattern = pattern;
  g_code = code;
  g_pass = after;
  g_failed = 0;
}

// Leaves g_failed alone, so the count can still be read until the next arm().
void disarm() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pattern.clear();
}

int failed_steps() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_failed;
}

int shutdowns() { return g_shutdowns.load(); }

}  // namespace step_fault

extern "C" int sqlite3_step(sqlite3_stmt *stmt) {
  static const auto step = step_fault::real<int (*)(sqlite3_stmt *)>("sqlite3_step");
  int code = step_fault::planned(stmt);
  // A failed step never reaches SQLite, so the statement does no work.
  return code != SQLITE_OK ? code : step(stmt);
}

extern "C" int sqlite3_shutdown(void) {
  static const auto shutdown = step_fault::real<int (*)(void)>("sqlite3_shutdown");
  ++step_fault::g_shutdowns;
  return shutdown();
}
