#include "devices.h"

#include "client.h"
#include "protocol.h"

namespace varnexweb {
namespace {

// Through the daemon, which keeps the host's lockout: the gateway itself
// loads no database code and holds none of the library's secrets.
class DaemonDevices final : public Devices {
 public:
  std::optional<std::vector<Device>> list(uid_t uid) override {
    std::vector<Device> out;
    int64_t total = 0;
    do {
      std::vector<varnexd::Device> page;
      const auto st = client_.devices(uid, static_cast<int64_t>(out.size()), 100, &page, &total);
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
    return client_.untrust(uid, id) == varnexd::Status::ok;
  }
  std::string name() const override { return "the daemon at " + client_.socket(); }

 private:
  varnexd::Client client_;
};

}  // namespace

std::unique_ptr<Devices> open_devices() { return std::make_unique<DaemonDevices>(); }

std::string token_id(std::string_view token) { return varnexd::wire::token_id(token); }

}  // namespace varnexweb
