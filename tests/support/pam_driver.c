// SPDX-License-Identifier: MIT
/* Signs a user in through PAM the way a service carrying a device token
 * does: the client's token goes into the PAM environment before
 * pam_authenticate and the issued one is read back after it.
 *
 *   pam_driver [-s] [-n COUNT] [-r RHOST] [-t TTY] [-e NAME=VALUE]... [-g NAME]... SERVICE USER
 *
 * The password is the first line of standard input. -s passes PAM_SILENT;
 * -n runs COUNT attempts on one handle. Prints each module message
 * ("error: TEXT", "info: TEXT"), "result: NAME" after each attempt, then
 * "NAME=VALUE" or "NAME unset" for each -g. Exits 0 when the last attempt
 * succeeded, 1 when it did not, 2 on a usage or setup error. */
#define _POSIX_C_SOURCE 200809L
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_NAMES 8

static char password[256];

static int converse(int n, const struct pam_message **msg, struct pam_response **resp, void *data) {
  struct pam_response *r = calloc((size_t)n, sizeof *r);
  int i;
  (void)data;
  if (r == NULL) return PAM_BUF_ERR;
  for (i = 0; i < n; ++i) {
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        r[i].resp = strdup(password);
        if (r[i].resp == NULL) {
          while (i-- > 0) free(r[i].resp);
          free(r);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_ERROR_MSG:
        printf("error: %s\n", msg[i]->msg);
        break;
      case PAM_TEXT_INFO:
        printf("info: %s\n", msg[i]->msg);
        break;
      default:
        break;
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

static const char *result_name(int rc) {
  static const struct {
    int rc;
    const char *name;
  } names[] = {{PAM_SUCCESS, "success"},
               {PAM_AUTH_ERR, "auth_err"},
               {PAM_PERM_DENIED, "perm_denied"},
               {PAM_USER_UNKNOWN, "user_unknown"},
               {PAM_IGNORE, "ignore"},
               {PAM_SERVICE_ERR, "service_err"},
               {PAM_SYSTEM_ERR, "system_err"},
               {PAM_BUF_ERR, "buf_err"},
               {PAM_AUTHINFO_UNAVAIL, "authinfo_unavail"}};
  size_t i;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (names[i].rc == rc) return names[i].name;
  return "other";
}

int main(int argc, char **argv) {
  const char *puts_[MAX_NAMES], *gets_[MAX_NAMES], *rhost = NULL, *tty = NULL;
  int nputs = 0, ngets = 0, flags = 0, count = 1, opt, rc = PAM_SYSTEM_ERR, i;
  struct pam_conv conv = {converse, NULL};
  pam_handle_t *pamh = NULL;

  while ((opt = getopt(argc, argv, "sn:r:t:e:g:")) != -1) {
    switch (opt) {
      case 's':
        flags |= PAM_SILENT;
        break;
      case 'n':
        count = atoi(optarg);
        break;
      case 'r':
        rhost = optarg;
        break;
      case 't':
        tty = optarg;
        break;
      case 'e':
        if (nputs < MAX_NAMES) puts_[nputs++] = optarg;
        break;
      case 'g':
        if (ngets < MAX_NAMES) gets_[ngets++] = optarg;
        break;
      default:
        return 2;
    }
  }
  if (argc - optind != 2 || count < 1) {
    fprintf(stderr,
            "usage: pam_driver [-s] [-n COUNT] [-r RHOST] [-t TTY] [-e NAME=VALUE]... "
            "[-g NAME]... SERVICE USER\n");
    return 2;
  }
  if (fgets(password, sizeof password, stdin) != NULL) password[strcspn(password, "\n")] = '\0';

  if (pam_start(argv[optind], argv[optind + 1], &conv, &pamh) != PAM_SUCCESS) return 2;
  if ((rhost != NULL && pam_set_item(pamh, PAM_RHOST, rhost) != PAM_SUCCESS) ||
      (tty != NULL && pam_set_item(pamh, PAM_TTY, tty) != PAM_SUCCESS))
    return 2;
  for (i = 0; i < nputs; ++i)
    if (pam_putenv(pamh, puts_[i]) != PAM_SUCCESS) return 2;
  for (i = 0; i < count; ++i) {
    rc = pam_authenticate(pamh, flags);
    printf("result: %s\n", result_name(rc));
  }
  for (i = 0; i < ngets; ++i) {
    const char *v = pam_getenv(pamh, gets_[i]);
    if (v != NULL)
      printf("%s=%s\n", gets_[i], v);
    else
      printf("%s unset\n", gets_[i]);
  }
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS ? 0 : 1;
}
