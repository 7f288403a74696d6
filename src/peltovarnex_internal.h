// The decode step every entry point that takes a caller's token or id
// shares.
#pragma once

#include <cstddef>

#include "codec.h"

// Decodes a caller's token (86 -> 64 bytes) or id (43 -> 32 bytes) into out;
// logs the decoder's result against the text length when it falls short.
int decode_text(const char *text, size_t len, unsigned char *out, size_t need);
