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

#include "config.h"
#include "devices.h"
#include "pages.h"
#include "session.h"
#include "sign_in.h"
#include "sign_in_pool.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace varnexweb {

// The session cookie's name under TLS: a browser takes a __Host- cookie only
// from a secure page of this very host, so no neighbouring host or plain-HTTP
// page can plant one. Without TLS (--insecure-cookies) it is kPlainSessionCookie.
inline constexpr char kSessionCookie[] = "__Host-varnex_session";
inline constexpr char kPlainSessionCookie[] = "varnex_session";
inline constexpr char kDeviceCookie[] = "varnex_device";
inline constexpr char kPreCookie[] = "varnex_pre";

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

// One line of the auth log, at a syslog priority.
using LogSink = std::function<void(int priority, const std::string &line)>;
// syslog(3) to LOG_AUTHPRIV.
void syslog_sink(int priority, const std::string &line);

// Whether uid is still the account named user; nullopt when the user
// database cannot answer.
using AccountCheck = std::function<std::optional<bool>(uid_t uid, const std::string &user)>;
// The platform's user database (NSS).
std::optional<bool> account_exists(uid_t uid, const std::string &user);

class Handlers {
 public:
  Handlers(Config c, Key key, std::unique_ptr<SignIn> sign_in, std::unique_ptr<Devices> devices,
           std::function<int64_t()> clock, LogSink log = syslog_sink,
           AccountCheck accounts = account_exists);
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

 private:
  struct Call;
  Call call(const httplib::Request &req, httplib::Response &res);
  bool allowed(Call &k);
  std::optional<Session> session(Call &k);
  void set_cookie(Call &k, const std::string &name, const std::string &value,
                  std::optional<int64_t> max_age = std::nullopt);
  void log(int priority, const char *what, const Call &k, const std::string &user,
           const std::string &outcome);
  void show_sign_in(Call &k, int status, SignInPage p);
  const char *session_cookie() const;
  bool still_valid(const Session &s, int64_t now);
  bool checked(const std::string &what, int64_t now, bool unknown,
               const std::function<std::optional<bool>()> &ask);
  void forget_check(const std::string &what);

  Config c_;
  Key key_;
  SignInPool sign_in_;
  std::unique_ptr<Devices> devices_;
  std::function<int64_t()> now_;
  LogSink log_;
  AccountCheck accounts_;
  EndedSessions ended_;
  // Recent answers on whether a session's account and device still exist,
  // so that a check does not ask NSS and the daemon on every request.
  std::mutex checks_mu_;
  std::map<std::string, std::pair<bool, int64_t>> checks_;
};

}  // namespace varnexweb
