// SPDX-License-Identifier: MIT
/* The host platform's service calls that the library relies on: settings-file
 * lock and key/value access, error codes, string tables, user records, host
 * name, system notification and mail. The library reaches the platform only
 * through these declarations. libpeltovarnex.so links the real layer in this
 * folder (with hidden symbols); the unit tests link a fake instead.
 *
 * Paths given to these calls are the host's absolute paths; the real layer
 * places them under $VARNEX_ROOT when that is set (see root.h). */
#ifndef PELTOPLATFORM_H
#define PELTOPLATFORM_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings-file lock codes. */
#define PLIBC_LOCK_SHARED 0x805
#define PLIBC_LOCK_EXCLUSIVE 0x806
#define PLIBC_LOCK_RELEASE 0x800

/* Error codes the layer sets itself (the library sets its own too). */
#define PLIBC_ERR_NOMEM 0x200
#define PLIBC_ERR_LOCK_TIMEOUT 0x0501
#define PLIBC_ERR_LOCK_IO 0x0502
#define PLIBC_ERR_FILE_IO 0x0503      /* a key/value file cannot be read or replaced */
#define PLIBC_ERR_INVALID 0x0504      /* a bad argument, e.g. a line break in a value */
#define PLIBC_ERR_SEND 0x0505         /* a notification or mail cannot be handed on */
#define PLIBC_ERR_USER_SERVICE 0x0506 /* the user database could not be asked */

/* Takes the lock beside the settings file (0x805 shared, 0x806 exclusive),
 * waiting at most timeout_s seconds. Negative when not taken. */
int PLIBCFileLock(int code, int timeout_s);
/* Releases the lock taken by this thread's last PLIBCFileLock (code 0x800). */
int PLIBCFileUnlock(int code);
/* Nonzero when the key="value" file at path holds key with exactly value. */
int PLIBCFileCheckKeyValue(const char *path, const char *key, const char *value, int flags);
/* Sets key to value, keeping every other line; replaces the file atomically.
 * 0 or more on success. */
int PLIBCFileSetKeyValue(const char *path, const char *key, const char *value, int flags);
/* Removes key's line; 0 or more on success (also when it was absent). */
int PLIBCFileRemoveKey(const char *path, const char *key);

/* The calling thread's last platform error code. */
int PLIBCErrGet(void);
/* Sets the calling thread's platform error code. */
int PLIBCErrSetEx(int code, const char *unit, int line);

/* A string table that keeps its own copies of keys and values. */
typedef struct PLIBCSzHash PLIBCSzHash;
PLIBCSzHash *PLIBCSzHashAlloc(int buckets);
int PLIBCSzHashSetValue(PLIBCSzHash **table, const char *key, const char *value);
/* The value stored for key, or null; owned by the table. */
const char *PLIBCSzHashGetValue(PLIBCSzHash *const *table, const char *key);
void PLIBCSzHashFree(PLIBCSzHash *table);

/* A user record: seven pointer-sized fields, the first the user name and
 * the seventh the mail address (null when the user has none). */
typedef struct PELTOUser {
  char *name;
  char *gecos;
  char *home;
  char *shell;
  uintptr_t uid;
  uintptr_t gid;
  char *mail;
} PELTOUser;

/* 0 with *user set when the account exists; PELTO_USER_NOT_FOUND when the
 * host has no such account; negative when the user service itself failed
 * (the account may exist). */
#define PELTO_USER_NOT_FOUND 1
int PELTOUserGetByUID(uid_t uid, PELTOUser **user);
void PELTOUserFree(PELTOUser *user);

/* Writes the NUL-terminated host name into a 64-byte buffer; negative on
 * failure, leaving the buffer as it was. */
int PELTOLnxGetHostname(char *buf);

/* Renders the tag's notification with the table's variables and delivers it. */
int PELTOSysNotifySendNotifiction(const char *tag, PLIBCSzHash **table);
/* Renders the tag's mail for the recipient and hands it to sendmail without
 * waiting for it. */
int PELTOMailSendMessageWithoutBlock(const char *tag, PLIBCSzHash **table, const char *to,
                                     int flags);

/* One event of the sign-in guard, handed to the host's logs: to journald as
 * fields under the kind's MESSAGE_ID when journald runs, else as the line
 * the host has always had (message; an event that never had a line leaves
 * none). A lock and a refusal also reach the audit log where there is one.
 * Any field may be null (uid: (uid_t)-1, until: 0), and each is cut at its
 * first line break. */
enum PELTOEventKind {
  PELTO_EVENT_FAILURE,
  PELTO_EVENT_LOCK_BEGUN,
  PELTO_EVENT_LOCK_RENEWED,
  PELTO_EVENT_LOCK_ESCALATED,
  PELTO_EVENT_LOCK_EXPIRED,
  PELTO_EVENT_SOURCE_LOCKED,
  PELTO_EVENT_UNLOCK,
  PELTO_EVENT_TOKEN_ISSUED,
  PELTO_EVENT_TRUSTED,
  PELTO_EVENT_UNTRUSTED,
  PELTO_EVENT_DESTROYED,
  PELTO_EVENT_REVOKE_ALL,
  PELTO_EVENT_REFUSED,
  PELTO_EVENT_KIND_COUNT
};
typedef struct PELTOEvent {
  int kind; /* PELTOEventKind */
  uid_t uid;
  const char *user;      /* the account's name */
  const char *rhost;     /* the attempt's source address */
  const char *service;   /* the PAM service */
  const char *token_id8; /* the device token's id, its first 8 characters */
  int64_t until;         /* a lock's end, seconds since the epoch */
  const char *actor;     /* who did it: an administrator, a su or sudo caller */
  const char *message;   /* the syslog line, or null */
  int priority;          /* the syslog priority of message (facility included) */
} PELTOEvent;
/* 0 when handed on; negative (error set) when neither journald nor syslog
 * took it. The audit record's fate does not count. */
int PELTOEventSend(const PELTOEvent *event);
/* 1 when an event of kind without a message would reach journald or the
 * audit log now, so that its fields are worth gathering; 0 otherwise. */
int PELTOEventTaken(int kind);
/* The kind's name (VARNEX_EVENT) and its MESSAGE_ID, 32 hex digits; null for
 * a kind out of range. */
const char *PELTOEventName(int kind);
const char *PELTOEventMessageId(int kind);

#ifdef __cplusplus
}
#endif

#endif /* PELTOPLATFORM_H */
