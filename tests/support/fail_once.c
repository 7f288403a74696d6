// SPDX-License-Identifier: MIT
/* A process of one sign-in attempt, as a PAM service in process makes it:
 * opens a context, records one failure of the account uid (argv[1]),
 * closes. Exit 0 when the failure was recorded. */
#include <stdlib.h>

#include "peltovarnex.h"

int main(int argc, char **argv) {
  VarnexContext *ctx = NULL;
  VarnexAttempt attempt = {0};
  VarnexFailure failure = {0};
  int rc;
  if (argc != 2 || VarnexInitialize(&ctx) != 0) return 2;
  attempt.uid = (uid_t)strtoul(argv[1], NULL, 10);
  attempt.ip = "192.0.2.7";
  attempt.ip_len = -1;
  attempt.agent = "fail_once";
  attempt.agent_len = -1;
  rc = VarnexRecordFailures(ctx, &attempt, 1, &failure) == 0 && failure.result == 0 ? 0 : 1;
  VarnexFinalize(ctx);
  return rc;
}
