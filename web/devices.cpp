// SPDX-License-Identifier: MIT
#include "devices.h"

#include <algorithm>

#include "client.h"
#include "protocol.h"

namespace varnexweb {
namespace {

// Through the daemon, which keeps the host's lockout: the gateway itself
// loads no database code and holds none of the library's secrets.
class DaemonDevices final : public Devices {
 public:
  // Drops the off flag: a lockout that is switched off gives a list, while one that cannot be
  // asked gives nullopt.
  std::optional<std::vector<Device>> list(uid_t uid) override {
    bool off = false;
    return pages(uid, &off);
  }
  // Overrides the inherited version because that one sees only list(), where a lockout that is off
  // looks like one that has forgotten the device.
  std::optional<bool> trusts(uid_t uid, const std::string &id) override {
    bool off = false;
    const auto all = pages(uid, &off);
    if (!all || off) return std::nullopt;
    return std::any_of(all->begin(), all->end(), [&](const Device &d) { return d.id == id; });
  }
  bool untrust(uid_t uid, const std::string &id) override {
    return client_.untrust(uid, id) == varnexd::Status::ok;
  }
  std::string name() const override { return "the daemon at " + client_.socket(); }

 private:
  // Collects the whole list in pages of up to 100. The number of entries held so far is the next
  // offset: with a total of 250 and full pages the calls pass 0, 100 and 200.
  std::optional<std::vector<Device>> pages(uid_t uid, bool *off) {
    std::vector<Device> out;
    int64_t total = 0;
    do {
      std::vector<varnexd::Device> page;
      const auto st = client_.devices(uid, static_cast<int64_t>(out.size()), 100, &page, &total);
      if (st == varnexd::Status::off) {  // the module trusts nothing then
        *off = true;
        return out;
      }
      if (st != varnexd::Status::ok) return std::nullopt;
      // Without this an empty page would leave the offset unchanged and the loop could run forever
      // when total exceeds what arrives.
      if (page.empty()) break;
      for (auto &d : page)
        out.push_back(Device{std::move(d.id), std::move(d.ip), std::move(d.agent), d.since,
                             d.lock.locked ? d.lock.until : 0});
    } while (static_cast<int64_t>(out.size()) < total);
    return out;
  }
  varnexd::Client client_;
};

}  // namespace

std::optional<bool> Devices::trusts(uid_t uid, const std::string &id) {
  const auto all = list(uid);
  if (!all) return std::nullopt;
  return std::any_of(all->begin(), all->end(), [&](const Device &d) { return d.id == id; });
}

std::unique_ptr<Devices> open_devices() { return std::make_unique<DaemonDevices>(); }

std::string token_id(std::string_view token) { return varnexd::wire::token_id(token); }

}  // namespace varnexweb
