// SPDX-License-Identifier: MIT
// The notice an account's owner receives when the account is locked.
#pragma once

#include <sys/types.h>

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
// A notice the outbox handed on, and whether it reached the platform
// (device: one of a device's notices).
struct NoticeSent {
  uint32_t uid;
  bool sent;
  bool device = false;
};
// Sends the queued notices, the accounts' and then the devices', oldest first, each deleted in the
// write that hands its system notification on, committed right after it; a row taken again after a
// crash in that gap finds its key in the log and is not appended twice. The mail, which starts a
// program, follows the commit. At most a bounded number per call. Nothing is written when the
// outbox is empty.
std::vector<NoticeSent> notices_send(VarnexContext *ctx);

// ---- A device's notices, through an outbox of their own in the same way:
// a trusted device's token locked by failures, told to the token's owner
// (tag "VarnexTrustLock"), and a device newly trusted for an account, told
// to that account ("VarnexNewDevice").

enum class DeviceEvent { locked = 0, issued = 1, trusted = 2 };

// Whether the store has the devices' outbox: a file always; a server from
// the layout that made it (a host may work on the one before, and there
// queues and sends none of a device's notices).
bool device_outbox(VarnexContext *ctx);

// What a device's notice tells: for a lock, its settings and its own
// length; the device's id (its first 8 characters name it), and the
// attempt's or the trusting request's address and agent (null: unknown).
struct DeviceNotice {
  DeviceEvent event;
  uint32_t attempts, attempt_min, lock_min;
  std::string id8;
  const char *ip = nullptr;
  int ip_len = -1;
  const char *agent = nullptr;
  int agent_len = -1;
};

// Queues the notice of the lock of the token nonce (kNonceBytes) that began
// now under these settings, to the token's owner, inside the caller's write
// transaction; true when written (a token without a row has no one to tell).
bool device_lock_queue(VarnexContext *ctx, const unsigned char *nonce, uint32_t attempts,
                       uint32_t attempt_min, uint32_t lock_min, const char *ip, int ip_len,
                       const char *agent, int agent_len);
// Queues the notice that uid trusts the device nonce from now (event issued
// or trusted), inside the caller's write transaction, unless the setting
// notify-new-device is 0; true when written or not wanted.
bool device_new_queue(VarnexContext *ctx, DeviceEvent event, uid_t uid, const unsigned char *nonce,
                      const char *ip, int ip_len, const char *agent, int agent_len);
// Hands a device's notice to the platform as notify_untrusted_lock_at does
// (the same order, the key, the result). The variables: %USERNAME%,
// %HOSTNAME%, %VARNEX_TOKEN_ID8%, %VARNEX_DEVICE_EVENT% ("issued",
// "trusted"; "locked" for a lock), %VARNEX_TIME% (a lock's end, else when it
// happened, local_time_text), %VARNEX_RHOST%, %VARNEX_AGENT%,
// %VARNEX_SERVICE%, and for a lock %VARNEX_ATTEMPTS%, %VARNEX_ATTEMPT_MIN%,
// %VARNEX_LOCK_MIN%, %VARNEX_FAILED% and %VARNEX_WINDOW%.
bool notify_device_at(const DeviceNotice &notice, uint32_t uid, time_t at,
                      const std::function<void()> &between = {}, const char *key = nullptr);
