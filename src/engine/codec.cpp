// The base64url codec of token texts and ids (unpadded, no padding
// characters accepted).
#include "codec.h"

#include <climits>
#include <cstdint>

#include "log.h"

namespace {
constexpr char kLogUnit[] = "codec";

// Mask arithmetic on 32-bit words: no table and no branch on the data.
// below(x, k) has its low 8 bits set exactly when x < k (x, k < 256);
// equal(a, b) exactly when a == b.
constexpr uint32_t below(uint32_t x, uint32_t k) { return (x - k) >> 8; }
constexpr uint32_t equal(uint32_t a, uint32_t b) { return ~((0u - (a ^ b)) >> 8); }
constexpr uint32_t within(uint32_t c, uint32_t lo, uint32_t hi) {
  return ~(((c - lo) | (hi - c)) >> 8);
}

constexpr char value_to_char(uint32_t x) {
  uint32_t c = (below(x, 26) & (x + 65)) | (below(x, 52) & ~below(x, 26) & (x + 71)) |
               (below(x, 62) & ~below(x, 52) & (x - 4));
  c &= 0xff;
  c |= equal(x, 62) & 45;
  c |= equal(x, 63) & 95;
  return static_cast<char>(c & 0xff);
}

constexpr uint32_t char_to_value(unsigned char ch) {
  uint32_t c = ch;
  uint32_t v = (within(c, 'A', 'Z') & (c - 65)) | (within(c, 'a', 'z') & (c - 71)) |
               (within(c, '0', '9') & (c + 4));
  v &= 0xff;
  v |= equal(c, '-') & 62;
  v |= equal(c, '_') & 63;
  v |= equal(v, 0) & ~equal(c, 'A') & 255;
  return v & 0xff;
}
}  // namespace

int encode_base64(const unsigned char *in, size_t n, char *out, size_t cap) {
  size_t m = (4 * n + 2) / 3;
  if (m > cap || m > INT_MAX) return -1;
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) + in[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[w++] = value_to_char((acc >> bits) & 63);
    }
  }
  if (bits > 0) out[w++] = value_to_char((acc << (6 - bits)) & 63);
  return static_cast<int>(m);
}

size_t decode_base64(const char *in, size_t n, unsigned char *out, size_t cap) {
  if (n == 0) return 0;
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = char_to_value(static_cast<unsigned char>(in[i]));
    if (v == 255) break;
    acc = (acc << 6) + v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (w == cap) return 0;
      out[w++] = static_cast<unsigned char>((acc >> bits) & 255);
    }
  }
  if (bits > 4) return 0;
  if ((acc & ((1u << bits) - 1)) != 0) return 0;
  return w;
}

bool decode_text(const char *text, size_t len, unsigned char *out, size_t need) {
  size_t got = decode_base64(text, len, out, need);
  if (got == need) return true;
  VLOG("decode_base64 return %zu, except %zu", got, len);
  return false;
}
