// SPDX-License-Identifier: MIT
/* Preloaded before nss_wrapper: the look-up of the account named by
 * VARNEX_TEST_GETPW_EAGAIN fails with EAGAIN, as one does while a directory
 * service is busy or timed out; every other name goes on to the next
 * definition (nss_wrapper's, or libc's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

typedef int (*getpwnam_r_fn)(const char *, struct passwd *, char *, size_t, struct passwd **);
typedef struct passwd *(*getpwnam_fn)(const char *);

static int failing(const char *name) {
  const char *chosen = getenv("VARNEX_TEST_GETPW_EAGAIN");
  return chosen != NULL && name != NULL && strcmp(chosen, name) == 0;
}

int getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t len, struct passwd **result) {
  if (failing(name)) {
    *result = NULL;
    return EAGAIN;
  }
  getpwnam_r_fn next = (getpwnam_r_fn)dlsym(RTLD_NEXT, "getpwnam_r");
  if (next == NULL) return ENOSYS;
  return next(name, pw, buf, len, result);
}

struct passwd *getpwnam(const char *name) {
  if (failing(name)) {
    errno = EAGAIN;
    return NULL;
  }
  getpwnam_fn next = (getpwnam_fn)dlsym(RTLD_NEXT, "getpwnam");
  if (next == NULL) {
    errno = ENOSYS;
    return NULL;
  }
  return next(name);
}
