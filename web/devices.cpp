#include "devices.h"

#include "peltovarnex.h"
#include "text.h"

namespace varnexweb {
namespace {

// A context for one request: contexts belong to one thread at a time.
struct Context {
  VarnexContext *ctx = nullptr;
  Context() {
    if (VarnexInitialize(&ctx) != 0) ctx = nullptr;
  }
  ~Context() {
    if (ctx != nullptr) VarnexFinalize(ctx);
  }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
};

class LibraryDevices final : public Devices {
 public:
  std::optional<std::vector<Device>> list(uid_t uid) override {
    Context c;
    if (c.ctx == nullptr) return std::nullopt;
    std::vector<Device> out;
    auto collect = [](void *data, const VarnexEntry *e) {
      auto *v = static_cast<std::vector<Device> *>(data);
      v->push_back(Device{std::string(e->key, e->key_len), std::string(e->ip, e->ip_len),
                          std::string(e->agent, e->agent_len), static_cast<int64_t>(e->time), 0});
    };
    if (VarnexEnumTrustedTokens(c.ctx, uid, &out, collect) != 0) return std::nullopt;
    for (auto &d : out) {
      VarnexLockState st{};
      const int r = VarnexGetTokenLockState(c.ctx, d.id.data(), d.id.size(), &st);
      if (r < 0) return std::nullopt;
      if (r == 1) d.locked_until = st.until;
    }
    return out;
  }
  bool untrust(uid_t uid, const std::string &id) override {
    Context c;
    return c.ctx != nullptr && VarnexUntrust(c.ctx, uid, id.data(), id.size()) == 0;
  }
  std::string name() const override { return "the library in this process"; }
};

}  // namespace

std::unique_ptr<Devices> open_devices() { return std::make_unique<LibraryDevices>(); }

std::string token_id(std::string_view token) {
  if (!looks_like_token(token)) return {};
  std::string id(VarnexIdSize(), '\0');
  if (VarnexTokenToId(nullptr, token.data(), token.size(), id.data(), id.size()) != 0) return {};
  return id;
}

}  // namespace varnexweb
