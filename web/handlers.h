// SPDX-License-Identifier: MIT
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
#include "second_factor.h"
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
  // The second factor (second_factor.cpp): POST /_varnex/code, the code
  // after a right password; POST /_varnex/factors, enrolment and removal.
  void code(const httplib::Request &req, httplib::Response &res);
  void factors(const httplib::Request &req, httplib::Response &res);
  // POST /_varnex/passkey: a passkey's assertion in place of the code;
  // GET /_varnex/passkey.js: the script of the passkey pages.
  void passkey(const httplib::Request &req, httplib::Response &res);
  void passkey_script(const httplib::Request &req, httplib::Response &res);
  void set_factor_store(std::unique_ptr<FactorStore> store);

  struct Call;

 private:
  // What second_factor.cpp sees of a request (it cannot see Call).
  struct Visitor {
    std::string ip, agent;
    std::map<std::string, std::string> cookies;
    std::optional<Session> session;
    std::string cookie(const char *name) const {
      const auto it = cookies.find(name);
      return it == cookies.end() ? std::string() : it->second;
    }
  };
  std::optional<Visitor> visitor(const httplib::Request &req, httplib::Response &res);
  std::optional<uid_t> known_device(const std::string &user, const std::string &token);
  bool hold_for_code(httplib::Response &res, const std::string &ip, const std::string &agent,
                     SignInResult &r, std::optional<uid_t> known, const std::string &return_to);
  std::string with_factor_section(std::string page, const Session &s);
  bool hold_bound(httplib::Response &res, const Visitor &v, SignInResult &r,
                  const std::string &return_to);
  // The pending sign-in, checked against its cookie and the form's CSRF
  // token (a try counted); nullopt after answering that it has expired.
  std::optional<PendingSignIn> pending_of(const Visitor &v,
                                          std::optional<std::map<std::string, std::string>> &f,
                                          httplib::Response &res, std::string *pid);
  // The second factor was right: trust the device, open the session.
  void admit(httplib::Response &res, const Visitor &v, const std::string &pid,
             const PendingSignIn &p, const char *how);
  // The sign-in's prompt again (passkey and code as it asks them).
  std::string prompt_page(const std::string &pid, const PendingSignIn &p,
                          const std::vector<std::string> &messages);
  varnexd::PasskeyCeremony ceremony(const std::map<std::string, std::string> &f,
                                    const std::string &challenge) const;
  void factor_cookie(httplib::Response &res, const std::string &name, const std::string &value,
                     std::optional<int64_t> max_age = std::nullopt);
  void factor_log(int priority, const char *what, const Visitor &v, const std::string &user,
                  const std::string &outcome);
  std::shared_ptr<FactorState> factor_ = make_factor_state();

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
  void note_device(uid_t uid, const std::string &id, std::optional<bool> trusted);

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
  FirstUse first_use_;
};

}  // namespace varnexweb
