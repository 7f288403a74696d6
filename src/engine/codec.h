// The base64url codec of token texts and ids, and their sizes.
#pragma once

#include <cstddef>

inline constexpr size_t kTokenLen = 86;  // characters of a device token
inline constexpr size_t kIdLen = 43;     // characters of a token id
inline constexpr size_t kTokenBytes = 64;
inline constexpr size_t kNonceBytes = 32;

// Encodes n bytes as unpadded base64url; the number of characters written,
// or -1 (nothing written) when cap is too small.
int encode_base64(const unsigned char *in, size_t n, char *out, size_t cap);
// Decodes up to the first character outside the alphabet; the number of
// bytes written, 0 on failure.
size_t decode_base64(const char *in, size_t n, unsigned char *out, size_t cap);

// Decodes a caller's token (86 -> 64 bytes) or id (43 -> 32 bytes) into out;
// logs the decoder's result against the text length when it falls short.
bool decode_text(const char *text, size_t len, unsigned char *out, size_t need);
