// SPDX-License-Identifier: MIT
// The fixture of the token and trust tests: issuing tokens and reading them
// back independently of the library's own codec.
#pragma once

#include <sodium.h>

#include <regex>
#include <string>
#include <vector>

#include "lib_fixture.h"

namespace vtest {

// The two accounts the token and trust tests issue and trust for.
inline constexpr uid_t kAlice = 1000;
inline constexpr uid_t kBob = 1001;

constexpr int kUrlSafe = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// The raw bytes of a base64url text, decoded by libsodium.
inline std::vector<unsigned char> raw_of(const std::string &text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                              nullptr, kUrlSafe),
            0)
      << text;
  out.resize(len);
  return out;
}

// The base64url text of raw bytes, encoded by libsodium.
inline std::string text_of(const unsigned char *raw, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, kUrlSafe), '\0');
  sodium_bin2base64(out.data(), out.size(), raw, n, kUrlSafe);
  out.resize(out.size() - 1);
  return out;
}

// A well-formed token text that the library never issued.
inline std::string foreign_token() {
  unsigned char raw[64];
  randombytes_buf(raw, sizeof raw);
  return text_of(raw, sizeof raw);
}

// SQL literal of a token's nonce, for reading rows through side().
inline std::string nonce_sql(const std::string &token) {
  auto raw = raw_of(token);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "x'";
  for (size_t i = 0; i < 32 && i < raw.size(); ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out + "'";
}

// The log lines as "unit: message", without the line numbers, for exact
// comparison of unit and text.
inline std::vector<std::string> unit_logs() {
  std::vector<std::string> out;
  static const std::regex kLine("^([a-z]+):[0-9]+: ");
  for (const auto &t : log_texts()) out.push_back(std::regex_replace(t, kLine, "$1: "));
  return out;
}

class TokenTest : public BackendTest {
 protected:
  std::string issue(uid_t uid, const std::string &ip = "192.0.2.7",
                    const std::string &agent = "Agent/1.0") {
    std::string token(86, '\0');
    EXPECT_EQ(VarnexCreateToken(ctx_, uid, ip.data(), static_cast<int>(ip.size()), agent.data(),
                                static_cast<int>(agent.size()), token.data(), token.size()),
              0);
    return token;
  }
  std::string id_of(const std::string &token) {
    std::string id(43, '\0');
    EXPECT_EQ(VarnexTokenToId(nullptr, token.data(), token.size(), id.data(), id.size()), 0);
    return id;
  }
  int valid(const std::string &token) {
    return VarnexIsValidToken(ctx_, token.data(), token.size());
  }
  int trusted(uid_t uid, const std::string &token) {
    return VarnexIsTrusted(ctx_, uid, token.data(), token.size());
  }
  int trust(uid_t uid, const std::string &token, const std::string &ip = "198.51.100.1",
            const std::string &agent = "Other/2") {
    return VarnexTrust(ctx_, uid, token.data(), token.size(), ip.data(),
                       static_cast<int>(ip.size()), agent.data(), static_cast<int>(agent.size()));
  }
  long long count(const std::string &table) { return scalar("SELECT count(1) FROM " + table); }
};

}  // namespace vtest
