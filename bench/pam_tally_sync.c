// SPDX-License-Identifier: MIT
/* The durable peer's last step: after pam_faillock has written a failure to
 * its tally (dir=DIR, one file per user), make that write durable with one
 * fdatasync, as a failure-counting module that survives a crash must. It
 * then fails the stack as pam_faillock's authfail does. */
#include <fcntl.h>
#include <limits.h>
#include <security/pam_modules.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t *pamh, int flags,
                                                               int argc, const char **argv) {
  const char *user = NULL, *dir = NULL;
  char path[PATH_MAX];
  int fd, i;
  (void)flags;
  for (i = 0; i < argc; ++i)
    if (strncmp(argv[i], "dir=", 4) == 0) dir = argv[i] + 4;
  if (dir == NULL || pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL)
    return PAM_SERVICE_ERR;
  snprintf(path, sizeof path, "%s/%s", dir, user);
  fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PAM_SERVICE_ERR;
  i = fdatasync(fd);
  close(fd);
  return i == 0 ? PAM_AUTH_ERR : PAM_SERVICE_ERR;
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc,
                                                          const char **argv) {
  (void)pamh, (void)flags, (void)argc, (void)argv;
  return PAM_SUCCESS;
}
