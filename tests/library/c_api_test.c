// SPDX-License-Identifier: MIT
#define _POSIX_C_SOURCE 200809L /* mkdtemp, setenv */
/* The public header compiles as plain C99, and the shared library works
 * through it against a temporary root with the real platform layer. */
#include "peltovarnex.h"

/* Built twice: against this header and against the 6.1 header. */
#if defined(VARNEX_TEST_HEADER_61) && defined(VARNEX_VERSION_MAJOR)
#error "the 6.1 build picked up the current header"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Drives the library's C interface from a switched-off start to clean-up, in one temporary root
// that later steps build on. Each CHECK that fails adds to this counter and the run goes on, so
// one run can report several failures; the exit status comes from the total. Steps share the
// context, the token and its id, so their order matters. Sections under VARNEX_VERSION_MAJOR drop
// out of the 6.1 build.
static int failures = 0;

// Evaluates the condition exactly once, so calls with side effects can stand inside it; the
// do/while makes it one statement.
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

// Does nothing, because the enumeration is checked through its total.
static void count_token(void *data, const VarnexTokenInfo *info) {
  (void)data;
  (void)info;
}

static void write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (f == NULL) {
    perror(path);
    exit(1);
  }
  fputs(text, f);
  fclose(f);
}

int main(void) {
  // Must be a writable array: mkdtemp replaces the X's in place.
  char root[] = "/tmp/varnex-c-XXXXXX";
  char path[512];
  struct stat st;
  VarnexContext *ctx = NULL;

  if (mkdtemp(root) == NULL) return 1;
  // Set before the first library call so that its files land under the temporary root.
  setenv("VARNEX_ROOT", root, 1);

  CHECK(VarnexTokenSize() == 86);
  CHECK(VarnexIdSize() == 43);
  CHECK(VarnexIsEnabled() == 0);

  /* Switch off: a context opens nothing. */
  CHECK(VarnexInitialize(&ctx) == 0);
  snprintf(path, sizeof path, "%s/var/lib/peltovarnex", root);
  CHECK(stat(path, &st) != 0);
  CHECK(VarnexFinalize(ctx) == 0);

  /* Switch on in the real settings file: the database appears. */
  snprintf(path, sizeof path, "%s/etc", root);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/etc/peltoinfo.conf", root);
  write_text(path, "varnex=\"yes\"\n");
  CHECK(VarnexIsEnabled() == 1);
  CHECK(VarnexInitialize(&ctx) == 0);
  snprintf(path, sizeof path, "%s/var/lib/peltovarnex", root);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must match
  // exactly.
  CHECK(stat(path, &st) == 0 && (st.st_mode & 07777) == 0700);
  snprintf(path, sizeof path, "%s/var/lib/peltovarnex/db.sqlite", root);
  CHECK(stat(path, &st) == 0 && (st.st_mode & 07777) == 0600);
  {
    // Exactly the sizes checked above, with no room for a terminating NUL, hence the explicit
    // lengths in every call.
    char token[86], id[43];
    char *owned = NULL;
    int64_t total = -1;
    uint32_t all[VARNEX_CONFIG_COUNT];
    CHECK(VarnexCreateToken(ctx, 1000, "192.0.2.1", -1, "c-test", -1, token, sizeof token) == 0);
    CHECK(VarnexIsValidToken(ctx, token, sizeof token) == 1);
    // Creating the token already made it trusted for 1000; no VarnexTrust call is needed.
    CHECK(VarnexIsTrusted(ctx, 1000, token, sizeof token) == 1);
    CHECK(VarnexTokenToId(NULL, token, sizeof token, id, sizeof id) == 0);
    CHECK(VarnexCreateTokenAlloc(ctx, 1001, "", 0, "", 0, &owned) == 0 && owned != NULL);
    free(owned);
    // Two tokens: one for 1000, one for 1001. Starting total at -1 shows up a call that never sets
    // it.
    CHECK(VarnexEnumTokensLimited(ctx, 0, 0, &total, NULL, count_token) == 0 && total == 2);
    CHECK(VarnexConfigGetAll(ctx, all) == 0 && all[VARNEX_CONFIG_ENABLE] == 1 &&
          all[VARNEX_CONFIG_UNTRUSTED_ATTEMPTS] == 5);
    CHECK(VarnexUntrust(ctx, 1000, id, sizeof id) == 0);
    CHECK(VarnexIsTrusted(ctx, 1000, token, sizeof token) == 0);
#ifdef VARNEX_VERSION_MAJOR
    {
      VarnexLockState state;
      uid_t owner = 0;
      CHECK(strcmp(VarnexVersion(), VARNEX_VERSION_STRING) == 0);
      // Withdrawing trust above left the token in place, still owned by 1000.
      CHECK(VarnexGetTokenOwner(ctx, id, sizeof id, &owner) == 1 && owner == 1000);
      CHECK(VarnexUntrustedFailed(ctx, 1000, "192.0.2.1", -1, "c-test", -1) == 0);
      CHECK(VarnexGetAccountLockState(ctx, 1000, &state) == 0 && state.failures == 1 &&
            state.attempts == 5 && state.since == 0);
      // Without this reset the batch below would find the account at 2 failures, not 1.
      CHECK(VarnexResetAccountFailures(ctx, 1000) == 0);
      CHECK(VarnexGetAccountLockState(ctx, 1000, &state) == 0 && state.failures == 0);
      CHECK(VarnexGetTokenLockState(ctx, token, sizeof token, NULL) == 0);
      {
        /* Two failures in one write: the account's, and one with the token. */
        VarnexAttempt attempts[2];
        VarnexFailure out[2];
        // Zeroing leaves attempts[0].token NULL, so that entry counts against the account (1 of
        // 5), while attempts[1] counts against the token (1 of 10).
        memset(attempts, 0, sizeof attempts);
        attempts[0].uid = 1000;
        attempts[1].token = token;
        attempts[1].token_len = sizeof token;
        attempts[0].ip = attempts[1].ip = "192.0.2.1";
        attempts[0].ip_len = attempts[1].ip_len = -1;
        attempts[0].agent = attempts[1].agent = "c-test";
        attempts[0].agent_len = attempts[1].agent_len = -1;
        CHECK(VarnexRecordFailures(ctx, attempts, 2, out) == 0);
        CHECK(out[0].result == 0 && out[0].lock_began == 0 && out[0].state.failures == 1 &&
              out[0].state.attempts == 5);
        CHECK(out[1].result == 0 && out[1].state.failures == 1 && out[1].state.attempts == 10);
      }
      CHECK(VarnexDestroyTokenById(ctx, id, sizeof id) == 0);
      CHECK(VarnexGetTokenOwner(ctx, id, sizeof id, &owner) == 0);
    }
#endif
    // Still has 1001's token to remove; in the 6.1 build the first token is also there until now.
    CHECK(VarnexDestroyAllToken(ctx) == 0);
    CHECK(VarnexIsValidToken(ctx, token, sizeof token) == 0);
  }
  CHECK(VarnexFinalize(ctx) == 0);
#ifdef VARNEX_VERSION_MAJOR
  // Rewrites the settings under the root, so it must come before the removal.
  CHECK(VarnexSetEnabled(0) == 0 && VarnexIsEnabled() == 0);
#endif

  snprintf(path, sizeof path, "rm -rf '%s'", root);
  if (system(path) != 0) failures++;
  if (failures == 0) printf("c_api_test: ok\n");
  return failures == 0 ? 0 : 1;
}
