// The decode step every entry point that takes a caller's token or id
// shares.
#pragma once

#include <cstddef>

#include "codec.h"
#include "context.h"

// Decodes a caller's token (86 -> 64 bytes) or id (43 -> 32 bytes) into out;
// logs the decoder's result against the text length when it falls short.
int decode_text(const char *text, size_t len, unsigned char *out, size_t need);

// Deletes the token row of the nonce with its trust, failures and lock; 1
// when both deletes succeeded. Expects an open database.
int destroy_nonce(VarnexContext *ctx, const unsigned char *nonce);
