// SPDX-License-Identifier: MIT
// Exported entry points of the lifecycle and the feature switch.
#include "config.h"
#include "context.h"
#include "helper.h"

extern "C" {

int VarnexInitialize(VarnexContext **out) try {
  if (out == nullptr) return -1;
  VarnexContext *ctx = context_create();
  if (ctx == nullptr) return -1;
  *out = ctx;
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexFinalize(VarnexContext *ctx) try {
  if (!context_ok(ctx)) return -1;
  return context_destroy(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

// A predicate: an unreadable switch counts as off.
int VarnexIsEnabled(void) try { return switch_on() ? 1 : 0; } catch (...) {
  return entry_failed(0);
}

int VarnexSetEnabled(int on) try {
  if (on != 0 && on != 1) return -1;
  return switch_set(on == 1) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

const char *VarnexVersion(void) { return VARNEX_VERSION_STRING; }

}  // extern "C"
