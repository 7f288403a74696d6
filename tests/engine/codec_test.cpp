// SPDX-License-Identifier: MIT
// The base64url codec of token texts and ids, checked against a plain
// alphabet table, the RFC 4648 vectors and libsodium's own base64.
#include "codec.h"

#include <gmock/gmock.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "peltovarnex.h"
#include "test_support.h"
#include "token_text.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::vector<unsigned char> &in) {
  std::string out((4 * in.size() + 2) / 3, '\0');
  int n = encode_base64(in.data(), in.size(), out.data(), out.size());
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

std::vector<unsigned char> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// A well-formed token text: 64 random bytes, encoded by libsodium.
std::string random_token() {
  unsigned char raw[64];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

class Codec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    vtest::clear_logs();
  }
};

TEST_F(Codec, EveryValueEncodesToItsAlphabetCharacter) {
  // 48 bytes whose 64 six-bit groups are 0, 1, ..., 63.
  std::vector<unsigned char> in;
  uint32_t acc = 0;
  for (uint32_t v = 0; v < 64; ++v) {
    acc = (acc << 6) | v;
    if (v % 4 == 3) {
      in.push_back(static_cast<unsigned char>(acc >> 16));
      in.push_back(static_cast<unsigned char>(acc >> 8));
      in.push_back(static_cast<unsigned char>(acc));
      acc = 0;
    }
  }
  EXPECT_EQ(encode(in), kAlphabet);
}

TEST_F(Codec, EveryByteDecodesByTheAlphabet) {
  // c followed by 'A': one byte, the value of c in its six high bits; a
  // character outside the alphabet stops the decoder before any byte.
  for (int c = 0; c < 256; ++c) {
    const char in[2] = {static_cast<char>(c), 'A'};
    unsigned char out = 0xEE;
    size_t n = decode_base64(in, 2, &out, 1);
    size_t pos = kAlphabet.find(static_cast<char>(c));
    if (pos != std::string::npos) {
      EXPECT_EQ(n, 1u) << "byte " << c;
      EXPECT_EQ(out, pos << 2) << "byte " << c;
    } else {
      EXPECT_EQ(n, 0u) << "byte " << c;
      EXPECT_EQ(out, 0xEE) << "byte " << c;
    }
  }
}

TEST_F(Codec, Rfc4648VectorsUrlSafeUnpadded) {
  const struct {
    std::vector<unsigned char> bytes;
    std::string text;
  } cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {bytes_of("abc"), "YWJj"},
      {{0xfb, 0xff}, "-_8"},
      {{0x00}, "AA"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encode(c.bytes), c.text);
    std::vector<unsigned char> out(c.bytes.size() + 4, 0);
    size_t n = decode_base64(c.text.data(), c.text.size(), out.data(), out.size());
    ASSERT_EQ(n, c.bytes.size()) << c.text;
    out.resize(n);
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST_F(Codec, RoundTripsAgainstLibsodium) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  for (size_t len = 0; len <= 100; ++len) {
    std::vector<unsigned char> in(len + 1);  // never a null data() for libsodium
    randombytes_buf(in.data(), len);
    in.resize(len);
    std::string theirs(sodium_base64_ENCODED_LEN(len, kVariant), '\0');
    sodium_bin2base64(theirs.data(), theirs.size(), in.data(), len, kVariant);
    theirs.resize(theirs.size() - 1);  // their NUL
    std::string ours = encode(in);
    ASSERT_EQ(ours, theirs) << "length " << len;

    std::vector<unsigned char> back(len + 1, 0);
    size_t n = decode_base64(ours.data(), ours.size(), back.data(), back.size());
    ASSERT_EQ(n, len);
    back.resize(n);
    EXPECT_EQ(back, in) << "length " << len;

    std::vector<unsigned char> sodium_back(len + 1, 0);
    size_t sodium_len = 0;
    ASSERT_EQ(sodium_base642bin(sodium_back.data(), sodium_back.size(), ours.data(), ours.size(),
                                nullptr, &sodium_len, nullptr, kVariant),
              0);
    sodium_back.resize(sodium_len);
    EXPECT_EQ(sodium_back, in) << "length " << len;
  }
}

TEST_F(Codec, EncoderCapacityAndLengths) {
  std::array<unsigned char, 64> in{};
  randombytes_buf(in.data(), in.size());
  std::string out(90, '*');
  EXPECT_EQ(encode_base64(in.data(), 64, out.data(), 85), -1);
  EXPECT_EQ(out, std::string(90, '*'));
  EXPECT_EQ(encode_base64(in.data(), 64, out.data(), 86), 86);
  EXPECT_EQ(out.substr(86), "****");
  EXPECT_EQ(encode_base64(in.data(), 32, out.data(), 43), 43);
  out.assign(4, '*');
  EXPECT_EQ(encode_base64(in.data(), 0, out.data(), 0), 0);
  EXPECT_EQ(encode_base64(in.data(), 1, out.data(), 4), 2);
  EXPECT_EQ(out.substr(2), "**");
}

TEST_F(Codec, DecoderCases) {
  unsigned char out[70];
  EXPECT_EQ(decode_base64("QQ", 2, out, sizeof out), 1u);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(decode_base64("QQ==", 4, out, sizeof out), 1u);
  EXPECT_EQ(decode_base64("", 0, out, sizeof out), 0u);
  EXPECT_EQ(decode_base64("Q", 1, out, sizeof out), 0u);      // 6 bits left over
  EXPECT_EQ(decode_base64("QUJDR", 5, out, sizeof out), 0u);  // one past a group
  EXPECT_EQ(decode_base64("QR", 2, out, sizeof out), 0u);     // spare bits not zero

  std::string token = random_token();
  token[85] = 'A';
  EXPECT_EQ(decode_base64(token.data(), 86, out, 64), 64u);
  token[85] = 'B';
  EXPECT_EQ(decode_base64(token.data(), 86, out, 64), 0u);
  for (char bad : {'+', '/', '=', ' ', '\0', '\xc3'}) {
    std::string t = random_token();
    t[10] = bad;
    EXPECT_NE(decode_base64(t.data(), 86, out, 64), 64u) << int(bad);
  }
}

TEST_F(Codec, DecoderNeverWritesPastCapacity) {
  std::string token = random_token();
  unsigned char out[70];
  std::fill(std::begin(out), std::end(out), 0xEE);
  EXPECT_EQ(decode_base64(token.data(), 86, out, 63), 0u);
  for (size_t i = 63; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << i;
  std::fill(std::begin(out), std::end(out), 0xEE);
  EXPECT_EQ(decode_base64(token.data(), 86, out, 0), 0u);
  EXPECT_EQ(out[0], 0xEE);
}

// The text rules the client, the PAM module and the gateway check by are
// exactly what the decoder takes: a set spare bit or a foreign character
// refuses the text in both.
TEST_F(Codec, TokenTextRulesMatchTheDecoder) {
  namespace tt = varnex::token_text;
  const std::string token = std::string(85, 'a') + 'Q';  // 'Q' = 16: spare bits clear
  const std::string id = std::string(42, 'z') + 'E';     // 'E' = 4
  const struct {
    std::string text;
    bool token, id;
  } cases[] = {
      {token, true, false},
      {token.substr(0, 85) + 'A', true, false},
      {token.substr(0, 85) + 'B', false, false},  // lowest spare bit
      {token.substr(0, 85) + 'I', false, false},  // highest spare bit (8)
      {token.substr(0, 85) + '-', false, false},
      {token.substr(0, 85), false, false},
      {token + 'A', false, false},
      {"+" + token.substr(1), false, false},
      {token.substr(0, 40) + "." + token.substr(41), false, false},
      {token.substr(0, 40) + "~" + token.substr(41), false, false},
      {token.substr(0, 40) + std::string(1, '\0') + token.substr(41), false, false},
      {token.substr(0, 40) + "\xc3" + token.substr(41), false, false},
      {token.substr(0, 84) + "Q=", false, false},
      {id, false, true},
      {id.substr(0, 42) + '_', false, false},  // 63: both spare bits
      {id.substr(0, 42) + 'F', false, false},
      {id.substr(0, 42) + 'G', false, false},
      {id.substr(0, 41) + "/E", false, false},
      {"", false, false},
  };
  // Whether the decoder takes text whole as that many bytes.
  const auto decodes = [](const std::string &text, size_t bytes) {
    unsigned char out[tt::kTokenBytes];
    return decode_base64(text.data(), text.size(), out, bytes) == bytes;
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tt::is_token(c.text), c.token) << c.text;
    EXPECT_EQ(tt::is_id(c.text), c.id) << c.text;
    if (c.text.size() == tt::kTokenChars) {
      EXPECT_EQ(decodes(c.text, tt::kTokenBytes), c.token) << c.text;
    }
    if (c.text.size() == tt::kIdChars) {
      EXPECT_EQ(decodes(c.text, tt::kNonceBytes), c.id) << c.text;
    }
  }
  EXPECT_EQ(tt::kTokenChars, VarnexTokenSize());
  EXPECT_EQ(tt::kIdChars, VarnexIdSize());
}

TEST_F(Codec, TokenToId) {
  std::string token = random_token();
  std::string id(VarnexIdSize(), '\0');
  ASSERT_EQ(VarnexTokenSize(), token.size());
  ASSERT_EQ(VarnexTokenToId(nullptr, token.data(), 86, id.data(), 43), 0);
  EXPECT_EQ(id.substr(0, 42), token.substr(0, 42));
  // The 43rd character carries the nonce's last 4 bits: the token's with its
  // two low bits cleared.
  EXPECT_EQ(kAlphabet.find(id[42]), kAlphabet.find(token[42]) & ~3u);

  // The tag does not enter the id.
  std::string other = token.substr(0, 42) + random_token().substr(42);
  size_t v = kAlphabet.find(token[42]);
  other[42] = kAlphabet[(v & ~3u) | ((v + 1) & 3u)];
  std::string other_id(43, '\0');
  ASSERT_EQ(VarnexTokenToId(nullptr, other.data(), 86, other_id.data(), 43), 0);
  EXPECT_EQ(other_id, id);
  EXPECT_TRUE(vtest::logs().empty());
}

TEST_F(Codec, TokenToIdFailures) {
  std::string token = random_token();
  char id[44];
  EXPECT_EQ(VarnexTokenToId(nullptr, token.data(), 85, id, 43), -1);
  EXPECT_EQ(VarnexTokenToId(nullptr, token.data(), 86, id, 44), -1);
  EXPECT_EQ(VarnexTokenToId(nullptr, nullptr, 86, id, 43), -1);
  EXPECT_EQ(VarnexTokenToId(nullptr, token.data(), 86, nullptr, 43), -1);
  EXPECT_TRUE(vtest::logs().empty());

  token[9] = 'A';
  token[10] = '/';  // decoding stops after 10 characters: 7 bytes
  EXPECT_EQ(VarnexTokenToId(nullptr, token.data(), 86, id, 43), -1);
  token = random_token();
  token[85] = 'B';
  EXPECT_EQ(VarnexTokenToId(nullptr, token.data(), 86, id, 43), -1);
  EXPECT_THAT(vtest::log_texts(),
              ElementsAre(MatchesRegex("codec:[0-9]+: decode_base64 return 7, except 86"),
                          MatchesRegex("codec:[0-9]+: decode_base64 return 0, except 86")));
}

}  // namespace
