// SPDX-License-Identifier: MIT
// The platform's last error code, one per thread like errno, and the
// platform layer's diagnostics.
#include <cstdarg>

#include "layer.h"

namespace {
thread_local int t_error = 0;
}  // namespace

int PLIBCErrGet(void) { return t_error; }

// unit and line name the caller's source position; nothing here reports them.
int PLIBCErrSetEx(int code, const char * /*unit*/, int /*line*/) {
  t_error = code;
  return 0;
}

namespace varnex::plat {

void log_error(const char *unit, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line(unit, line, fmt, ap);
  va_end(ap);
}

}  // namespace varnex::plat
