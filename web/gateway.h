// SPDX-License-Identifier: MIT
// The gateway: the handlers of handlers.h on their routes, over cpp-httplib.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config.h"
#include "devices.h"
#include "handlers.h"
#include "session.h"
#include "sign_in.h"

namespace httplib {
class Server;
}

namespace varnexweb {

class Gateway {
 public:
  Gateway(Config c, Key key, std::unique_ptr<SignIn> sign_in, std::unique_ptr<Devices> devices,
          std::function<int64_t()> clock, AccountCheck accounts = account_exists);
  ~Gateway();
  // Serves until stop() (from a signal's thread); false when it cannot listen.
  bool serve(const ListenAddress &a, std::string *why);
  void stop();

 private:
  void routes();
  Handlers handlers_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace varnexweb
