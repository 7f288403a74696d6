// The gateway's endpoints, one member function each: what a request under
// /_varnex/ gets, with the password check and the device store passed in, so
// that each one runs in process without a server, PAM or the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "devices.h"
#include "pages.h"
#include "session.h"
#include "sign_in.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace varnexweb {

inline constexpr char kSessionCookie[] = "varnex_session";
inline constexpr char kDeviceCookie[] = "varnex_device";
inline constexpr char kPreCookie[] = "varnex_pre";
// Set by the pages' script (not HttpOnly): the browser's UTC offset, for times.
inline constexpr char kTzCookie[] = "varnex_tz";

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

// When each device first signed in through this gateway (the daemon keeps
// only its last use), in the state directory.
class FirstUse {
 public:
  explicit FirstUse(std::string path);
  void note(const std::string &id, int64_t at);
  int64_t of(const std::string &id);  // 0 when not known

 private:
  static constexpr size_t kMaxRecords = 100000;
  std::string path_;
  std::mutex mu_;
  std::map<std::string, int64_t> first_;
};

// One line of the auth log, at a syslog priority.
using LogSink = std::function<void(int priority, const std::string &line)>;
// syslog(3) to LOG_AUTHPRIV.
void syslog_sink(int priority, const std::string &line);

class Handlers {
 public:
  Handlers(Config c, Key key, std::unique_ptr<SignIn> sign_in, std::unique_ptr<Devices> devices,
           std::function<int64_t()> clock, LogSink log = syslog_sink);
  ~Handlers();
  Handlers(const Handlers &) = delete;
  Handlers &operator=(const Handlers &) = delete;

  // GET /_varnex/auth: nginx's auth_request check.
  void auth(const httplib::Request &req, httplib::Response &res);
  // GET and POST /_varnex/sign-in.
  void sign_in_form(const httplib::Request &req, httplib::Response &res);
  void sign_in(const httplib::Request &req, httplib::Response &res);
  // GET and POST /_varnex/devices: the list, and forgetting from it.
  void devices(const httplib::Request &req, httplib::Response &res);
  void forget_devices(const httplib::Request &req, httplib::Response &res);
  // GET and POST /_varnex/sign-out.
  void sign_out_form(const httplib::Request &req, httplib::Response &res);
  void sign_out(const httplib::Request &req, httplib::Response &res);
  // Any answer without a body of its own: a page for an unknown path.
  void error(const httplib::Request &req, httplib::Response &res);

  struct Call;

 private:
  Call call(const httplib::Request &req, httplib::Response &res);
  bool allowed(Call &k);
  std::optional<Session> session(Call &k);
  void set_cookie(Call &k, const std::string &name, const std::string &value,
                  std::optional<int64_t> max_age = std::nullopt);
  void log(int priority, const char *what, const Call &k, const std::string &user,
           const std::string &outcome);
  void show_sign_in(Call &k, int status, SignInPage p);
  // Whether the account still trusts the device a session was remembered
  // with; asked of the daemon at most every few seconds per account.
  bool device_known(uid_t uid, const std::string &id);
  void forget_cached(uid_t uid);

  Config c_;
  Key key_;
  std::unique_ptr<SignIn> sign_in_;
  std::unique_ptr<Devices> devices_;
  std::function<int64_t()> now_;
  LogSink log_;
  EndedSessions ended_;
  FirstUse first_use_;
  struct Known {
    int64_t at = 0;
    std::vector<std::string> ids;
  };
  std::mutex known_mu_;
  std::map<uid_t, Known> known_;
};

}  // namespace varnexweb
