// The platform's last error code, one per thread like errno.
#include "peltoplatform.h"

namespace {
thread_local int t_error = 0;
}  // namespace

int PLIBCErrGet(void) { return t_error; }

// unit and line name the caller's source position; nothing here reports them.
int PLIBCErrSetEx(int code, const char * /*unit*/, int /*line*/) {
  t_error = code;
  return 0;
}
