// SPDX-License-Identifier: MIT
/* One failed sign-in in a process of its own, as a C service (sshd, login)
 * makes it: no C++ runtime of its own, libpam only. Or, with --load, the
 * time a fresh process takes to load one module as PAM does (RTLD_NOW),
 * printed in microseconds.
 *
 *   pam_attempt SERVICE USER         exit 0 when the attempt failed
 *   pam_attempt --load MODULE        prints the load's microseconds */
#include <dlfcn.h>
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int no_conversation(int n, const struct pam_message **msg, struct pam_response **resp,
                           void *data) {
  (void)msg, (void)data;
  *resp = calloc((size_t)n, sizeof **resp);
  return *resp == NULL ? PAM_BUF_ERR : PAM_SUCCESS;
}

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--load") == 0) {
    const double start = now_us();
    void *h = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    const double took = now_us() - start;
    if (h == NULL) return 1;
    printf("%.1f\n", took);
    return 0;
  }
  if (argc != 3) return 2;
  const struct pam_conv conv = {no_conversation, NULL};
  pam_handle_t *pamh = NULL;
  if (pam_start(argv[1], argv[2], &conv, &pamh) != PAM_SUCCESS) return 3;
  pam_set_item(pamh, PAM_RHOST, "192.0.2.1");
  const int rc = pam_authenticate(pamh, 0);
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS ? 1 : 0;
}
