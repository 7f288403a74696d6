// Device-token lockout: failures counted per token, locks in tjail.
#pragma once

#include <cstdint>

#include "context.h"
#include "lockout.h"

// Deletes the token locks older than lock_min minutes; expects an open
// database. 1 unless the statement could not be prepared or bound.
int trusted_clean(VarnexContext *ctx, uint32_t lock_min);

// Whether a token attempt's arguments are well formed, its token decoded
// into bytes (kTokenBytes); an undecodable text is logged.
int trusted_attempt_ok(const VarnexAttempt &a, unsigned char *bytes);
// Records a well-formed token attempt inside the caller's write transaction
// (reading the token lockout's settings into *rules unless *have_rules);
// fills out's lock_began and state. 1 when recorded.
int trusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules, bool *have_rules,
                   VarnexFailure *out);
