// SPDX-License-Identifier: MIT
// The PostgreSQL module's entry point: its table of functions, and its log
// lines handed to the library's own log.
#include <cstdarg>
#include <cstdio>

#include "log.h"
#include "store_pg_module.h"

namespace {
PgLog forward = nullptr;
}

void log_line(const char *unit, int line, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (forward != nullptr) forward(unit, line, text);
}

extern "C" __attribute__((visibility("default"))) const PgModule *varnex_pg_module(PgLog log) {
  forward = log;
  return &pg_module_functions();
}
