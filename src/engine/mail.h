// SPDX-License-Identifier: MIT
// The notice an account's owner receives when the account is locked.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct VarnexContext;

// Where the attempt that set a lock came from, as far as the caller knows:
// an address of ip_len bytes (negative: to its NUL) and the PAM service, each
// null when unknown.
struct LockSource {
  const char *ip = nullptr;
  int ip_len = -1;
  const char *service = nullptr;
};

// "1 minute", "5 minutes": the count with its noun in the right number.
std::string counted(uint64_t n, const char *one, const char *many);
// The instant in local time with its zone, "2026-12-22 12:30:00 CET"; empty
// when it has no such text (past year 9999).
std::string local_time_text(int64_t when);

// What the owner is told of a lock that began.
struct LockNotice {
  uint32_t attempts, attempt_min;
  uint32_t lock_min;  // the lock's own length
  bool escalated;     // longer than the plain lock: a streak's second or later
  bool capped;        // holds until an administrator unlocks
};

// Hands the system notification, and a mail when the account has an
// address, for tag "VarnexUntrustLock" to the platform. True when sent,
// false when nothing was (unknown uid, or no memory: platform error 0x200).
// The variables: %USERNAME%, %VARNEX_ATTEMPTS%, %VARNEX_ATTEMPT_MIN%,
// %VARNEX_TIME% (the lock's end, local_time_text), %VARNEX_LOCK_MIN%,
// %VARNEX_ESCALATED%, %HOSTNAME%, then the phrases %VARNEX_FAILED% ("5
// failed sign-ins"), %VARNEX_WINDOW% ("1 minute"), and the source:
// %VARNEX_RHOST% and %VARNEX_SERVICE%.
bool notify_untrusted_lock(const LockNotice &notice, uint32_t uid, const LockSource &source = {});
// The same for a lock that began at locked_at (its end time in the notice);
// between runs after the system notification and before the mail, when
// both are sent. A notice key goes into the notification's record, and a
// record with that key already in the log's tail is not appended again.
bool notify_untrusted_lock_at(const LockNotice &notice, uint32_t uid, time_t locked_at,
                              const LockSource &source, const std::function<void()> &between = {},
                              const char *key = nullptr);
// Records a source's lock for the administrator (syslog and the
// notification log, tag "VarnexSourceLock"); mails no one.
void notify_source_lock(const char *source, const LockNotice &notice);

// ---- The outbox: a lock's notice is a row written in the lock's own
// transaction, so that a process killed after the commit leaves it for the
// next one to send; it is sent after the commit and deleted as it is sent.

// Queues the notice of uid's lock, which began now under these settings from
// the address of ip_len bytes at ip (negative: to its NUL; null: unknown)
// and lasts lock_min (its own length), inside the caller's write
// transaction; true when the row was written. Whether it escalated or is
// capped is read from the account's streak as it is sent.
bool notice_queue(VarnexContext *ctx, uint32_t attempts, uint32_t attempt_min, uint32_t lock_min,
                  uint32_t uid, const char *ip = nullptr, int ip_len = -1);
// A notice the outbox handed on, and whether it reached the platform.
struct NoticeSent {
  uint32_t uid;
  bool sent;
};
// Sends the queued notices, oldest first, each deleted in the write that
// hands its system notification on, committed right after it; a row taken
// again after a crash in that gap finds its key in the log and is not
// appended twice. The mail, which starts a program, follows the commit. At most a bounded number
// per call. Nothing is written when the outbox is empty.
std::vector<NoticeSent> notices_send(VarnexContext *ctx);
