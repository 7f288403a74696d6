// Account lockout: failures counted per uid, locks in ujail.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "context.h"
#include "lockout.h"

// Lifts uid's lock; expects an open database. 1 when the delete ran (also
// when uid was not locked), else 0.
int untrusted_unlock(VarnexContext *ctx, uid_t uid);
// Deletes the account locks older than lock_min minutes; expects an open
// database. 1 unless the statement could not be prepared or bound.
int untrusted_clean(VarnexContext *ctx, uint32_t lock_min);

// Whether an account attempt's arguments are well formed (silently).
int untrusted_attempt_ok(const VarnexAttempt &a);
// Records a well-formed account attempt inside the caller's write
// transaction (reading the account lockout's settings into *rules unless
// *have_rules); fills out's lock_began and state. 1 when recorded.
int untrusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules, bool *have_rules,
                     VarnexFailure *out);
// Notifies uid's owner of the lock that began under rules; 1 when sent.
int untrusted_notify(const LockRules &rules, uid_t uid);
