// The gateway: nginx's auth_request check and the sign-in, devices and
// sign-out pages, over cpp-httplib.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.h"
#include "devices.h"
#include "session.h"

namespace httplib {
class Server;
}

namespace varnexweb {

// The sessions ended by sign-out before their time: remembered (in the state
// directory, so a restart does not revive them) until they would have expired.
class EndedSessions {
 public:
  explicit EndedSessions(std::string path);
  void load(int64_t now);
  void end(const std::string &sid, int64_t expires);
  bool ended(const std::string &sid);

 private:
  std::string path_;
  std::mutex mu_;
  std::map<std::string, int64_t> ended_;
};

class Gateway {
 public:
  Gateway(Config c, Key key, std::unique_ptr<Devices> devices, std::function<int64_t()> clock);
  ~Gateway();
  // Serves until stop() (from a signal's thread); false when it cannot listen.
  bool serve(const ListenAddress &a, std::string *why);
  void stop();

 private:
  void routes();
  Config c_;
  Key key_;
  std::unique_ptr<Devices> devices_;
  std::function<int64_t()> now_;
  EndedSessions ended_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace varnexweb
