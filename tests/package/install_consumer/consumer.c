// SPDX-License-Identifier: MIT
/* A program built against the installed package only: it issues a device
 * token in a temporary root and checks it, as a sign-in service would. */
#define _POSIX_C_SOURCE 200809L
#include <peltovarnex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char root[] = "/tmp/varnex-consumer-XXXXXX";
  char token[86], id[43];
  VarnexContext *ctx = NULL;
  int ok;

  if (mkdtemp(root) == NULL) return 1;
  setenv("VARNEX_ROOT", root, 1);
  if (VarnexInitialize(&ctx) != 0) {
    fprintf(stderr, "consumer: VarnexInitialize failed\n");
    return 1;
  }
  ok =
      strcmp(VarnexVersion(), VARNEX_VERSION_STRING) == 0 && VarnexTokenSize() == sizeof token &&
      VarnexIdSize() == sizeof id &&
      VarnexCreateToken(ctx, getuid(), "192.0.2.1", -1, "consumer", -1, token, sizeof token) == 0 &&
      VarnexIsValidToken(ctx, token, sizeof token) == 1 &&
      VarnexIsTrusted(ctx, getuid(), token, sizeof token) == 1 &&
      VarnexTokenToId(ctx, token, sizeof token, id, sizeof id) == 0 && memcmp(token, id, 42) == 0;
  if (VarnexFinalize(ctx) != 0) ok = 0;
  {
    char cmd[64];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
    if (system(cmd) != 0) ok = 0;
  }
  printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
