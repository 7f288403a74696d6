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

#include "devices.h"
#include "session.h"

namespace httplib {
class Server;
}

namespace varnexweb {

struct Config {
  std::string listen = "127.0.0.1:9180";  // ADDR:PORT or a Unix socket path
  std::string pam_service = "peltovarnex-web";
  std::string state_dir;                  // empty: /var/lib/peltovarnex-web under VARNEX_ROOT
  bool insecure_cookies = false;
  std::string token_env = "VARNEX_TOKEN";
  Lifetimes life;
};

// Where --listen points: a TCP address, or a Unix socket path (host empty).
struct ListenAddress {
  std::string host;
  int port = 0;
  std::string path;
};
// nullopt for an address that is neither; *why says what is wrong.
std::optional<ListenAddress> parse_listen(const std::string &text, std::string *why);
// Why this configuration may not run, or "": cookies without Secure are only
// for a demo that nobody but this host can reach.
std::string config_problem(const Config &c, const ListenAddress &a);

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
  Gateway(Config c, Key key, std::unique_ptr<Devices> devices,
          std::function<int64_t()> clock);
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
