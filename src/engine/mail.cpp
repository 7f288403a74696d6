// The lock notification: template variables for tag "VarnexUntrustLock",
// handed to the platform's notification and mail services.
#include "mail.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "helper.h"
#include "peltoplatform.h"

namespace {
constexpr char kLogUnit[] = "mail";  // the unit named with platform errors
constexpr char kTag[] = "VarnexUntrustLock";
constexpr int kErrNoMemory = 0x200;
constexpr int kErrHostname = 0x8100;
}  // namespace

std::string counted(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string local_time_text(int64_t when) {
  // localtime_r, not localtime: contexts may notify from parallel threads.
  time_t t = static_cast<time_t>(when);
  struct tm parts {};
  char text[64];
  if (localtime_r(&t, &parts) == nullptr || parts.tm_year > 9999 - 1900) return "";
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
  return std::string(text, n);
}

bool notify_untrusted_lock(uint32_t attempts, uint32_t attempt_min, uint32_t lock_min, uint32_t uid,
                           const LockSource &source) {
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

  // The end time is computed in 64 bits, so any stored lock length fits;
  // an end past year 9999 has no text and is left empty.
  int64_t end = static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(lock_min) * 60;
  PLIBCSzHashSetValue(&table, "%VARNEX_TIME%", local_time_text(end).c_str());

  char host[64] = "localhost";  // the rest is zero bytes
  if (PELTOLnxGetHostname(host) < 0) PLIBCErrSetEx(kErrHostname, kLogUnit, __LINE__);
  host[sizeof host - 1] = '\0';  // never read past the buffer, whatever it holds
  PLIBCSzHashSetValue(&table, "%HOSTNAME%", host);

  PLIBCSzHashSetValue(&table, "%VARNEX_FAILED%",
                      counted(attempts, "failed sign-in", "failed sign-ins").c_str());
  PLIBCSzHashSetValue(&table, "%VARNEX_WINDOW%", counted(attempt_min, "minute", "minutes").c_str());
  std::string ip;
  if (source.ip != nullptr)
    ip = source.ip_len < 0 ? std::string(source.ip) : std::string(source.ip, source.ip_len);
  PLIBCSzHashSetValue(&table, "%VARNEX_RHOST%", ip.empty() ? "an unknown address" : ip.c_str());
  PLIBCSzHashSetValue(
      &table, "%VARNEX_SERVICE%",
      source.service != nullptr && *source.service != '\0' ? source.service : "unknown");

  PELTOSysNotifySendNotifiction(kTag, &table);
  if (mail != nullptr) {
    PELTOMailSendMessageWithoutBlock(kTag, &table, mail, 0);
    std::free(mail);
  }
  PLIBCSzHashFree(table);
  return true;
}
