// Exported entry points of the housekeeping: the sweep of vanished accounts
// and the account look-up.
#include "context.h"
#include "helper.h"
#include "user.h"

extern "C" {

int VarnexStripUsers(VarnexContext *ctx) try {
  if (!context_ok(ctx) || !open_database(ctx)) return -1;
  return sweep_users(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

uid_t VarnexGetUid(const char *name) try {
  if (name == nullptr) return kNoUid;
  return user_uid(name);
} catch (...) {
  return entry_failed(kNoUid);
}

}  // extern "C"
