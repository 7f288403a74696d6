// SPDX-License-Identifier: MIT
// What makes a text a device token or a token id: unpadded base64url
// (A-Z a-z 0-9 - _) of a fixed length, whose last character's spare low
// bits are zero. Header-only, so that the daemon's client, the PAM module
// and the gateway judge texts as the library decodes them without linking
// the library's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnex::token_text {

// A token is a nonce and its tag; its id encodes the nonce alone.
inline constexpr size_t kTokenBytes = 64;
inline constexpr size_t kNonceBytes = 32;

// Characters of n bytes, unpadded, and the low bits of the last one that
// carry no data.
constexpr size_t chars_for(size_t bytes) { return (4 * bytes + 2) / 3; }
constexpr unsigned spare_bits(size_t bytes) {
  return static_cast<unsigned>(6 * chars_for(bytes) - 8 * bytes);
}

inline constexpr size_t kTokenChars = chars_for(kTokenBytes);
inline constexpr size_t kIdChars = chars_for(kNonceBytes);
inline constexpr unsigned kTokenSpareBits = spare_bits(kTokenBytes);
inline constexpr unsigned kIdSpareBits = spare_bits(kNonceBytes);
static_assert(kTokenChars == 86 && kIdChars == 43, "the sizes the C interface promises");
static_assert(kTokenSpareBits == 4 && kIdSpareBits == 2);

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The character of a value and the value of a character by mask arithmetic
// on 32-bit words, with no table and no branch on the data: tokens are
// secrets, and their decoding must not leak them through timing.
namespace detail {
// below(x, k) has its low 8 bits set exactly when x < k (x, k < 256);
// equal(a, b) exactly when a == b.
constexpr uint32_t below(uint32_t x, uint32_t k) { return (x - k) >> 8; }
constexpr uint32_t equal(uint32_t a, uint32_t b) { return ~((0u - (a ^ b)) >> 8); }
constexpr uint32_t within(uint32_t c, uint32_t lo, uint32_t hi) {
  return ~(((c - lo) | (hi - c)) >> 8);
}
}  // namespace detail

// The alphabet's character for x (0..63).
constexpr char char_of(uint32_t x) {
  using namespace detail;
  uint32_t c = (below(x, 26) & (x + 65)) | (below(x, 52) & ~below(x, 26) & (x + 71)) |
               (below(x, 62) & ~below(x, 52) & (x - 4));
  c &= 0xff;
  c |= equal(x, 62) & 45;
  c |= equal(x, 63) & 95;
  return static_cast<char>(c & 0xff);
}

// The value (0..63) of an alphabet character; 255 for any other byte.
constexpr uint32_t value_of(unsigned char ch) {
  using namespace detail;
  uint32_t c = ch;
  uint32_t v = (within(c, 'A', 'Z') & (c - 65)) | (within(c, 'a', 'z') & (c - 71)) |
               (within(c, '0', '9') & (c + 4));
  v &= 0xff;
  v |= equal(c, '-') & 62;
  v |= equal(c, '_') & 63;
  v |= equal(v, 0) & ~equal(c, 'A') & 255;
  return v & 0xff;
}

constexpr bool in_alphabet(char c) { return value_of(static_cast<unsigned char>(c)) != 255; }

// True when every character of s is in the alphabet (any length).
constexpr bool is_text(std::string_view s) {
  for (char c : s)
    if (!in_alphabet(c)) return false;
  return true;
}

// True when the last character of a nonempty text has its spare low bits
// clear; a set spare bit is no byte the encoder could have written.
constexpr bool spare_bits_clear(std::string_view s, unsigned spare) {
  return !s.empty() && in_alphabet(s.back()) &&
         (value_of(static_cast<unsigned char>(s.back())) & ((1u << spare) - 1)) == 0;
}

// A device token's text: what the library would decode into a token.
constexpr bool is_token(std::string_view s) {
  return s.size() == kTokenChars && is_text(s) && spare_bits_clear(s, kTokenSpareBits);
}
// A token id's text, likewise.
constexpr bool is_id(std::string_view s) {
  return s.size() == kIdChars && is_text(s) && spare_bits_clear(s, kIdSpareBits);
}

// The alphabet is what the arithmetic above computes, both ways.
constexpr bool alphabet_agrees() {
  for (uint32_t v = 0; v < 64; ++v)
    if (char_of(v) != kAlphabet[v]) return false;
  for (unsigned c = 0; c < 256; ++c) {
    const size_t at = kAlphabet.find(static_cast<char>(c));
    if (value_of(static_cast<unsigned char>(c)) != (at == std::string_view::npos ? 255u : at))
      return false;
  }
  return true;
}
static_assert(alphabet_agrees());

}  // namespace varnex::token_text
