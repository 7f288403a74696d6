/* libpeltovarnex: failed sign-in lockout and trusted devices for a Linux host.
 *
 * Conventions of this interface:
 *
 * - Context. Every operation but the token-text helpers, VarnexIsEnabled and
 *   VarnexGetUid takes a VarnexContext obtained from VarnexInitialize and
 *   returned to VarnexFinalize. A context is opaque. It belongs to one thread
 *   at a time; different contexts may run in parallel threads. Do not carry a
 *   context across fork(): open a new one in the child.
 *
 * - Counted texts. Device tokens (86 characters), token ids (43 characters),
 *   client addresses and client agents are passed as a pointer and a length
 *   and are never NUL-terminated by the library. Token and id buffers the
 *   library writes receive exactly VarnexTokenSize() or VarnexIdSize()
 *   characters and no NUL. A negative address or agent length means "up to
 *   the terminating NUL".
 *
 * - Results. Actions return 0 on success and -1 on failure. Predicates
 *   (VarnexIsEnabled, VarnexIsValidToken, VarnexIsTrusted,
 *   VarnexIsTrustedLocked, VarnexIsUntrustedLocked) return 1 or 0, and 0 on
 *   any failure. Wrong arguments (null pointers, uid (uid_t)-1, a token length
 *   other than 86 or an id length other than 43) fail at once and silently.
 *   Diagnostics go to syslog at LOG_ERR; the library never calls openlog.
 *
 * - Ownership. Records handed to callbacks (VarnexTokenInfo, VarnexEntry) and
 *   the texts they point to live only while the callback runs: copy what you
 *   keep. The buffer that VarnexCreateTokenAlloc stores is the caller's and is
 *   released with free().
 *
 * - uids are the host's uid_t; they are shown in decimal as unsigned values.
 *   Times are seconds since the Unix epoch.
 */
#ifndef PELTOVARNEX_H
#define PELTOVARNEX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#if defined(__GNUC__)
#define VARNEX_EXPORT __attribute__((visibility("default")))
#else
#define VARNEX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarnexContext VarnexContext;

/* What is recorded about one device token. */
typedef struct VarnexTokenInfo {
  time_t ctime;      /* issued */
  time_t atime;      /* issued or last trusted */
  const char *id;    /* token id, id_len (43) characters, no NUL */
  size_t id_len;
  const char *ip;    /* client address at issue or last trust */
  size_t ip_len;
  const char *agent; /* client agent at issue or last trust */
  size_t agent_len;
} VarnexTokenInfo;

typedef void (*VarnexTokenInfoCallback)(void *data, const VarnexTokenInfo *info);

/* One trust row, locked token or locked account. */
typedef struct VarnexEntry {
  time_t time;       /* trust given, or lock set */
  const char *key;   /* token id (43 characters) or uid in decimal */
  size_t key_len;
  const char *ip;
  size_t ip_len;
  const char *agent;
  size_t agent_len;
} VarnexEntry;

typedef void (*VarnexEntryCallback)(void *data, const VarnexEntry *entry);

/* The seven settings; VarnexConfigGetAll and VarnexConfigSetAll take arrays
 * of VARNEX_CONFIG_COUNT values indexed by these keys. */
typedef enum VarnexConfigKey {
  VARNEX_CONFIG_ENABLE = 0,                /* 0..1, default 0 */
  VARNEX_CONFIG_UNTRUSTED_ATTEMPTS = 1,    /* 1..999, default 5 */
  VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN = 2, /* 1..999 minutes, default 1 */
  VARNEX_CONFIG_UNTRUSTED_LOCK_MIN = 3,    /* 1..999999 minutes, default 30 */
  VARNEX_CONFIG_TRUSTED_ATTEMPTS = 4,      /* 1..999, default 10 */
  VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN = 5,   /* 1..999 minutes, default 1 */
  VARNEX_CONFIG_TRUSTED_LOCK_MIN = 6       /* 1..999999 minutes, default 30 */
} VarnexConfigKey;

#define VARNEX_CONFIG_COUNT 7

/* ---- Lifecycle and feature switch ---- */

/* Creates a context into *out; opens the database at once when the feature
 * switch is on. *out is left alone on failure. */
VARNEX_EXPORT int VarnexInitialize(VarnexContext **out);
/* Closes the context's database and frees it; -1 if any release step failed. */
VARNEX_EXPORT int VarnexFinalize(VarnexContext *ctx);
/* 1 when the host's feature switch is on. Needs no context. */
VARNEX_EXPORT int VarnexIsEnabled(void);

/* ---- Settings ---- */

/* Reads one setting into *value. */
VARNEX_EXPORT int VarnexConfigGet(VarnexContext *ctx, VarnexConfigKey key, uint32_t *value);
/* Validates and stores one setting; out-of-range values are refused. */
VARNEX_EXPORT int VarnexConfigSet(VarnexContext *ctx, VarnexConfigKey key, uint32_t value);
/* Fills values[0..6] with every setting. */
VARNEX_EXPORT int VarnexConfigGetAll(VarnexContext *ctx, uint32_t *values);
/* Validates values[0..6], then stores them in key order (not atomically). */
VARNEX_EXPORT int VarnexConfigSetAll(VarnexContext *ctx, const uint32_t *values);

/* ---- Token texts ---- */

/* Writes the 43-character id of an 86-character token; ctx may be null. */
VARNEX_EXPORT int VarnexTokenToId(VarnexContext *ctx, const char *token, size_t token_len,
                                  char *id, size_t id_len);
/* 86: the length of a device token text. */
VARNEX_EXPORT size_t VarnexTokenSize(void);
/* 43: the length of a token id text. */
VARNEX_EXPORT size_t VarnexIdSize(void);

/* ---- Device tokens ---- */

/* Issues a token for uid into token[0..85]; uid trusts it at once. */
VARNEX_EXPORT int VarnexCreateToken(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                                    const char *agent, int agent_len, char *token,
                                    size_t token_len);
/* As VarnexCreateToken, into a new 86-byte buffer the caller frees. */
VARNEX_EXPORT int VarnexCreateTokenAlloc(VarnexContext *ctx, uid_t uid, const char *ip,
                                         int ip_len, const char *agent, int agent_len,
                                         char **token);
/* 1 when the token's tag matches the current signing key. */
VARNEX_EXPORT int VarnexIsValidToken(VarnexContext *ctx, const char *token, size_t token_len);
/* Calls cb once with what is recorded about the token; -1 if nothing is. */
VARNEX_EXPORT int VarnexGetInfo(VarnexContext *ctx, const char *token, size_t token_len,
                                void *data, VarnexTokenInfoCallback cb);
/* Forgets one token with its trust, failures and lock. */
VARNEX_EXPORT void VarnexDestroyToken(VarnexContext *ctx, const char *token, size_t token_len);
/* Replaces the signing key: every token issued so far stops validating. */
VARNEX_EXPORT int VarnexDestroyAllToken(VarnexContext *ctx);

/* ---- Trust ---- */

/* Records that uid trusts the genuine token (and makes uid its owner). */
VARNEX_EXPORT int VarnexTrust(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len,
                              const char *ip, int ip_len, const char *agent, int agent_len);
/* Withdraws uid's trust in the token named by its 43-character id. */
VARNEX_EXPORT int VarnexUntrust(VarnexContext *ctx, uid_t uid, const char *id, size_t id_len);
/* Withdraws uid's trust in every token. */
VARNEX_EXPORT int VarnexUntrustAll(VarnexContext *ctx, uid_t uid);
/* 1 when the token is genuine and uid trusts it. */
VARNEX_EXPORT int VarnexIsTrusted(VarnexContext *ctx, uid_t uid, const char *token,
                                  size_t token_len);

/* ---- Device-token lockout ---- */

/* Records a failed sign-in made with the token; locks it at the threshold. */
VARNEX_EXPORT int VarnexTrustedFailed(VarnexContext *ctx, const char *token, size_t token_len,
                                      const char *ip, int ip_len, const char *agent,
                                      int agent_len);
/* 1 while the token is locked. */
VARNEX_EXPORT int VarnexIsTrustedLocked(VarnexContext *ctx, const char *token, size_t token_len);
/* Lifts the lock of the token named by its id. */
VARNEX_EXPORT void VarnexTrustedUnlock(VarnexContext *ctx, const char *id, size_t id_len);

/* ---- Account lockout ---- */

/* Records a failed sign-in without a token; locks and notifies at the
 * threshold (-1 when the owner could not be notified). */
VARNEX_EXPORT int VarnexUntrustedFailed(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                                        const char *agent, int agent_len);
/* 1 while the account is locked. */
VARNEX_EXPORT int VarnexIsUntrustedLocked(VarnexContext *ctx, uid_t uid);
/* Lifts the account's lock. */
VARNEX_EXPORT void VarnexUntrustedUnlock(VarnexContext *ctx, uid_t uid);

/* ---- Listings ----
 * The Limited forms skip offset rows, deliver at most limit rows (negative:
 * no limit) and, when total is not null, store the size of the whole set. */

/* Every token, least recently used first. */
VARNEX_EXPORT int VarnexEnumTokens(VarnexContext *ctx, void *data, VarnexTokenInfoCallback cb);
VARNEX_EXPORT int VarnexEnumTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                          int64_t *total, void *data,
                                          VarnexTokenInfoCallback cb);
/* The tokens uid trusts, oldest trust first. */
VARNEX_EXPORT int VarnexEnumTrustedTokens(VarnexContext *ctx, uid_t uid, void *data,
                                          VarnexEntryCallback cb);
VARNEX_EXPORT int VarnexEnumTrustedTokensLimited(VarnexContext *ctx, uid_t uid, int64_t offset,
                                                 int64_t limit, int64_t *total, void *data,
                                                 VarnexEntryCallback cb);
/* Locked tokens, oldest lock first. */
VARNEX_EXPORT int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb);
VARNEX_EXPORT int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset,
                                                int64_t limit, int64_t *total, void *data,
                                                VarnexEntryCallback cb);
/* Locked accounts, oldest lock first; key is the uid in decimal. */
VARNEX_EXPORT int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data,
                                           VarnexEntryCallback cb);
VARNEX_EXPORT int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset,
                                                  int64_t limit, int64_t *total, void *data,
                                                  VarnexEntryCallback cb);

/* ---- Housekeeping ---- */

/* Removes the tokens and account locks of accounts the host no longer has. */
VARNEX_EXPORT int VarnexStripUsers(VarnexContext *ctx);
/* The uid of a user name, or (uid_t)-1. Needs no context. */
VARNEX_EXPORT uid_t VarnexGetUid(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* PELTOVARNEX_H */
