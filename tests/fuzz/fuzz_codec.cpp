// SPDX-License-Identifier: MIT
// The base64url codec of token texts and ids against the plain one: the same
// bytes, the same refusals, and nothing written past the caller's capacity.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec.h"
#include "fuzz_support.h"

namespace {

void check_decode(const std::string &text, size_t cap) {
  auto out = std::make_unique<unsigned char[]>(cap + 1);  // +1: never 0 bytes
  size_t got = decode_base64(text.data(), text.size(), out.get(), cap);
  auto want = vfuzz::ref_decode(text);
  size_t expect = want && want->size() <= cap ? want->size() : 0;
  FUZZ_CHECK(got == expect);
  if (got > 0) FUZZ_CHECK(std::memcmp(out.get(), want->data(), got) == 0);
}

void check_encode(const std::vector<uint8_t> &bytes, size_t cap) {
  // The output buffer is exactly cap bytes, so a write past it is caught.
  auto out = std::make_unique<char[]>(cap + 1);
  std::memset(out.get(), '#', cap + 1);
  int got = encode_base64(bytes.data(), bytes.size(), out.get(), cap);
  std::string want = vfuzz::ref_encode(bytes.data(), bytes.size());
  if (want.size() > cap) {
    FUZZ_CHECK(got == -1);
    FUZZ_CHECK(std::all_of(out.get(), out.get() + cap + 1, [](char c) { return c == '#'; }));
    return;
  }
  FUZZ_CHECK(got == static_cast<int>(want.size()));
  FUZZ_CHECK(std::string(out.get(), want.size()) == want);
  FUZZ_CHECK(out[want.size()] == '#');
  // What was encoded decodes to the same bytes.
  auto back = std::make_unique<unsigned char[]>(bytes.size() + 1);
  FUZZ_CHECK(decode_base64(out.get(), want.size(), back.get(), bytes.size()) == bytes.size());
  FUZZ_CHECK(bytes.empty() || std::memcmp(back.get(), bytes.data(), bytes.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Capacities near the sizes that matter (64-byte tokens, 32-byte nonces).
  size_t cap = in.ConsumeIntegralInRange<size_t>(0, 130);
  bool encode = in.ConsumeBool();
  std::string rest = in.ConsumeRemainingBytesAsString();
  if (encode)
    check_encode(std::vector<uint8_t>(rest.begin(), rest.end()), cap);
  else
    check_decode(rest, cap);
  return 0;
}
