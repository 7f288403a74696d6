// SPDX-License-Identifier: MIT
/* Preloaded into varnexctl by its end-to-end tests: every syslog line is
 * appended to the file VARNEX_TEST_SYSLOG names, as "PRIORITY<TAB>TEXT", in
 * place of the host's log. openlog's facility is kept for lines without one,
 * and LOG_PERROR copies the lines to standard error as syslog does. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

static int default_facility = LOG_USER;
static int copy_to_stderr = 0;

static void put(int priority, const char *fmt, va_list ap) {
  const char *path = getenv("VARNEX_TEST_SYSLOG");
  if (path == NULL) return;
  FILE *f = fopen(path, "a");
  if (f == NULL) return;
  if ((priority & LOG_FACMASK) == 0) priority |= default_facility;
  if (copy_to_stderr) {
    va_list copy;
    va_copy(copy, ap);
    vfprintf(stderr, fmt, copy);
    fputc('\n', stderr);
    va_end(copy);
  }
  fprintf(f, "%d\t", priority);
  vfprintf(f, fmt, ap);
  fputc('\n', f);
  fclose(f);
}

void openlog(const char *ident, int option, int facility) {
  (void)ident;
  copy_to_stderr = (option & LOG_PERROR) != 0;
  if (facility != 0) default_facility = facility;
}

void closelog(void) {}

void vsyslog(int priority, const char *fmt, va_list ap) { put(priority, fmt, ap); }

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap) {
  (void)flag;
  put(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  put(priority, fmt, ap);
  va_end(ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...) {
  va_list ap;
  (void)flag;
  va_start(ap, fmt);
  put(priority, fmt, ap);
  va_end(ap);
}
