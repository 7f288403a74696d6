// SPDX-License-Identifier: MIT
// The base64url codec of token texts and ids (unpadded, no padding
// characters accepted), by the alphabet of token_text.h.
#include "codec.h"

#include <climits>
#include <cstdint>

#include "log.h"
#include "token_text.h"

namespace {
// Both directions shift bits through a 32-bit accumulator, where bits counts those not yet written
// out; older ones may overflow off the top harmlessly.
constexpr char kLogUnit[] = "codec";
}  // namespace

using varnex::token_text::char_of;
using varnex::token_text::chars_for;
using varnex::token_text::value_of;

int encode_base64(const unsigned char *in, size_t n, char *out, size_t cap) {
  size_t m = chars_for(n);
  if (m > cap || m > INT_MAX) return -1;
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) + in[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[w++] = char_of((acc >> bits) & 63);
    }
  }
  // 32 bytes are 256 bits: 42 characters leave 4 bits, zero-filled on the right into the 43rd.
  if (bits > 0) out[w++] = char_of((acc << (6 - bits)) & 63);
  return static_cast<int>(m);
}

size_t decode_base64(const char *in, size_t n, unsigned char *out, size_t cap) {
  if (n == 0) return 0;
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = value_of(static_cast<unsigned char>(in[i]));
    if (v == 255) break;
    acc = (acc << 6) + v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (w == cap) return 0;
      out[w++] = static_cast<unsigned char>((acc >> bits) & 255);
    }
  }
  // Six bits left mean a lone last character, too few for a byte.
  if (bits > 4) return 0;
  // Leftover bits must be zero, or several last characters would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return 0;
  return w;
}

bool decode_text(const char *text, size_t len, unsigned char *out, size_t need) {
  size_t got = decode_base64(text, len, out, need);
  // A foreign character ends decoding early, so the exact count is what rejects it.
  if (got == need) return true;
  VLOG("decode_base64 return %zu, except %zu", got, len);
  return false;
}
