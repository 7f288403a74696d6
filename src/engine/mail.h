// The notice an account's owner receives when the account is locked.
#pragma once

#include <cstdint>
#include <string>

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

// Hands the system notification, and a mail when the account has an
// address, for tag "VarnexUntrustLock" to the platform. True when sent,
// false when nothing was (unknown uid, or no memory: platform error 0x200).
// The variables: %USERNAME%, %VARNEX_ATTEMPTS%, %VARNEX_ATTEMPT_MIN%,
// %VARNEX_TIME% (the lock's end, local_time_text), %HOSTNAME%, then the
// phrases %VARNEX_FAILED% ("5 failed sign-ins"), %VARNEX_WINDOW% ("1
// minute"), and the source: %VARNEX_RHOST% and %VARNEX_SERVICE%.
bool notify_untrusted_lock(uint32_t attempts, uint32_t attempt_min, uint32_t lock_min, uint32_t uid,
                           const LockSource &source = {});
