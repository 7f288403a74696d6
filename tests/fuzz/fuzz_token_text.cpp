// SPDX-License-Identifier: MIT
// Token and id texts from a caller, through every public call that takes
// them: any bytes, any length, a length shorter than the buffer, a buffer
// with no NUL, null pointers. Each buffer is allocated to its exact size, so
// a read past the length the caller gave is caught. Besides not crashing:
// only an exact issued token validates or can be trusted, only canonical
// texts of the right length are accepted, ids are the first 32 bytes of the
// token, and what a trust records is what the caller passed, byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <peltovarnex.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr size_t kMaxIssued = 64;

struct Issued {
  std::string token;
  bool live = true;  // its row is still there
  std::string ip, agent;
  uid_t owner;  // who issued it or trusted it last
};

VarnexContext *g_ctx = nullptr;
std::vector<Issued> g_issued;

// A caller's buffer of exactly the given bytes; nul adds a terminator.
struct Buffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  Buffer(const std::string &s, bool nul)
      : bytes(new char[s.size() + (nul ? 1 : 0)]), size(s.size()) {
    std::memcpy(bytes.get(), s.data(), s.size());
    if (nul) bytes[s.size()] = '\0';
  }
};

// A text argument: its buffer, the pointer passed (maybe null) and the
// length passed.
struct Text {
  std::string content;
  std::unique_ptr<Buffer> buf;
  const char *ptr = nullptr;
  size_t len = 0;
  std::string_view view() const { return ptr ? std::string_view(ptr, len) : std::string_view(); }
};

// The bytes of an issued token or its id, with some replaced, or any bytes.
std::string pick_content(FuzzedDataProvider &in, size_t canonical) {
  if (g_issued.empty() || in.ConsumeBool()) return in.ConsumeRandomLengthString(200);
  std::string text = g_issued[in.ConsumeIntegralInRange<size_t>(0, g_issued.size() - 1)].token;
  if (canonical == VarnexIdSize()) {
    char id[43];
    if (VarnexTokenToId(nullptr, text.data(), text.size(), id, sizeof id) != 0)
      vfuzz::fail("an issued token has no id", __FILE__, __LINE__);
    text.assign(id, sizeof id);
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0 && !text.empty(); --n) {
    size_t at = in.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
    text[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0)
    text.resize(in.ConsumeIntegralInRange<size_t>(0, text.size() + 4), 'A');
  return text;
}

Text make_text(FuzzedDataProvider &in, size_t canonical) {
  Text t;
  t.content = pick_content(in, canonical);
  t.buf = std::make_unique<Buffer>(t.content, false);
  t.ptr = t.buf->bytes.get();
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:  // a length shorter than the buffer
      t.len = in.ConsumeIntegralInRange<size_t>(0, t.content.size());
      break;
    case 1:  // the expected length, when the buffer holds that many bytes
      t.len = std::min(canonical, t.content.size());
      break;
    case 2:
      t.ptr = nullptr;
      t.len = canonical;
      break;
    default:
      t.len = t.content.size();
  }
  return t;
}

// A client address or agent: counted, NUL-terminated (negative length), or
// null. expect is what the library must store.
struct Client {
  std::unique_ptr<Buffer> buf;
  const char *ptr = nullptr;
  int len = 0;
  std::string expect;
};

Client make_client(FuzzedDataProvider &in) {
  Client c;
  std::string s = in.ConsumeRandomLengthString(64);
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return c;  // null
    case 1:
    case 2:
      c.buf = std::make_unique<Buffer>(s, true);
      c.len = -1 - in.ConsumeIntegralInRange(0, 3);
      c.expect = s.substr(0, s.find('\0'));
      break;
    case 3: {
      c.buf = std::make_unique<Buffer>(s, false);
      c.len = in.ConsumeIntegralInRange<int>(0, static_cast<int>(s.size()));
      c.expect = s.substr(0, static_cast<size_t>(c.len));
      break;
    }
    default:
      c.buf = std::make_unique<Buffer>(s, false);
      c.len = static_cast<int>(s.size());
      c.expect = s;
  }
  c.ptr = c.buf->bytes.get();
  return c;
}

uid_t pick_uid(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return 1000;
    case 1:
      return 1001;
    case 2:
      return kNoUid;
    default:
      return in.ConsumeIntegral<uid_t>();
  }
}

// The bytes of a canonical text of the given length, or nothing.
std::optional<std::vector<uint8_t>> canonical(const Text &t, size_t want_len, size_t want_bytes) {
  if (t.ptr == nullptr || t.len != want_len) return std::nullopt;
  auto bytes = vfuzz::ref_decode(t.view());
  if (!bytes || bytes->size() != want_bytes) return std::nullopt;
  return bytes;
}

Issued *issued(const Text &t) {
  if (t.ptr == nullptr) return nullptr;
  for (auto &i : g_issued)
    if (t.view() == i.token) return &i;
  return nullptr;
}

struct Info {
  int calls = 0;
  std::string id, ip, agent;
};

void take_info(void *data, const VarnexTokenInfo *info) {
  auto *out = static_cast<Info *>(data);
  ++out->calls;
  out->id.assign(info->id, info->id_len);
  out->ip.assign(info->ip, info->ip_len);
  out->agent.assign(info->agent, info->agent_len);
}

void check_info(const Issued &i) {
  Info info;
  FUZZ_CHECK(VarnexGetInfo(g_ctx, i.token.data(), i.token.size(), &info, take_info) ==
             (i.live ? 0 : -1));
  if (!i.live) return;
  FUZZ_CHECK(info.calls == 1);
  FUZZ_CHECK(info.ip == i.ip && info.agent == i.agent);
}

void issue(uid_t uid, const Client &ip, const Client &agent, size_t cap) {
  auto buf = std::make_unique<char[]>(cap + 1);
  int rc = VarnexCreateToken(g_ctx, uid, ip.ptr, ip.len, agent.ptr, agent.len, buf.get(), cap);
  bool can = uid != kNoUid && ip.ptr != nullptr && agent.ptr != nullptr && cap == VarnexTokenSize();
  FUZZ_CHECK(rc == (can ? 0 : -1));
  if (rc != 0) return;
  Issued i{std::string(buf.get(), cap), true, ip.expect, agent.expect, uid};
  FUZZ_CHECK(VarnexIsValidToken(g_ctx, i.token.data(), i.token.size()) == 1);
  FUZZ_CHECK(VarnexIsTrusted(g_ctx, uid, i.token.data(), i.token.size()) == 1);
  check_info(i);
  g_issued.push_back(std::move(i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::make_root();
  // Events name the account, so its owners must be found without the host's
  // own user database.
  vfuzz::use_fake_users(
      "alice:x:1000:1000::/home/alice:/bin/sh\n"
      "bob:x:1001:1001::/home/bob:/bin/sh\n");
  if (VarnexInitialize(&g_ctx) != 0) vfuzz::fail("VarnexInitialize", __FILE__, __LINE__);
  for (uid_t uid : {1000u, 1001u}) {
    char token[86];
    if (VarnexCreateToken(g_ctx, uid, "192.0.2.1", -1, "seed", -1, token, sizeof token) != 0)
      vfuzz::fail("VarnexCreateToken", __FILE__, __LINE__);
    g_issued.push_back({std::string(token, sizeof token), true, "192.0.2.1", "seed", uid});
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t kToken = VarnexTokenSize(), kId = VarnexIdSize();
  int op = in.ConsumeIntegralInRange(0, 14);
  uid_t uid = pick_uid(in);
  bool by_id =
      op == 6 || op == 9 || op == 13 || op == 14 || ((op == 11 || op == 12) && in.ConsumeBool());
  Text t = make_text(in, by_id ? kId : kToken);
  auto token_bytes = canonical(t, kToken, 64);
  auto id_bytes = canonical(t, kId, 32);
  Issued *genuine = issued(t);
  // The issued token whose id the text is, if any.
  Issued *named = nullptr;
  if (id_bytes)
    for (auto &i : g_issued)
      if (std::memcmp(vfuzz::ref_decode(i.token)->data(), id_bytes->data(), 32) == 0) named = &i;

  switch (op) {
    case 0: {  // the id of a token, into a buffer of the size the caller says
      size_t cap = in.ConsumeBool() ? kId : in.ConsumeIntegralInRange<size_t>(0, 100);
      auto id = std::make_unique<char[]>(cap + 1);
      VarnexContext *ctx = in.ConsumeBool() ? g_ctx : nullptr;
      int rc = VarnexTokenToId(ctx, t.ptr, t.len, id.get(), cap);
      FUZZ_CHECK(rc == (token_bytes && cap == kId ? 0 : -1));
      if (rc == 0)
        FUZZ_CHECK(std::string(id.get(), kId) == vfuzz::ref_encode(token_bytes->data(), 32));
      break;
    }
    case 1:
      FUZZ_CHECK(VarnexIsValidToken(g_ctx, t.ptr, t.len) == (genuine ? 1 : 0));
      break;
    case 2:
      if (VarnexIsTrusted(g_ctx, uid, t.ptr, t.len) == 1) FUZZ_CHECK(genuine && genuine->live);
      break;
    case 3: {
      Client ip = make_client(in), agent = make_client(in);
      int rc = VarnexTrust(g_ctx, uid, t.ptr, t.len, ip.ptr, ip.len, agent.ptr, agent.len);
      bool can = genuine && genuine->live && uid != kNoUid && ip.ptr && agent.ptr;
      FUZZ_CHECK(rc == (can ? 0 : -1));
      if (rc != 0) break;
      genuine->ip = ip.expect;
      genuine->agent = agent.expect;
      genuine->owner = uid;
      FUZZ_CHECK(VarnexIsTrusted(g_ctx, uid, t.ptr, t.len) == 1);
      check_info(*genuine);
      break;
    }
    case 4: {
      Info info;
      int rc = VarnexGetInfo(g_ctx, t.ptr, t.len, &info, take_info);
      if (rc == 0) {
        FUZZ_CHECK(token_bytes && info.calls == 1);
        FUZZ_CHECK(info.id == vfuzz::ref_encode(token_bytes->data(), 32));
      }
      if (genuine) check_info(*genuine);
      break;
    }
    case 5:
      VarnexDestroyToken(g_ctx, t.ptr, t.len);
      // Destroying goes by the id part: every issued token with that id goes.
      if (token_bytes)
        for (auto &i : g_issued)
          if (std::memcmp(vfuzz::ref_decode(i.token)->data(), token_bytes->data(), 32) == 0)
            i.live = false;
      if (genuine) check_info(*genuine);
      break;
    case 6: {
      int rc = VarnexUntrust(g_ctx, uid, t.ptr, t.len);
      if (rc == 0) FUZZ_CHECK(uid != kNoUid && canonical(t, kId, 32));
      break;
    }
    case 7: {
      Client ip = make_client(in), agent = make_client(in);
      int rc = VarnexTrustedFailed(g_ctx, t.ptr, t.len, ip.ptr, ip.len, agent.ptr, agent.len);
      if (rc == 0) FUZZ_CHECK(token_bytes);
      break;
    }
    case 8:
      if (VarnexIsTrustedLocked(g_ctx, t.ptr, t.len) == 1) FUZZ_CHECK(token_bytes);
      break;
    case 9:
      VarnexTrustedUnlock(g_ctx, t.ptr, t.len);
      break;
    case 11: {  // token text or id: the tag of a text is not checked
      VarnexLockState state;
      int rc = VarnexGetTokenLockState(g_ctx, t.ptr, t.len, in.ConsumeBool() ? &state : nullptr);
      FUZZ_CHECK(rc >= -1 && rc <= 1);
      if (rc != -1) FUZZ_CHECK(token_bytes || id_bytes);
      if (named && named->live) FUZZ_CHECK(rc != -1);
      break;
    }
    case 12: {
      int rc = VarnexResetTokenFailures(g_ctx, t.ptr, t.len);
      if (rc == 0) FUZZ_CHECK(token_bytes || id_bytes);
      break;
    }
    case 13: {
      uid_t owner = 0;
      int rc = VarnexGetTokenOwner(g_ctx, t.ptr, t.len, &owner);
      FUZZ_CHECK(rc >= -1 && rc <= 1);
      if (rc == 1) FUZZ_CHECK(named && named->live && owner == named->owner);
      if (named) FUZZ_CHECK(rc == (named->live ? 1 : 0));
      if (rc != -1) FUZZ_CHECK(id_bytes);
      break;
    }
    case 14: {
      int rc = VarnexDestroyTokenById(g_ctx, t.ptr, t.len);
      FUZZ_CHECK(rc == (id_bytes ? 0 : -1));
      if (rc == 0 && named) named->live = false;
      if (named) check_info(*named);
      break;
    }
    default: {
      if (g_issued.size() >= kMaxIssued) break;
      Client ip = make_client(in), agent = make_client(in);
      issue(uid, ip, agent, in.ConsumeBool() ? kToken : in.ConsumeIntegralInRange<size_t>(0, 100));
    }
  }
  return 0;
}
