// Device-token lockout: failures counted per token, locks in tjail.
#pragma once

#include <cstdint>

#include "context.h"

// Deletes the token locks older than lock_min minutes; expects an open
// database. 1 unless the statement could not be prepared or bound.
int trusted_clean(VarnexContext *ctx, uint32_t lock_min);
