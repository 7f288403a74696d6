// Device-token lockout: failures counted per token, locks in tjail.
#pragma once

#include <cstdint>

#include "context.h"

// Deletes the token locks older than the stored lock minutes (read by the
// deletion itself); expects an open database. 1 unless the statement could
// not be prepared or bound.
int trusted_clean(VarnexContext *ctx);
