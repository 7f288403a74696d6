// The notice an account's owner receives when the account is locked.
#pragma once

#include <cstdint>

// Hands the system notification, and a mail when the account has an
// address, for tag "VarnexUntrustLock" to the platform. True when sent,
// false when nothing was (unknown uid, or no memory: platform error 0x200).
bool notify_untrusted_lock(uint32_t attempts, uint32_t attempt_min, uint32_t lock_min,
                           uint32_t uid);
