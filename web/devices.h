// SPDX-License-Identifier: MIT
// The signed-in user's trusted devices, as the lockout records them: listed
// for the devices page and forgotten from it, through the daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnexweb {

struct Device {
  std::string id;  // the token's id, never the token
  std::string ip;
  std::string agent;
  int64_t since = 0;         // trust given or last refreshed: its last use
  int64_t locked_until = 0;  // 0 when not locked
  int64_t first = 0;         // its first sign-in through this gateway, 0 when unknown
};

class Devices {
 public:
  virtual ~Devices() = default;
  // nullopt when the lockout cannot be asked.
  virtual std::optional<std::vector<Device>> list(uid_t uid) = 0;
  virtual bool untrust(uid_t uid, const std::string &id) = 0;
  // Whether uid still trusts the device id; nullopt when the lockout cannot
  // say (not asked, or off: then it trusts nothing, but forgot nothing).
  virtual std::optional<bool> trusts(uid_t uid, const std::string &id);
  // Where the answers come from, for the start-up line.
  virtual std::string name() const = 0;
};

// The lockout as this process can reach it.
std::unique_ptr<Devices> open_devices();

// The id of a token text; empty for anything that is not one.
std::string token_id(std::string_view token);

}  // namespace varnexweb
