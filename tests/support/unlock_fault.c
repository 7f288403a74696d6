// SPDX-License-Identifier: MIT
/* Preloaded into a process whose SQLite store is under test: once the file
 * named by VARNEX_TEST_UNLOCK_FAULT exists, the next release of a lock on a
 * WAL index (a "-shm" file) that starts in the byte range the file names
 * ("FIRST LAST") fails with EIO, once; the file is removed when it fires,
 * so the test knows it did. Every other call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*fcntl_fn)(int, int, ...);

static int is_wal_index(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 4) return 0;
  target[n] = '\0';
  return strcmp(target + n - 4, "-shm") == 0;
}

/* Whether this call is the one to fail: only one caller wins the unlink. */
static int fails(int fd, int cmd, void *arg) {
  if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW) return 0;
  const struct flock *lock = arg;
  if (lock == NULL || lock->l_type != F_UNLCK) return 0;
  const char *trigger = getenv("VARNEX_TEST_UNLOCK_FAULT");
  if (trigger == NULL || access(trigger, F_OK) != 0 || !is_wal_index(fd)) return 0;
  FILE *f = fopen(trigger, "r");
  long first = 0, last = 0;
  const int got = f != NULL ? fscanf(f, "%ld %ld", &first, &last) : 0;
  if (f != NULL) fclose(f);
  if (got != 2 || lock->l_start < first || lock->l_start > last) return 0;
  return unlink(trigger) == 0;
}

static int forward(const char *name, int fd, int cmd, void *arg) {
  fcntl_fn next = (fcntl_fn)dlsym(RTLD_NEXT, name);
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (fails(fd, cmd, arg)) {
    errno = EIO;
    return -1;
  }
  return forward("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (fails(fd, cmd, arg)) {
    errno = EIO;
    return -1;
  }
  return forward("fcntl64", fd, cmd, arg);
}
