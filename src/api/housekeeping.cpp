// SPDX-License-Identifier: MIT
// Exported entry points of the housekeeping: the sweep of vanished accounts
// (and of old history), the sign-in history and the account look-up.
#include "context.h"
#include "helper.h"
#include "history.h"
#include "user.h"

extern "C" {

int VarnexStripUsers(VarnexContext *ctx) try {
  if (!context_ok(ctx) || !open_database(ctx)) return -1;
  return sweep_users(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexRecordHistory(VarnexContext *ctx, const VarnexHistoryEntry *entry) try {
  if (!context_ok(ctx) || entry == nullptr || entry->outcome < VARNEX_OUTCOME_FAILED ||
      entry->outcome > VARNEX_OUTCOME_ADMITTED)
    return -1;
  if (!open_database(ctx)) return -1;
  return history_record(ctx, *entry) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexEnumHistory(VarnexContext *ctx, const VarnexHistoryFilter *filter, void *data,
                      VarnexHistoryCallback cb) try {
  if (!context_ok(ctx) || filter == nullptr || cb == nullptr) return -1;
  switch (open_existing_database(ctx)) {
    case Existing::open:
      break;
    case Existing::none:
      return 0;  // no database: no history
    case Existing::failed:
      return -1;
  }
  return history_list(ctx, *filter, data, cb) ? 0 : -1;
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
