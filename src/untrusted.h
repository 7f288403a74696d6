// Account lockout: failures counted per uid, locks in ujail.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "context.h"

// Lifts uid's lock; expects an open database. 1 when the delete ran (also
// when uid was not locked), else 0.
int untrusted_unlock(VarnexContext *ctx, uid_t uid);
// Deletes the account locks older than lock_min minutes; expects an open
// database. 1 unless the statement could not be prepared or bound.
int untrusted_clean(VarnexContext *ctx, uint32_t lock_min);
