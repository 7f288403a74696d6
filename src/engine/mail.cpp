// The lock notification: template variables for tag "VarnexUntrustLock",
// handed to the platform's notification and mail services.
#include "mail.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "helper.h"
#include "peltoplatform.h"

namespace {
constexpr char kLogUnit[] = "mail";  // the unit named with platform errors
constexpr char kTag[] = "VarnexUntrustLock";
constexpr int kErrNoMemory = 0x200;
constexpr int kErrHostname = 0x8100;
}  // namespace

namespace {
// The length, its end and whether it escalated, as the templates name them.
void set_lock_values(PLIBCSzHash **table, const LockNotice &notice) {
  char text[64];
  if (notice.capped)
    std::snprintf(text, sizeof text, "until an administrator unlocks it");
  else
    std::snprintf(text, sizeof text, "%u", notice.lock_min);
  PLIBCSzHashSetValue(table, "%VARNEX_LOCK_MIN%", text);
  PLIBCSzHashSetValue(table, "%VARNEX_ESCALATED%",
                      notice.capped      ? "capped"
                      : notice.escalated ? "yes"
                                         : "no");
}
}  // namespace

void notify_source_lock(const char *source, const LockNotice &notice) {
  PLIBCSzHash *table = PLIBCSzHashAlloc(256);
  if (table == nullptr) {
    VLOG("lock of source %s not recorded: no memory", source);
    return;
  }
  PLIBCSzHashSetValue(&table, "%SOURCE%", source);
  set_lock_values(&table, notice);
  PELTOSysNotifySendNotifiction("VarnexSourceLock", &table);
  PLIBCSzHashFree(table);
}

bool notify_untrusted_lock(const LockNotice &notice, uint32_t uid) {
  const uint32_t attempts = notice.attempts, attempt_min = notice.attempt_min;
  const uint32_t lock_min = notice.lock_min;
  PLIBCSzHash *table = PLIBCSzHashAlloc(512);
  if (table == nullptr) {
    PLIBCErrSetEx(kErrNoMemory, kLogUnit, __LINE__);
    VLOG("lock of %u not announced: no memory", uid);
    return false;
  }
  PELTOUser *user = nullptr;
  int found = PELTOUserGetByUID(static_cast<uid_t>(uid), &user);
  if (found != 0 || user == nullptr) {
    // The lock stands; the caller's -1 says that no one was told, and this
    // line says why.
    if (found == PELTO_USER_NOT_FOUND)
      VLOG("lock of %u not announced: no such user", uid);
    else
      VLOG("lock of %u not announced: user look-up failed, peltoerr=[0x%04X]", uid,
           static_cast<unsigned>(PLIBCErrGet()));
    if (user != nullptr) PELTOUserFree(user);
    PLIBCSzHashFree(table);
    return false;
  }
  // The record is freed before sending, so the address is copied.
  char *mail = nullptr;
  if (user->mail != nullptr) {
    mail = strdup(user->mail);
    if (mail == nullptr) {
      PELTOUserFree(user);
      PLIBCSzHashFree(table);
      PLIBCErrSetEx(kErrNoMemory, kLogUnit, __LINE__);
      VLOG("lock of %u not announced: no memory", uid);
      return false;
    }
  }
  PLIBCSzHashSetValue(&table, "%USERNAME%", user->name);
  PELTOUserFree(user);

  // One buffer serves every value in turn: the table keeps its own copies.
  char text[1024];
  std::snprintf(text, sizeof text, "%u", attempts);
  PLIBCSzHashSetValue(&table, "%VARNEX_ATTEMPTS%", text);
  std::snprintf(text, sizeof text, "%u", attempt_min);
  PLIBCSzHashSetValue(&table, "%VARNEX_ATTEMPT_MIN%", text);

  // ctime_r, not ctime: contexts may notify from parallel threads, and
  // ctime's one static buffer would be shared between them. The end time is
  // computed in time_t, so any stored lock length fits; an end past year
  // 9999 has no ctime text and is left empty.
  time_t end = std::time(nullptr) + static_cast<time_t>(lock_min) * 60;
  char when[64];
  const char *rendered = ctime_r(&end, when);
  std::snprintf(text, sizeof text, "%s", rendered != nullptr && !notice.capped ? rendered : "");
  PLIBCSzHashSetValue(&table, "%VARNEX_TIME%", text);
  set_lock_values(&table, notice);

  char host[64] = "localhost";  // the rest is zero bytes
  if (PELTOLnxGetHostname(host) < 0) PLIBCErrSetEx(kErrHostname, kLogUnit, __LINE__);
  host[sizeof host - 1] = '\0';  // never read past the buffer, whatever it holds
  PLIBCSzHashSetValue(&table, "%HOSTNAME%", host);

  PELTOSysNotifySendNotifiction(kTag, &table);
  if (mail != nullptr) {
    PELTOMailSendMessageWithoutBlock(kTag, &table, mail, 0);
    std::free(mail);
  }
  PLIBCSzHashFree(table);
  return true;
}
