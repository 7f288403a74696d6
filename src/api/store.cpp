// SPDX-License-Identifier: MIT
// Exported entry points of the store: its name and its consistency check.
#include <string>

#include "context.h"
#include "helper.h"

extern "C" {

int VarnexStoreName(void *data, VarnexTextCallback cb) try {
  if (cb == nullptr) return -1;
  std::string name;
  if (!context_store_name(&name)) return -1;
  cb(data, name.data(), name.size());
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexStoreCheck(VarnexContext *ctx) try {
  if (!context_ok(ctx)) return -1;
  return context_store_check(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
