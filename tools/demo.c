/* A short tour of the library against a sandbox root (VARNEX_ROOT). */
#include "peltovarnex.h"

#include <stdio.h>
#include <stdlib.h>

/* Opens a context, prints the feature switch, turns it on, prints it again and closes the context.
   Exits with 2 when VARNEX_ROOT is unset and 1 when initialization fails; a failed enable is
   reported but does not stop the run. */
int main(void) {
  const char *root = getenv("VARNEX_ROOT");
  VarnexContext *ctx = NULL;
  uint32_t on = 0;

  if (root == NULL) {
    fprintf(stderr, "set VARNEX_ROOT to a sandbox directory\n");
    return 2;
  }
  printf("sandbox root: %s\n", root);
  if (VarnexInitialize(&ctx) != 0) {
    fprintf(stderr, "VarnexInitialize failed\n");
    return 1;
  }
  printf("feature switch: %s\n", VarnexIsEnabled() ? "on" : "off");
  if (VarnexConfigSet(ctx, VARNEX_CONFIG_ENABLE, 1) != 0) fprintf(stderr, "cannot turn the switch on\n");
  VarnexConfigGet(ctx, VARNEX_CONFIG_ENABLE, &on);
  printf("feature switch after enabling: %s\n", on ? "on" : "off");
  VarnexFinalize(ctx);
  return 0;
}
