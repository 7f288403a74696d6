// SPDX-License-Identifier: MIT
// Device-token lockout: failures counted per token, locks in tjail.
#pragma once

#include <cstdint>

#include "context.h"
#include "lockout.h"

// Deletes the token locks older than lock_min minutes; expects an open
// database. True unless the statement could not be prepared or bound.
bool trusted_clean(VarnexContext *ctx, uint32_t lock_min);

// Whether a token attempt's arguments are well formed, its token decoded
// into bytes (kTokenBytes); an undecodable text is logged.
bool trusted_attempt_ok(const VarnexAttempt &a, unsigned char *bytes);
// Records a well-formed token attempt inside the caller's write transaction
// (reading the token lockout's settings into *rules unless *have_rules);
// fills out's lock_began and state. True when recorded.
bool trusted_record(VarnexContext *ctx, const VarnexAttempt &a, LockRules *rules, bool *have_rules,
                    VarnexFailure *out);

// These expect an open database.
// True while the decoded token (kTokenBytes) is locked; false also when
// that could not be read.
bool trusted_locked(VarnexContext *ctx, const unsigned char *bytes);
// Lifts the lock of the nonce (kNonceBytes); its failures stay.
bool trusted_unlock(VarnexContext *ctx, const unsigned char *nonce);
// A page of the locked tokens, oldest lock first, handed to cb.
bool trusted_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                  VarnexEntryCallback cb);
