#include "devices.h"

#include "client.h"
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

// The daemon when it answers; without one, the library in this process,
// which can open the database only as root (the PAM module's rule too).
class DaemonDevices final : public Devices {
 public:
  std::optional<std::vector<Device>> list(uid_t uid) override {
    std::vector<Device> out;
    int64_t total = 0;
    do {
      std::vector<varnexd::Device> page;
      const auto st = client_.devices(uid, static_cast<int64_t>(out.size()), 100, &page, &total);
      if (st == varnexd::Status::unreachable && out.empty()) return library_.list(uid);
      if (st == varnexd::Status::off) return out;  // the module trusts nothing then
      if (st != varnexd::Status::ok) return std::nullopt;
      if (page.empty()) break;
      for (auto &d : page)
        out.push_back(Device{std::move(d.id), std::move(d.ip), std::move(d.agent), d.since,
                             d.lock.locked ? d.lock.until : 0});
    } while (static_cast<int64_t>(out.size()) < total);
    return out;
  }
  bool untrust(uid_t uid, const std::string &id) override {
    const auto st = client_.untrust(uid, id);
    if (st == varnexd::Status::unreachable) return library_.untrust(uid, id);
    return st == varnexd::Status::ok;
  }
  std::string name() const override {
    return "the daemon at " + client_.socket() + " (without it, the library in this process)";
  }

 private:
  varnexd::Client client_;
  LibraryDevices library_;
};

}  // namespace

std::unique_ptr<Devices> open_devices() { return std::make_unique<DaemonDevices>(); }

std::string token_id(std::string_view token) {
  if (!looks_like_token(token)) return {};
  std::string id(VarnexIdSize(), '\0');
  if (VarnexTokenToId(nullptr, token.data(), token.size(), id.data(), id.size()) != 0) return {};
  return id;
}

}  // namespace varnexweb
