// The seven settings and the feature switch.
#include "config.h"

#include "helper.h"
#include "peltoplatform.h"

namespace {
// Reports the feature switch from the host's settings file, read under a shared lock.
constexpr char kLogUnit[] = "config";
constexpr char kSettingsFile[] = "/etc/peltoinfo.conf";
}  // namespace

extern "C" int VarnexIsEnabled(void) {
  if (PLIBCFileLock(PLIBC_LOCK_SHARED, 5) < 0) {
    VLOG("PLIBCFileLock() failed, peltoerr=[0x%04X]", static_cast<unsigned>(PLIBCErrGet()));
    // An unavailable lock reads as off, so 0 alone does not prove the switch is off.
    return 0;
  }
  int on = PLIBCFileCheckKeyValue(kSettingsFile, "varnex", "yes", 0);
  PLIBCFileUnlock(PLIBC_LOCK_RELEASE);
  return on != 0 ? 1 : 0;
}
