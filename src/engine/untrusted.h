// SPDX-License-Identifier: MIT
// Account lockout: failures counted per uid, locks in ujail.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "context.h"
#include "lockout.h"

// Lifts uid's lock and ends its streak; expects an open database. True
// when the deletes ran (also when uid was not locked).
bool untrusted_unlock(VarnexContext *ctx, uid_t uid);
// Deletes the account locks older than lock_min minutes; expects an open
// database. True unless the statement could not be prepared or bound.
bool untrusted_clean(VarnexContext *ctx, uint32_t lock_min);

// Whether an account attempt's arguments are well formed (silently).
bool untrusted_attempt_ok(const VarnexAttempt &a);
// Records a well-formed account attempt inside the caller's write
// transaction (reading the account lockout's settings into *rules unless
// *have_rules); fills out's lock_began and state. True when recorded.
bool untrusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules,
                      bool *have_rules, VarnexFailure *out, LockStreak *streak);

// These expect an open database.
// True while uid is locked; false also when that could not be read.
bool untrusted_locked(VarnexContext *ctx, uid_t uid);
// A page of the locked accounts, oldest lock first, handed to cb.
bool untrusted_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                    VarnexEntryCallback cb);
