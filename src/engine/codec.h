// SPDX-License-Identifier: MIT
// The base64url codec of token texts and ids, and their sizes.
#pragma once

#include <cstddef>

#include "token_text.h"

inline constexpr size_t kTokenLen = varnex::token_text::kTokenChars;  // a device token
inline constexpr size_t kIdLen = varnex::token_text::kIdChars;        // a token id
inline constexpr size_t kTokenBytes = varnex::token_text::kTokenBytes;
inline constexpr size_t kNonceBytes = varnex::token_text::kNonceBytes;

// Encodes n bytes as unpadded base64url; the number of characters written,
// or -1 (nothing written) when cap is too small.
int encode_base64(const unsigned char *in, size_t n, char *out, size_t cap);
// Decodes up to the first character outside the alphabet; the number of
// bytes written, 0 on failure.
size_t decode_base64(const char *in, size_t n, unsigned char *out, size_t cap);

// Decodes a caller's token (86 -> 64 bytes) or id (43 -> 32 bytes) into out;
// logs the decoder's result against the text length when it falls short.
bool decode_text(const char *text, size_t len, unsigned char *out, size_t need);
