// The notice an account's owner receives when the account is locked.
#pragma once

#include <cstdint>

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
bool notify_untrusted_lock(const LockNotice &notice, uint32_t uid);
// Records a source's lock for the administrator (syslog and the
// notification log, tag "VarnexSourceLock"); mails no one.
void notify_source_lock(const char *source, const LockNotice &notice);
