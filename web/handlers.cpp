// SPDX-License-Identifier: MIT
#include "handlers.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <syslog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common.h"
#include "text.h"

namespace varnexweb {
namespace {

// Chromium keeps no cookie longer than 400 days.
constexpr int64_t kDeviceAge = 400LL * 24 * 3600;
// A session's last-seen time is written back at most this often.
constexpr int64_t kRefresh = 60;
constexpr size_t kMaxName = 256, kMaxPassword = 1024;
// How long an answer on a session's account or device is reused: a removed
// account or a device forgotten elsewhere (varnexctl, another gateway) signs
// out within this; one forgotten here, at once.
constexpr int64_t kRecheck = 5;
constexpr size_t kMaxChecks = 4096;

bool is_loopback(const std::string &ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return ip == "::1";
}

using Form = std::map<std::string, std::string>;

std::string field(const Form &f, const char *name) {
  const auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

void html(httplib::Response &res, int status, const std::string &body) {
  res.status = status;
  res.set_content(body, "text/html; charset=utf-8");
}

void redirect(httplib::Response &res, const std::string &to) {
  res.status = 303;
  res.set_header("Location", to);
}

// The browser's offset from UTC in minutes, as the pages' script keeps it.
std::optional<int> tz_offset(const std::string &text) {
  int v = 0;
  const char *end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || v < -16 * 60 || v > 16 * 60)
    return std::nullopt;
  return v;
}

std::optional<Form> form(const httplib::Request &req) {
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0) return std::nullopt;
  return parse_form(req.body);
}

}  // namespace

// What one request brings: its cookies, the client's address and agent.
struct Handlers::Call {
  const httplib::Request &req;
  httplib::Response &res;
  std::map<std::string, std::string> cookies;
  std::string ip;
  std::string agent;
  std::string cookie(const char *name) const {
    const auto it = cookies.find(name);
    return it == cookies.end() ? std::string() : it->second;
  }
};

// The path of a Referer from this site (nginx passes Host as the browser
// sent it): where the user came from, for a link back.
std::optional<std::string> referer_path(const Handlers::Call &k);

EndedSessions::EndedSessions(std::string path) : path_(std::move(path)) {}

void EndedSessions::load(int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::istringstream in(varnex::read_whole(path_).value_or(""));
  std::string sid;
  int64_t expires = 0;
  while (in >> sid >> expires)
    if (expires > now) ended_[sid] = expires;
  // Rewritten without the sessions that have expired meanwhile.
  const std::string tmp = path_ + ".new";
  std::ofstream out(tmp, std::ios::trunc);
  for (const auto &[s, e] : ended_) out << s << ' ' << e << '\n';
  out.close();
  if (out) ::rename(tmp.c_str(), path_.c_str());
}

void EndedSessions::end(const std::string &sid, int64_t expires) {
  std::lock_guard<std::mutex> lock(mu_);
  ended_[sid] = expires;
  std::ofstream(path_, std::ios::app) << sid << ' ' << expires << '\n';
}

bool EndedSessions::ended(const std::string &sid) {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_.count(sid) != 0;
}

std::optional<std::string> referer_path(const Handlers::Call &k) {
  const std::string from = k.req.get_header_value("Referer");
  const std::string host = k.req.get_header_value("Host");
  const std::string origin = "https://" + host;
  if (host.empty() || from.rfind(origin, 0) != 0 || from.size() == origin.size() ||
      from[origin.size()] != '/')
    return std::nullopt;
  return return_target(from.substr(origin.size()));
}

FirstUse::FirstUse(std::string path) : path_(std::move(path)) {
  std::istringstream in(varnex::read_whole(path_).value_or(""));
  std::string id;
  int64_t at = 0;
  while (in >> id >> at) first_.emplace(id, at);
}

void FirstUse::note(const std::string &id, int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (first_.size() >= kMaxRecords || !first_.emplace(id, at).second) return;
  std::ofstream(path_, std::ios::app) << id << ' ' << at << '\n';
}

int64_t FirstUse::of(const std::string &id) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = first_.find(id);
  return it == first_.end() ? 0 : it->second;
}

void syslog_sink(int priority, const std::string &line) {
  syslog(LOG_AUTHPRIV | priority, "%s", line.c_str());
}

std::optional<bool> account_exists(uid_t uid, const std::string &user) {
  varnex::UserEntry e;
  switch (varnex::find_user(uid, &e)) {
    case varnex::UserLookup::found:
      // A uid given to a new account after userdel is not the old account.
      return user == e.pw.pw_name;
    case varnex::UserLookup::missing:
      return false;
    case varnex::UserLookup::failed:
      break;
  }
  return std::nullopt;
}

Handlers::Handlers(Config c, Key key, std::unique_ptr<SignIn> sign_in,
                   std::unique_ptr<Devices> devices, std::function<int64_t()> clock, LogSink log,
                   AccountCheck accounts)
    : c_(std::move(c)),
      key_(key),
      sign_in_(std::move(sign_in),
               SignInLimits{.threads = c_.sign_in_threads,
                            .queue = c_.sign_in_queue,
                            .per_address = c_.sign_ins_per_address,
                            .fail_delay = std::chrono::milliseconds(c_.fail_delay_ms)}),
      devices_(std::move(devices)),
      now_(std::move(clock)),
      log_(std::move(log)),
      accounts_(std::move(accounts)),
      ended_(c_.state_dir + "/ended-sessions"),
      first_use_(c_.state_dir + "/first-use") {
  ended_.load(now_());
}

Handlers::~Handlers() { explicit_bzero(key_.data(), key_.size()); }

// Every request: the client as nginx saw it, and the headers every answer carries.
Handlers::Call Handlers::call(const httplib::Request &req, httplib::Response &res) {
  Call k{req, res, parse_cookies(req.get_header_value("Cookie")), req.remote_addr,
         req.get_header_value("User-Agent")};
  // Only nginx says who its client is: an empty address is the Unix socket's
  // peer, others must be listed. Anyone else reaching the gateway directly is
  // the client, whatever it claims.
  const bool proxy =
      req.remote_addr.empty() ||
      std::any_of(c_.trusted_proxies.begin(), c_.trusted_proxies.end(),
                  [&](const std::string &p) { return same_address(p, req.remote_addr); });
  if (proxy) {
    std::string real = req.get_header_value("X-Real-IP");
    if (real.empty()) {
      // The last entry is the one the proxy added; those before it are the
      // client's word.
      const std::string fwd = req.get_header_value("X-Forwarded-For");
      const auto comma = fwd.rfind(',');
      real = fwd.substr(comma == std::string::npos ? 0 : comma + 1);
      real.erase(0, real.find_first_not_of(' '));
      real.erase(real.find_last_not_of(' ') + 1);
    }
    if (is_address(real)) k.ip = real;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "same-origin");
  // Scripts: the pages' one inline script by its hash and, with passkeys,
  // the gateway's passkey script by its exact URL (not 'self', which would
  // take any script of the application behind the same origin).
  std::string scripts = "'" + tz_script_hash() + "'";
  if (!c_.passkey_origin.empty()) scripts += " " + c_.passkey_origin + "/_varnex/passkey.js";
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; script-src " + scripts +
                     "; form-action 'self'; frame-ancestors 'none'");
  return k;
}

// Cookies without Secure travel in the clear: only a client on this host.
bool Handlers::allowed(Call &k) {
  if (!c_.insecure_cookies || is_loopback(k.ip)) return true;
  html(k.res, 403,
       message_page("Refused", "This gateway runs without TLS and serves this host only."));
  return false;
}

void Handlers::set_cookie(Call &k, const std::string &name, const std::string &value,
                          std::optional<int64_t> max_age) {
  std::string line = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
  if (!c_.insecure_cookies) line += "; Secure";
  if (max_age) line += "; Max-Age=" + std::to_string(*max_age);
  k.res.set_header("Set-Cookie", line);
}

// One line per sign-in, refusal and change, to the auth log. Names and
// agents come from outside: only printable characters, cut short.
void Handlers::log(int priority, const char *what, const Call &k, const std::string &user,
                   const std::string &outcome) {
  log_(priority, std::string(what) + " user=" + printable(user, 64) + " rhost=" + k.ip +
                     " agent=\"" + printable(k.agent, 128) +
                     "\" outcome=" + printable(outcome, 200));
}

const char *Handlers::session_cookie() const {
  return c_.insecure_cookies ? kPlainSessionCookie : kSessionCookie;
}

// The answer for what (cached for kRecheck seconds); unknown when ask cannot
// tell, which is not kept. A "no" outlives its time while ask cannot tell:
// a session ended by a forgotten device stays ended while the daemon is down.
bool Handlers::checked(const std::string &what, int64_t now, bool unknown,
                       const std::function<std::optional<bool>()> &ask) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(checks_mu_);
    const auto it = checks_.find(what);
    if (it != checks_.end()) {
      if (now >= it->second.second && now - it->second.second < kRecheck) return it->second.first;
      refused = !it->second.first;
    }
  }
  const auto answer = ask();
  if (!answer) return unknown && !refused;
  std::lock_guard<std::mutex> lock(checks_mu_);
  if (checks_.size() >= kMaxChecks) checks_.clear();
  checks_[what] = {*answer, now};
  return *answer;
}

// What this gateway itself just did to a device stands in for the daemon's
// answer: a device forgotten here ends its sessions at their next request.
// nullopt when it is not known how it went.
void Handlers::note_device(uid_t uid, const std::string &id, std::optional<bool> trusted) {
  const std::string what = "device " + std::to_string(uid) + " " + id;
  std::lock_guard<std::mutex> lock(checks_mu_);
  if (!trusted) {
    checks_.erase(what);
    return;
  }
  if (checks_.size() >= kMaxChecks) checks_.clear();
  checks_[what] = {*trusted, now_()};
}

// A session ends with its account (a user database that cannot answer
// admits nobody) and with its device once the lockout forgot it (a lockout
// that cannot answer ends nothing: the device check is the lockout's
// promise, the account check the host's).
bool Handlers::still_valid(const Session &s, int64_t now) {
  const std::string uid = std::to_string(s.uid);
  if (!checked("account " + uid + " " + s.user, now, false,
               [&] { return accounts_(s.uid, s.user); }))
    return false;
  return s.device.empty() || checked("device " + uid + " " + s.device, now, true,
                                     [&] { return devices_->trusts(s.uid, s.device); });
}

// The signed-in session of this request, if any; written back when its
// last-seen time is old, so that the idle expiry counts from the last use.
std::optional<Session> Handlers::session(Call &k) {
  const std::string value = k.cookie(session_cookie());
  if (value.empty()) return std::nullopt;
  const int64_t now = now_();
  auto sess = decode_session(key_, value, now, c_.life);
  if (!sess || ended_.ended(sess->sid) || !still_valid(*sess, now)) return std::nullopt;
  if (now - sess->seen >= kRefresh) {
    sess->seen = now;
    set_cookie(k, session_cookie(), encode_session(key_, *sess));
  }
  return sess;
}

// The pre-sign-in cookie binds the sign-in form's CSRF token to this browser.
void Handlers::show_sign_in(Call &k, int status, SignInPage p) {
  std::string pre = k.cookie(kPreCookie);
  if (!is_base64url(pre, 43)) {
    pre = random_text(32);
    set_cookie(k, kPreCookie, pre);
  }
  p.csrf = csrf_token(key_, "pre:" + pre);
  if (!p.remember_set) p.remember = looks_like_token(k.cookie(kDeviceCookie));
  html(k.res, status, sign_in_page(p));
}

void Handlers::auth(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  const auto sess = session(k);
  if (!sess) {
    res.status = 401;
    return;
  }
  res.status = 200;
  res.set_header("X-Varnex-User", sess->user);
}

void Handlers::sign_in_form(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  // nginx sends a browser without a session here by an internal redirect:
  // it is sent on to this page, with where it was going.
  const std::string from = req.get_header_value("X-Varnex-Return");
  if (!from.empty() && from.rfind("/_varnex/", 0) != 0) {
    redirect(res, "/_varnex/sign-in?rd=" + url_encode(return_target(from).value_or("/")));
    res.status = 302;
    return;
  }
  SignInPage p;
  p.return_to = return_target(req.get_param_value("rd")).value_or("/");
  if (!k.cookie(session_cookie()).empty() && !session(k)) {
    // A session that ran out (or was ended elsewhere): said so, calmly.
    p.messages.push_back(
        "Your session has ended, after a while without use or when this device was "
        "forgotten. Sign in again to go on where you were.");
    p.calm = true;
    p.state = "session ended";
    set_cookie(k, session_cookie(), "", 0);
  }
  show_sign_in(k, 200, p);
}

void Handlers::sign_in(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  auto f = form(req);
  SignInPage p;
  if (f) {
    p.return_to = return_target(field(*f, "rd")).value_or("/");
    p.user = field(*f, "username").substr(0, kMaxName);
    p.remember = field(*f, "remember") == "1";
    p.remember_set = true;
  }
  const std::string pre = k.cookie(kPreCookie);
  if (!f || !csrf_ok(key_, "pre:" + pre, field(*f, "csrf"))) {
    log(LOG_WARNING, "sign-in refused", k, p.user, "no valid CSRF token");
    p.messages.push_back(
        "This sign-in form had expired, so nothing was checked. Please enter your password "
        "again.");
    p.calm = true;
    p.state = "form expired";
    p.fix = p.user.empty() ? SignInPage::Fix::user : SignInPage::Fix::password;
    show_sign_in(k, 403, p);
    return;
  }
  SignInRequest in;
  in.service = c_.pam_service;
  in.token_env = c_.token_env;
  in.user = p.user;
  in.password = field(*f, "password");
  for (auto &[name, value] : *f) explicit_bzero(value.data(), value.size());
  // A name goes into a header for the application: no control characters.
  const bool plain_name = std::none_of(in.user.begin(), in.user.end(),
                                       [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (in.user.empty() || !plain_name || in.password.empty() || in.password.size() > kMaxPassword) {
    explicit_bzero(in.password.data(), in.password.size());
    p.messages.push_back("Enter your user name and password.");
    p.state = "enter your name and password";
    p.fix = in.user.empty() || !plain_name ? SignInPage::Fix::user : SignInPage::Fix::password;
    show_sign_in(k, 400, p);
    return;
  }
  // A browser not to be remembered presents no token, and keeps none.
  if (p.remember) in.token = k.cookie(kDeviceCookie);
  if (!looks_like_token(in.token)) in.token.clear();
  in.rhost = k.ip;
  in.agent = printable(k.agent, 120);
  const std::optional<uid_t> known = known_device(in.user, in.token);
  auto answer = sign_in_.check(in);
  if (!answer) {
    log(LOG_WARNING, "sign-in refused", k, p.user, "too many sign-ins under way");
    k.res.set_header("Retry-After", "10");
    p.messages.push_back(
        "Too many sign-ins are under way right now. Please try again in a moment.");
    show_sign_in(k, 503, p);
    return;
  }
  SignInResult &r = *answer;
  if (!r.ok) {
    log(LOG_NOTICE, "sign-in failed", k, p.user, r.outcome);
    const auto tz = tz_offset(k.cookie(kTzCookie));
    bool locked = false;
    for (const auto &m : r.messages) {
      const auto lock = explain_lock(m, tz);
      locked = locked || lock.has_value();
      p.messages.push_back(lock.value_or(m));
    }
    if (p.messages.empty())
      p.messages.push_back(
          "The user name or password is wrong. Check them (and Caps Lock) and try again.");
    p.state = locked ? "locked" : "try again";
    p.fix = SignInPage::Fix::password;
    show_sign_in(k, 401, p);
    return;
  }
  if (hold_for_code(k.res, k.ip, k.agent, r, known, p.return_to)) return;
  // A new session at every sign-in, so that none planted before it is
  // carried over; the pre-sign-in cookie has served.
  const int64_t now = now_();
  std::string device = token_id(r.token);
  std::string outcome = "success";
  if (!p.remember && !device.empty()) {
    // The stack issues a token at every sign-in without one: the account
    // stops trusting it at once, and the browser never sees it.
    const bool withdrawn = devices_->untrust(r.uid, device);
    outcome =
        withdrawn ? "success, not remembered" : "success, not remembered, token not withdrawn";
    note_device(r.uid, device, withdrawn ? std::optional<bool>(false) : std::nullopt);
    device.clear();
  } else if (!device.empty()) {
    // The stack has just trusted the device: no earlier answer stands.
    note_device(r.uid, device, true);
    set_cookie(k, kDeviceCookie, r.token, kDeviceAge);
    first_use_.note(device, now);
    outcome += " device=" + device.substr(0, 8);
  }
  explicit_bzero(r.token.data(), r.token.size());
  const Session sess{random_text(24), r.uid, r.user, now, now, device};
  set_cookie(k, session_cookie(), encode_session(key_, sess));
  set_cookie(k, kPreCookie, "", 0);
  log(LOG_NOTICE, "sign-in", k, r.user, outcome);
  redirect(res, p.return_to);
}

void Handlers::devices(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  const auto sess = session(k);
  if (!sess) {
    redirect(res, "/_varnex/sign-in?rd=" + url_encode("/_varnex/devices"));
    return;
  }
  DevicesPage p;
  p.user = sess->user;
  p.csrf = csrf_token(key_, "sid:" + sess->sid);
  p.current_id = token_id(k.cookie(kDeviceCookie));
  p.back = return_target(req.get_param_value("rd")).value_or(referer_path(k).value_or("/"));
  if (p.back.rfind("/_varnex/", 0) == 0) p.back = "/";
  const std::string done = req.get_param_value("done");
  if (done == "forgot") p.notice = "The device is forgotten.";
  if (done == "forgot-others") p.notice = "All other devices are forgotten.";
  auto list = devices_->list(sess->uid);
  if (!list) {
    html(res, 503,
         message_page("Your devices", "The devices cannot be listed now; try again later."));
    return;
  }
  p.devices = std::move(*list);
  // The library's agent of a device signed in here is "SERVICE (browser)".
  const std::string ours = c_.pam_service + " (";
  for (auto &d : p.devices) {
    if (d.agent.rfind(ours, 0) == 0 && d.agent.back() == ')')
      d.agent = d.agent.substr(ours.size(), d.agent.size() - ours.size() - 1);
    d.first = first_use_.of(d.id);
  }
  html(res, 200, with_factor_section(devices_page(p), *sess));
}

void Handlers::forget_devices(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  const auto sess = session(k);
  const auto f = form(req);
  if (!sess || !f || !csrf_ok(key_, "sid:" + sess->sid, field(*f, "csrf"))) {
    log(LOG_WARNING, "devices refused", k, sess ? sess->user : "", "no session or CSRF token");
    html(res, 403,
         message_page("Page expired",
                      "This page had expired, so nothing was changed. Sign in and try again."));
    return;
  }
  const std::string action = field(*f, "action");
  const std::string current = token_id(k.cookie(kDeviceCookie));
  auto list = devices_->list(sess->uid);
  if (!list) {
    html(res, 503,
         message_page("Your devices", "The devices cannot be changed now; try again later."));
    return;
  }
  bool ok = true, own = false;
  std::string forgotten;
  for (const auto &d : *list) {
    const bool chosen =
        action == "forget" ? d.id == field(*f, "id") : action == "forget-others" && d.id != current;
    if (!chosen) continue;
    const bool untrusted = devices_->untrust(sess->uid, d.id);
    ok = untrusted && ok;
    note_device(sess->uid, d.id, untrusted ? std::optional<bool>(false) : std::nullopt);
    own = own || (untrusted && d.id == sess->device);
    forgotten += (forgotten.empty() ? "" : ",") + d.id.substr(0, 8);
    // The browser forgets a forgotten device's token too.
    if (d.id == current) set_cookie(k, kDeviceCookie, "", 0);
  }
  log(LOG_NOTICE, "devices forgotten", k, sess->user,
      (ok ? "success" : "failure") + std::string(" devices=") +
          (forgotten.empty() ? "none" : forgotten));
  if (!ok) {
    html(res, 503,
         message_page("Your devices", "Not every device could be forgotten; try again later."));
    return;
  }
  const std::string back = return_target(field(*f, "rd")).value_or("/");
  if (own) {
    // A session ends with its device, this browser's own too.
    ended_.end(sess->sid, sess->created + c_.life.absolute);
    set_cookie(k, session_cookie(), "", 0);
    html(res, 200, signed_out_page("This device is forgotten, and you are signed out on it."));
    return;
  }
  redirect(res, std::string(action == "forget" ? "/_varnex/devices?done=forgot"
                                               : "/_varnex/devices?done=forgot-others") +
                    (back == "/" ? "" : "&rd=" + url_encode(back)));
}

void Handlers::sign_out_form(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  const auto sess = session(k);
  if (!sess) {
    html(res, 200, sign_out_page("", "", false));
    return;
  }
  const bool remembered =
      !sess->device.empty() && token_id(k.cookie(kDeviceCookie)) == sess->device;
  html(res, 200, sign_out_page(sess->user, csrf_token(key_, "sid:" + sess->sid), remembered));
}

void Handlers::sign_out(const httplib::Request &req, httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return;
  const auto sess = session(k);
  const auto f = form(req);
  if (!sess || !f || !csrf_ok(key_, "sid:" + sess->sid, field(*f, "csrf"))) {
    html(res, 403,
         message_page("Page expired",
                      "This page had expired, so nothing was changed. Sign in and try again."));
    return;
  }
  ended_.end(sess->sid, sess->created + c_.life.absolute);
  set_cookie(k, session_cookie(), "", 0);
  std::string outcome = "success";
  // The form's box is ticked while this sign-in's device is remembered:
  // unticked, it is forgotten. A browser signed in without being remembered
  // keeps whatever it held before.
  if (field(*f, "remember") != "1") {
    const std::string id = token_id(k.cookie(kDeviceCookie));
    if (!id.empty() && id == sess->device) {
      const bool untrusted = devices_->untrust(sess->uid, id);
      outcome = untrusted ? "success, device forgotten" : "success, device not forgotten";
      note_device(sess->uid, id, untrusted ? std::optional<bool>(false) : std::nullopt);
      set_cookie(k, kDeviceCookie, "", 0);
    }
  }
  log(LOG_NOTICE, "sign-out", k, sess->user, outcome);
  html(res, 200, signed_out_page("You are signed out."));
}

void Handlers::error(const httplib::Request &req, httplib::Response &res) {
  if (!res.body.empty() || res.status == 401 || (res.status >= 300 && res.status < 400)) return;
  call(req, res);
  res.set_content(message_page("Not here", "There is no such page."), "text/html; charset=utf-8");
}

std::optional<Handlers::Visitor> Handlers::visitor(const httplib::Request &req,
                                                   httplib::Response &res) {
  Call k = call(req, res);
  if (!allowed(k)) return std::nullopt;
  std::optional<Session> sess = session(k);
  return Visitor{k.ip, k.agent, std::move(k.cookies), std::move(sess)};
}

}  // namespace varnexweb
