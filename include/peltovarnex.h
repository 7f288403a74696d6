// SPDX-License-Identifier: MIT
/* libpeltovarnex: failed sign-in lockout and trusted devices for a Linux host.
 *
 * Conventions of this interface:
 *
 * - Context. Every operation but the token-text helpers, VarnexVersion,
 *   VarnexIsEnabled, VarnexSetEnabled and VarnexGetUid takes a VarnexContext
 *   obtained from VarnexInitialize and returned to VarnexFinalize. A context
 *   is opaque.
 *
 * - Threads. A context belongs to one thread at a time; different contexts
 *   may run in parallel threads (each has its own database connection).
 *   Calls without a context (VarnexVersion, VarnexTokenSize, VarnexIdSize,
 *   VarnexTokenToId with a null context, VarnexIsEnabled, VarnexSetEnabled,
 *   VarnexGetUid) are safe from any thread at any time. The library starts
 *   no threads. Do not carry a context across fork(): the child neither uses
 *   nor finalizes the context it inherited and opens a new one.
 *
 * - Processes. When VarnexUntrustedFailed locks an account whose owner has a
 *   mail address (since 6.4 also when VarnexTrustedFailed locks a token, and
 *   when VarnexCreateToken or VarnexTrust gives an account a new device), it
 *   forks to run sendmail: a short-lived child, which the
 *   library waits for itself, starts sendmail in a grandchild that init
 *   adopts. A program that reaps every child (a SIGCHLD handler calling
 *   wait) may see that child end; the library tolerates the lost status.
 *   sendmail inherits nothing the caller chose: it runs from / with umask
 *   022 and the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin alone.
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
 *   any failure: they cannot tell "no" from "could not tell". Tri-state
 *   calls (the lock states, VarnexGetTokenOwner) return 1 yes, 0 no and -1
 *   when they could not tell, so that a service may fail closed. Wrong
 *   arguments (null pointers, uid (uid_t)-1, a token length other than 86
 *   or an id length other than 43) fail at once and silently. Diagnostics
 *   go to syslog at LOG_ERR; the library never calls openlog. No exception
 *   leaves the library: running out of memory inside a call fails it with
 *   its failure value (-1, or 0 for a predicate), logged, and its open
 *   transaction is rolled back.
 *
 * - Failed writes. A call that writes and returns -1 because its commit
 *   failed may nonetheless have taken effect: SQLite writes the commit to
 *   its log before the sync that failed (disk full, I/O error), and the
 *   next connection replays whatever reached the disk; on PostgreSQL a
 *   connection lost during COMMIT leaves the outcome with the server. -1
 *   from such a write means "unknown whether it took effect", not "not
 *   done" (VarnexDestroyAllToken, say, may have replaced the signing key).
 *   Read the state again where it matters (the lock states, the listings,
 *   VarnexIsValidToken); every write may be repeated, with the effect of
 *   doing it once, except VarnexCreateToken (another token) and the two
 *   failed-attempt calls (another failure counted).
 *
 * - Callbacks. A callback runs on the caller's thread inside the call that
 *   invokes it, and may make any call on the same context except the one it
 *   is called from: a listing that starts itself again (or VarnexGetInfo
 *   from its own callback) fails with -1, logged, and the outer call goes on
 *   unharmed. Rows a callback changes may or may not show up later in the
 *   same page. A callback returns normally (no longjmp, no C++ exception).
 *
 * - Ownership. The caller owns every buffer it passes and the library keeps
 *   no pointer to it after the call. Records handed to callbacks
 *   (VarnexTokenInfo, VarnexEntry) and the texts they point to live only
 *   while the callback runs: copy what you keep. The 86-byte buffer that
 *   VarnexCreateTokenAlloc stores holds the token without a terminating NUL;
 *   it is the caller's and is released with free(). VarnexVersion's text is
 *   static.
 *
 * - Feature switch. The switch (VarnexIsEnabled, VarnexSetEnabled, the line
 *   varnex="yes" in the host's settings file) only decides whether
 *   VarnexInitialize opens the database at once. It gates nothing else:
 *   with the switch off every other call still records, locks and
 *   notifies. A sign-in service checks VarnexIsEnabled itself and leaves
 *   the library alone while it is off.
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

/* The version of this header; VarnexVersion() gives the library's. */
#define VARNEX_VERSION_MAJOR 6
#define VARNEX_VERSION_MINOR 4
#define VARNEX_VERSION_PATCH 0
#define VARNEX_VERSION_STRING "6.4.0"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarnexContext VarnexContext;

/* What is recorded about one device token. */
typedef struct VarnexTokenInfo {
  time_t ctime;   /* issued */
  time_t atime;   /* issued or last trusted */
  const char *id; /* token id, id_len (43) characters, no NUL */
  size_t id_len;
  const char *ip; /* client address at issue or last trust */
  size_t ip_len;
  const char *agent; /* client agent at issue or last trust */
  size_t agent_len;
  uid_t uid; /* since 6.3: the owner, as VarnexGetTokenOwner gives it */
} VarnexTokenInfo;

typedef void (*VarnexTokenInfoCallback)(void *data, const VarnexTokenInfo *info);

/* One trust row, locked token or locked account. */
typedef struct VarnexEntry {
  time_t time;     /* trust given, or lock set */
  const char *key; /* token id (43 characters) or uid in decimal */
  size_t key_len;
  const char *ip;
  size_t ip_len;
  const char *agent;
  size_t agent_len;
  uint32_t failures; /* since 6.3: in the listings of locked tokens and locked
                        accounts, the failures counted in the current window,
                        as the lock states give them; else 0 */
} VarnexEntry;

typedef void (*VarnexEntryCallback)(void *data, const VarnexEntry *entry);

/* The settings. VarnexConfigGetAll and VarnexConfigSetAll take arrays of
 * VARNEX_CONFIG_COUNT values indexed by keys 0..6; the keys since 6.4 are
 * read and stored one at a time with VarnexConfigGet and VarnexConfigSet. */
typedef enum VarnexConfigKey {
  VARNEX_CONFIG_ENABLE = 0,                /* 0..1, default 0 */
  VARNEX_CONFIG_UNTRUSTED_ATTEMPTS = 1,    /* 1..999, default 5 */
  VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN = 2, /* 1..999 minutes, default 1 */
  VARNEX_CONFIG_UNTRUSTED_LOCK_MIN = 3,    /* 1..999999 minutes, default 30 */
  VARNEX_CONFIG_TRUSTED_ATTEMPTS = 4,      /* 1..999, default 10 */
  VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN = 5,   /* 1..999 minutes, default 1 */
  VARNEX_CONFIG_TRUSTED_LOCK_MIN = 6,      /* 1..999999 minutes, default 30 */
  /* Since 6.4. */
  VARNEX_CONFIG_UNTRUSTED_LONG_ATTEMPTS = 7, /* 1..99999, default 50 */
  VARNEX_CONFIG_UNTRUSTED_LONG_MIN = 8,      /* 1..99999 minutes, default 1440 */
  VARNEX_CONFIG_UNTRUSTED_LOCK_MAX_MIN = 9,  /* 1..999999 minutes, default 1440 */
  VARNEX_CONFIG_UNTRUSTED_CONSECUTIVE = 10,  /* 0..99999 (0 off), default 100 */
  VARNEX_CONFIG_SOURCE_ATTEMPTS = 11,        /* 1..99999, default 20 */
  VARNEX_CONFIG_SOURCE_ATTEMPT_MIN = 12,     /* 1..99999 minutes, default 10 */
  VARNEX_CONFIG_SOURCE_LOCK_MIN = 13,        /* 1..999999 minutes, default 60 */
  VARNEX_CONFIG_SOURCE_V4_PREFIX = 14,       /* 8..32 bits, default 32 */
  VARNEX_CONFIG_SOURCE_V6_PREFIX = 15,       /* 16..128 bits, default 64 */
  VARNEX_CONFIG_NOTIFY_NEW_DEVICE = 16,      /* 0..1, default 1 */
  VARNEX_CONFIG_HISTORY_DAYS = 17            /* 1..3650 days, default 30 */
} VarnexConfigKey;

#define VARNEX_CONFIG_COUNT 7
/* Since 6.4: every key, 0..VARNEX_CONFIG_KEYS - 1. */
#define VARNEX_CONFIG_KEYS 18

/* ---- Lifecycle and feature switch ---- */

/* Creates a context into *out; opens the database at once when the feature
 * switch is on. *out is left alone on failure. */
VARNEX_EXPORT int VarnexInitialize(VarnexContext **out);
/* Closes the context's database and frees it; -1 if any release step failed. */
VARNEX_EXPORT int VarnexFinalize(VarnexContext *ctx);
/* 1 when the host's feature switch is on, 0 when it is off or cannot be
 * read. Needs no context. See "Feature switch" above for what it gates. */
VARNEX_EXPORT int VarnexIsEnabled(void);

/* ---- Settings ---- */

/* Reads one setting into *value; -1 (nothing stored) when it cannot be read,
 * also for the switch when the settings file cannot be locked. A context
 * keeps the switch it read and reads it again only when the settings file
 * was replaced or touched (its identity, size or times changed). */
VARNEX_EXPORT int VarnexConfigGet(VarnexContext *ctx, VarnexConfigKey key, uint32_t *value);
/* Validates and stores one setting; out-of-range values are refused. */
VARNEX_EXPORT int VarnexConfigSet(VarnexContext *ctx, VarnexConfigKey key, uint32_t value);
/* Fills values[0..6] with every setting; on -1 (any setting unreadable)
 * values is left as it was. */
VARNEX_EXPORT int VarnexConfigGetAll(VarnexContext *ctx, uint32_t *values);
/* Validates values[0..6], then stores them in key order (not atomically). */
VARNEX_EXPORT int VarnexConfigSetAll(VarnexContext *ctx, const uint32_t *values);

/* ---- Token texts ---- */

/* Writes the 43-character id of an 86-character token; ctx may be null. */
VARNEX_EXPORT int VarnexTokenToId(VarnexContext *ctx, const char *token, size_t token_len, char *id,
                                  size_t id_len);
/* 86: the length of a device token text. */
VARNEX_EXPORT size_t VarnexTokenSize(void);
/* 43: the length of a token id text. */
VARNEX_EXPORT size_t VarnexIdSize(void);

/* ---- Device tokens ---- */

/* Issues a token for uid into token[0..85]; uid trusts it at once, and is
 * notified of the new device unless notify-new-device is 0 (since 6.4; may
 * fork to run sendmail, see "Processes" above). */
VARNEX_EXPORT int VarnexCreateToken(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                                    const char *agent, int agent_len, char *token,
                                    size_t token_len);
/* As VarnexCreateToken, into a new buffer of 86 bytes (the token, no
 * terminating NUL) stored in *token, which the caller frees with free(). */
VARNEX_EXPORT int VarnexCreateTokenAlloc(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                                         const char *agent, int agent_len, char **token);
/* 1 when the token's tag matches the current signing key. */
VARNEX_EXPORT int VarnexIsValidToken(VarnexContext *ctx, const char *token, size_t token_len);
/* Calls cb once with what is recorded about the token; -1 if nothing is. */
VARNEX_EXPORT int VarnexGetInfo(VarnexContext *ctx, const char *token, size_t token_len, void *data,
                                VarnexTokenInfoCallback cb);
/* Forgets one token with its trust, failures and lock. */
VARNEX_EXPORT void VarnexDestroyToken(VarnexContext *ctx, const char *token, size_t token_len);
/* Replaces the signing key: every token issued so far stops validating. */
VARNEX_EXPORT int VarnexDestroyAllToken(VarnexContext *ctx);

/* ---- Trust ---- */

/* Records that uid trusts the genuine token (and makes uid its owner). A
 * token uid did not trust before is a new device: uid is notified as by
 * VarnexCreateToken (since 6.4). */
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

/* Records a failed sign-in made with the token; locks it at the threshold,
 * and notifies the token's owner when the lock begins, as
 * VarnexUntrustedFailed does for an account (since 6.4; the result does not
 * depend on the notice). -1 when the failure could not be recorded or the
 * lock not written. */
VARNEX_EXPORT int VarnexTrustedFailed(VarnexContext *ctx, const char *token, size_t token_len,
                                      const char *ip, int ip_len, const char *agent, int agent_len);
/* 1 while the token is locked; 0 also when that could not be read
 * (VarnexGetTokenLockState tells the two apart). A read: it waits for no
 * writer and leaves expired locks to the writers (failures, the sweep). */
VARNEX_EXPORT int VarnexIsTrustedLocked(VarnexContext *ctx, const char *token, size_t token_len);
/* Lifts the lock of the token named by its id; its counted failures stay
 * (see VarnexResetTokenFailures). */
VARNEX_EXPORT void VarnexTrustedUnlock(VarnexContext *ctx, const char *id, size_t id_len);

/* ---- Account lockout ---- */

/* Records a failed sign-in without a token; locks at the threshold, and
 * notifies when the lock begins (the account had no lock in force before;
 * a later failure renews the lock without notifying again). -1 when the
 * failure could not be recorded, the lock not written or the owner not
 * notified. The notification may fork to run sendmail (see
 * "Processes" above). */
VARNEX_EXPORT int VarnexUntrustedFailed(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                                        const char *agent, int agent_len);
/* 1 while the account is locked; 0 also when that could not be read
 * (VarnexGetAccountLockState tells the two apart). A read, as
 * VarnexIsTrustedLocked. */
VARNEX_EXPORT int VarnexIsUntrustedLocked(VarnexContext *ctx, uid_t uid);
/* Lifts the account's lock; its counted failures stay (see
 * VarnexResetAccountFailures). */
VARNEX_EXPORT void VarnexUntrustedUnlock(VarnexContext *ctx, uid_t uid);

/* ---- Listings ----
 * The Limited forms skip offset rows, deliver at most limit rows (negative:
 * no limit) and, when total is not null, store the size of the whole set.
 * A page cut short by a read failure returns -1 (rows already delivered
 * stay delivered). */

/* Every token, least recently used first. */
VARNEX_EXPORT int VarnexEnumTokens(VarnexContext *ctx, void *data, VarnexTokenInfoCallback cb);
VARNEX_EXPORT int VarnexEnumTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                          int64_t *total, void *data, VarnexTokenInfoCallback cb);
/* The tokens uid trusts, oldest trust first. */
VARNEX_EXPORT int VarnexEnumTrustedTokens(VarnexContext *ctx, uid_t uid, void *data,
                                          VarnexEntryCallback cb);
VARNEX_EXPORT int VarnexEnumTrustedTokensLimited(VarnexContext *ctx, uid_t uid, int64_t offset,
                                                 int64_t limit, int64_t *total, void *data,
                                                 VarnexEntryCallback cb);
/* Locked tokens, oldest lock first. */
VARNEX_EXPORT int VarnexEnumLockedTokens(VarnexContext *ctx, void *data, VarnexEntryCallback cb);
VARNEX_EXPORT int VarnexEnumLockedTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                                int64_t *total, void *data, VarnexEntryCallback cb);
/* Locked accounts, oldest lock first; key is the uid in decimal. */
VARNEX_EXPORT int VarnexEnumLockedAccounts(VarnexContext *ctx, void *data, VarnexEntryCallback cb);
VARNEX_EXPORT int VarnexEnumLockedAccountsLimited(VarnexContext *ctx, int64_t offset, int64_t limit,
                                                  int64_t *total, void *data,
                                                  VarnexEntryCallback cb);

/* ---- Housekeeping ---- */

/* Removes the tokens, account locks and streaks of accounts the host no
 * longer has, and the tokens no account has trusted or used for a day. The
 * host's user database is asked for each account by itself, on up to four
 * threads of the call's own (all signals blocked in them), ended before it
 * returns; an account whose look-up fails is kept. */
VARNEX_EXPORT int VarnexStripUsers(VarnexContext *ctx);
/* The uid of a user name, or (uid_t)-1. Needs no context. */
VARNEX_EXPORT uid_t VarnexGetUid(const char *name);

/* ---- Since 6.2 ---- */

/* The library's version text, e.g. "6.2.0" (static storage). */
VARNEX_EXPORT const char *VarnexVersion(void);

/* The lock state of an account or a device token. */
typedef struct VarnexLockState {
  int64_t since;       /* when the lock began; 0 when not locked */
  int64_t until;       /* when it ends (since + lock minutes x 60); 0 when not locked */
  uint32_t failures;   /* failures counted in the current window */
  uint32_t attempts;   /* the failures within one window that lock */
  uint32_t window_min; /* the window's minutes */
} VarnexLockState;

/* 1 locked, 0 not locked, -1 could not tell (bad arguments, database or
 * settings not readable). state may be null; on 1 and 0 it is filled.
 * A pure read: it neither writes nor cleans expired locks, and creates no
 * database when there is none (nothing is then locked). A lock holds while
 * now <= until; the failures are those of the last window_min minutes, the
 * bound inclusive, as the lock checks count them. */
VARNEX_EXPORT int VarnexGetAccountLockState(VarnexContext *ctx, uid_t uid, VarnexLockState *state);
/* As above for a device token, given as its token text (86 characters) or
 * its id (43); the tag of a token text is not checked. */
VARNEX_EXPORT int VarnexGetTokenLockState(VarnexContext *ctx, const char *token_or_id, size_t len,
                                          VarnexLockState *state);

/* Forgets the failures counted against the account / the token (token text
 * or id): for a successful sign-in and for an administrator's reset. Locks
 * are not lifted. 0 / -1. */
VARNEX_EXPORT int VarnexResetAccountFailures(VarnexContext *ctx, uid_t uid);
VARNEX_EXPORT int VarnexResetTokenFailures(VarnexContext *ctx, const char *token_or_id, size_t len);

/* The owner (the uid of the token's row: the account that issued it or
 * trusted it last) of the token named by its id: 1 found (*owner set),
 * 0 no such token, -1 error. */
VARNEX_EXPORT int VarnexGetTokenOwner(VarnexContext *ctx, const char *id, size_t id_len,
                                      uid_t *owner);
/* Destroys the token named by its id, with its trust, failures and lock.
 * 0 on success (also when no such token exists), -1 on failure. */
VARNEX_EXPORT int VarnexDestroyTokenById(VarnexContext *ctx, const char *id, size_t id_len);

/* Sets the feature switch (on: 1, off: 0; other values are refused)
 * without a context, like VarnexIsEnabled reads it; works when the
 * database cannot be opened. 0 / -1. */
VARNEX_EXPORT int VarnexSetEnabled(int on);

/* ---- The store ----
 * A host keeps its records in its own SQLite file, or, when
 * /etc/peltovarnex/store.conf says backend="postgresql", on a PostgreSQL
 * server that a fleet of hosts shares. */

/* One text handed to a callback; it lives only while the callback runs. */
typedef void (*VarnexTextCallback)(void *data, const char *text, size_t len);
/* Calls cb once with where this host's records are kept: "sqlite" and the
 * file, or "postgresql" and the server's connection settings from
 * store.conf (service, host, port, dbname, user; never a password). Needs no
 * context and connects to nothing. 0, or -1 when store.conf is refused
 * (logged). */
VARNEX_EXPORT int VarnexStoreName(void *data, VarnexTextCallback cb);
/* Opens the context's store when it is not open (connecting to the server
 * and checking its schema), then asks it one question. 0 when it answers,
 * -1 when not (logged). */
VARNEX_EXPORT int VarnexStoreCheck(VarnexContext *ctx);

/* ---- Since 6.3 ---- */

/* One failed sign-in attempt: against the account uid when token is null,
 * else against the device token (token_len 86); ip/agent as in
 * VarnexUntrustedFailed. */
typedef struct VarnexAttempt {
  uid_t uid;
  const char *token;
  size_t token_len;
  const char *ip;
  int ip_len;
  const char *agent;
  int agent_len;
} VarnexAttempt;

/* What one recorded failure left. */
typedef struct VarnexFailure {
  int result;     /* what VarnexUntrustedFailed / VarnexTrustedFailed would return: 0 or -1 */
  int lock_began; /* 1 when this failure began a lock (and its notification went out) */
  VarnexLockState state; /* the subject's lock state right after this failure */
} VarnexFailure;

/* Records n failures in order in one write transaction (one commit), each
 * with exactly the result, counts and lock the single calls made one by one
 * would give; out[i] describes attempts[i]. Returns 0 when the transaction
 * committed (each out[i].result says whether attempts[i] was recorded: a
 * malformed token is -1 there without failing the others), -1 when it did
 * not (nothing recorded; every out[i].result -1), also when no attempt is
 * well formed or an argument is null. n 0 is 0 and touches nothing.
 * Notifications go out after the commit. A lock begins when the subject had
 * no lock in force before the failure; only then is the owner notified (a
 * failure past the threshold renews the lock silently). VarnexUntrustedFailed
 * and VarnexTrustedFailed are this call with n 1. out[i].state is filled
 * when out[i].result is 0, else zero. */
VARNEX_EXPORT int VarnexRecordFailures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                                       VarnexFailure *out);

/* ---- Since 6.4 ----
 * Beyond the short window: a long window per account, locks that double
 * while a streak of them lasts, a cap on consecutive failures that holds
 * until an administrator unlocks, and failures counted by source (the
 * client's address, to its prefix) whatever name they were for. A trusted
 * device passes every one of them: its own lock is the token's. */

/* VarnexRecordFailures, with each attempt's ip also counted for its source:
 * an address that is not a literal IPv4 or IPv6 address (a host name, empty)
 * is not counted (logged once per process), nor one that allow.conf lists.
 * An attempt with uid (uid_t)-1 and no token is a name the host does not
 * know: it counts for its source alone (out[i].state then zero), and is
 * recorded with the same writes as a known one. A source lock is logged,
 * never mailed. */
VARNEX_EXPORT int VarnexRecordAttempts(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                                       VarnexFailure *out);
/* The lock state of the source that the address ip (a literal address, or
 * a CIDR) belongs to: 1 locked, 0 not (also for an address that is not
 * counted), -1 could not tell. As VarnexGetAccountLockState: a pure read.
 * A sign-in without a trusted device from a locked source is refused. */
VARNEX_EXPORT int VarnexGetSourceLockState(VarnexContext *ctx, const char *ip, int ip_len,
                                           VarnexLockState *state);
/* A sign-in's checks before its password, in one read (one snapshot, no
 * writer waited for): the lock state of the account uid, none for
 * (uid_t)-1 (a name the host does not know: *account zero), and of the
 * source that ip belongs to, none for a null ip or one that is not counted
 * (*source zero), each as VarnexGetAccountLockState and
 * VarnexGetSourceLockState give it. VARNEX_LOCKED_ACCOUNT and
 * VARNEX_LOCKED_SOURCE or'ed for those locked, 0 when neither is, -1 could
 * not tell. A pure read; account and source may be null. */
#define VARNEX_LOCKED_ACCOUNT 1
#define VARNEX_LOCKED_SOURCE 2
VARNEX_EXPORT int VarnexGetSignInLockState(VarnexContext *ctx, uid_t uid, const char *ip,
                                           int ip_len, VarnexLockState *account,
                                           VarnexLockState *source);
/* Locked sources, oldest lock first; key is the source as a CIDR. */
VARNEX_EXPORT int VarnexEnumLockedSources(VarnexContext *ctx, int64_t offset, int64_t limit,
                                          int64_t *total, void *data, VarnexEntryCallback cb);
/* Lifts the lock of the source ip belongs to, ends its streak and forgets
 * its failures. 0 / -1 (also for an address that names no source). */
VARNEX_EXPORT int VarnexUnlockSource(VarnexContext *ctx, const char *ip, int ip_len);

/* Where an account stands beyond its lock state. */
typedef struct VarnexAccountStreak {
  uint32_t locks;         /* locks begun in the current streak */
  uint32_t consecutive;   /* failures since the last success without a
                             trusted device, or the last unlock */
  uint32_t long_failures; /* failures in the long window */
  int capped;             /* 1 while locked until an administrator unlocks */
} VarnexAccountStreak;

/* The account's streak and counts into *out: 1 locked, 0 not, -1 could not
 * tell; a pure read, as VarnexGetAccountLockState. A lock of the cap has
 * state.until INT64_MAX. */
VARNEX_EXPORT int VarnexGetAccountStreak(VarnexContext *ctx, uid_t uid, VarnexLockState *state,
                                         VarnexAccountStreak *out);

/* ---- Sign-in history ---- */

/* How a sign-in went. */
enum VarnexOutcome {
  VARNEX_OUTCOME_FAILED = 0,  /* a wrong password or token, counted */
  VARNEX_OUTCOME_LOCKED = 1,  /* the failure that set a lock */
  VARNEX_OUTCOME_REFUSED = 2, /* refused while locked, not checked further */
  VARNEX_OUTCOME_ADMITTED = 3 /* signed in */
};

/* One sign-in. Texts need not be NUL-free; each is kept up to
 * VARNEX_HISTORY_TEXT_MAX bytes, and a null one is kept as empty. */
#define VARNEX_HISTORY_TEXT_MAX 255
typedef struct VarnexHistoryEntry {
  int64_t time;        /* seconds since the epoch; the store's now when recorded */
  uid_t uid;           /* (uid_t)-1 for a name the host does not know */
  const char *user;    /* the account's name, or the name as given */
  const char *rhost;   /* the source address (PAM_RHOST, the browser's) */
  const char *service; /* the PAM service */
  const char *ruser;   /* who asked: PAM_RUSER, or the caller of su or sudo */
  const char *tty;     /* PAM_TTY, or the browser's agent */
  const char *host;    /* the host that saw it; null when recorded: this host */
  int outcome;         /* VarnexOutcome */
} VarnexHistoryEntry;

/* Records one sign-in; 0 when recorded, -1 when not (bad arguments, store).
 * entry->time and entry->host are ignored: the store's clock and this host's
 * name are written. */
VARNEX_EXPORT int VarnexRecordHistory(VarnexContext *ctx, const VarnexHistoryEntry *entry);

/* Which entries VarnexEnumHistory gives: all when every field is at its
 * "any" value. */
typedef struct VarnexHistoryFilter {
  uid_t uid;         /* (uid_t)-1: any account */
  const char *user;  /* null: any; else the name as recorded (unknown names) */
  const char *rhost; /* null: any address; else exactly this one */
  int64_t since;     /* entries at or after this second; 0: from the first */
  int64_t limit;     /* at most this many; negative: no limit */
} VarnexHistoryFilter;

/* Called with each entry in turn; a nonzero return stops the listing. The
 * entry and its texts live until the callback returns. */
typedef int (*VarnexHistoryCallback)(void *data, const VarnexHistoryEntry *entry);

/* Streams the entries that filter selects, newest first (one second's in the
 * reverse of their recording), without holding them: memory does not grow
 * with the history. 0 when the listing ran to its end or the callback
 * stopped it, -1 on failure (some entries may have been given). No database
 * is no entries. */
VARNEX_EXPORT int VarnexEnumHistory(VarnexContext *ctx, const VarnexHistoryFilter *filter,
                                    void *data, VarnexHistoryCallback cb);

/* After VarnexStoreCheck: the shared store's schema version into *schema,
 * and the oldest and newest versions this library works with into *oldest
 * and *newest. 0, or -1 for a host's own file or a store not checked. */
VARNEX_EXPORT int VarnexStoreSchema(VarnexContext *ctx, int64_t *schema, int64_t *oldest,
                                    int64_t *newest);

#ifdef __cplusplus
}
#endif

#endif /* PELTOVARNEX_H */
