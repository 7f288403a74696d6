// SPDX-License-Identifier: MIT
#include "second_factor.h"

#include <httplib.h>
#include <qrencode.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>

#include "client.h"
#include "common.h"
#include "factor_pages.h"
#include "handlers.h"
#include "text.h"

namespace varnexweb {
namespace {

// As handlers.cpp: Chromium keeps no cookie longer than 400 days.
constexpr int64_t kDeviceAge = 400LL * 24 * 3600;
constexpr size_t kMaxUri = 512;

void wipe(std::string &s) { explicit_bzero(s.data(), s.size()); }

// Through the daemon, which alone keeps the factors.
class DaemonFactorStore final : public FactorStore {
 public:
  std::optional<FactorInfo> enrolled(uid_t uid) override {
    varnexd::FactorSummary f;
    if (client_.factors(uid, &f) != varnexd::Status::ok) return std::nullopt;
    return FactorInfo{f.totp, f.recovery_left};
  }
  std::optional<uid_t> trusting(const std::string &user, const std::string &token) override {
    varnex::UserEntry e;
    if (varnex::find_user(user.c_str(), &e) != varnex::UserLookup::found) return std::nullopt;
    bool t = false;
    if (client_.is_trusted(e.pw.pw_uid, token, &t) != varnexd::Status::ok || !t)
      return std::nullopt;
    return e.pw.pw_uid;
  }
  std::optional<CodeVerdict> verify(uid_t uid, const std::string &code, const std::string &ip,
                                    const std::string &agent) override {
    varnexd::CodeResult r{};
    if (client_.totp_verify(uid, code, ip, agent, &r) != varnexd::Status::ok) return std::nullopt;
    return verdict(r);
  }
  std::optional<std::string> begin(uid_t uid) override {
    std::string uri;
    if (client_.totp_begin(uid, &uri) != varnexd::Status::ok) return std::nullopt;
    return uri;
  }
  std::optional<Enrolment> confirm(uid_t uid, const std::string &code) override {
    varnexd::CodeResult r{};
    Enrolment e;
    if (client_.totp_confirm(uid, code, &r, &e.recovery) != varnexd::Status::ok)
      return std::nullopt;
    e.result = verdict(r);
    return e;
  }
  bool remove(uid_t uid) override {
    return client_.factor_remove(uid, "totp") == varnexd::Status::ok;
  }
  bool trust(uid_t uid, const std::string &token, const std::string &ip,
             const std::string &agent) override {
    return client_.trust(uid, token, ip, agent) == varnexd::Status::ok;
  }

 private:
  static CodeVerdict verdict(varnexd::CodeResult r) {
    switch (r) {
      case varnexd::CodeResult::ok:
        return CodeVerdict::ok;
      case varnexd::CodeResult::wrong:
        return CodeVerdict::wrong;
      case varnexd::CodeResult::locked:
        return CodeVerdict::locked;
      case varnexd::CodeResult::none:
        break;
    }
    return CodeVerdict::none;
  }
  varnexd::Client client_;
};

std::string field(const std::map<std::string, std::string> &f, const char *name) {
  const auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

std::optional<std::map<std::string, std::string>> form_of(const httplib::Request &req) {
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0) return std::nullopt;
  return parse_form(req.body);
}

void wipe_form(std::optional<std::map<std::string, std::string>> &f) {
  if (f)
    for (auto &[k, v] : *f) wipe(v);
}

void html(httplib::Response &res, int status, const std::string &body) {
  res.status = status;
  res.set_content(body, "text/html; charset=utf-8");
}

// A code as typed: blanks around it dropped; "" when it is too long to be one.
std::string typed_code(std::string code) {
  const size_t a = code.find_first_not_of(" \t"), b = code.find_last_not_of(" \t");
  std::string out = a == std::string::npos ? "" : code.substr(a, b - a + 1);
  wipe(code);
  if (out.size() > 32) {
    wipe(out);
    return "";
  }
  return out;
}

}  // namespace

std::optional<FactorMode> parse_factor_mode(std::string_view text) {
  if (text == "off") return FactorMode::off;
  if (text == "enrolled") return FactorMode::enrolled;
  if (text == "required") return FactorMode::required;
  return std::nullopt;
}

const char *factor_mode_name(FactorMode m) {
  switch (m) {
    case FactorMode::off:
      return "off";
    case FactorMode::enrolled:
      return "enrolled";
    case FactorMode::required:
      return "required";
  }
  return "enrolled";
}

std::unique_ptr<FactorStore> open_factor_store() { return std::make_unique<DaemonFactorStore>(); }

PendingSignIn::~PendingSignIn() { wipe(token); }

std::string PendingSignIns::add(PendingSignIn p, int64_t now) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(by_id_, [&](const auto &e) { return e.second.created + kCodeFormLife <= now; });
  if (by_id_.size() >= kMaxPendingSignIns) {
    auto oldest = std::min_element(by_id_.begin(), by_id_.end(), [](const auto &a, const auto &b) {
      return a.second.created < b.second.created;
    });
    by_id_.erase(oldest);
  }
  std::string id = random_text(32);
  p.created = now;
  by_id_[id] = std::move(p);
  return id;
}

std::optional<PendingSignIn> PendingSignIns::find(const std::string &id, int64_t now, bool count) {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  if (it->second.created + kCodeFormLife <= now || now < it->second.created) {
    by_id_.erase(it);
    return std::nullopt;
  }
  if (count) ++it->second.tries;
  return it->second;
}

void PendingSignIns::drop(const std::string &id) {
  std::lock_guard<std::mutex> g(mu_);
  by_id_.erase(id);
}

std::shared_ptr<FactorState> make_factor_state() {
  auto s = std::make_shared<FactorState>();
  s->store = open_factor_store();
  return s;
}

std::string qr_svg(const std::string &text) {
  QRcode *q = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (q == nullptr) return "";
  const int w = q->width, quiet = 4, size = w + 2 * quiet;
  std::string path;
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      if ((q->data[y * w + x] & 1) != 0)
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  explicit_bzero(q->data, static_cast<size_t>(w) * static_cast<size_t>(w));
  QRcode_free(q);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(size) + " " + std::to_string(size) +
                    "\" role=\"img\" aria-label=\"QR code for your authenticator app\" "
                    "shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"" +
                    path + "\"/></svg>";
  wipe(path);
  return svg;
}

// ---- The handlers' side (declared in handlers.h) ----

void Handlers::set_factor_store(std::unique_ptr<FactorStore> store) {
  factor_->store = std::move(store);
}

void Handlers::factor_cookie(httplib::Response &res, const std::string &name,
                             const std::string &value, std::optional<int64_t> max_age) {
  std::string line = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
  if (!c_.insecure_cookies) line += "; Secure";
  if (max_age) line += "; Max-Age=" + std::to_string(*max_age);
  res.set_header("Set-Cookie", line);
}

void Handlers::factor_log(int priority, const char *what, const Visitor &v, const std::string &user,
                          const std::string &outcome) {
  log_(priority, std::string(what) + " user=" + printable(user, 64) + " rhost=" + v.ip +
                     " agent=\"" + printable(v.agent, 128) +
                     "\" outcome=" + printable(outcome, 200));
}

std::optional<uid_t> Handlers::known_device(const std::string &user, const std::string &token) {
  if (c_.second_factor == FactorMode::off || token.empty()) return std::nullopt;
  return factor_->store->trusting(user, token);
}

bool Handlers::hold_for_code(httplib::Response &res, const std::string &ip,
                             const std::string &agent, SignInResult &r, std::optional<uid_t> known,
                             const std::string &return_to) {
  // A device the account trusted before this sign-in is never asked.
  if (c_.second_factor == FactorMode::off || (known && *known == r.uid)) return false;
  const Visitor v{ip, agent, {}, std::nullopt};
  const auto info = factor_->store->enrolled(r.uid);
  if (info && !info->totp && c_.second_factor == FactorMode::enrolled) return false;
  // The stack has just trusted this device: not before the code is right.
  const std::string id = token_id(r.token);
  const bool untrusted = id.empty() || devices_->untrust(r.uid, id);
  if (!info || !untrusted) {
    wipe(r.token);
    factor_log(LOG_WARNING, "sign-in refused", v, r.user, "second factor cannot be asked");
    html(res, 503,
         message_page("Sign-in", "The sign-in cannot be completed now; try again in a moment."));
    return true;
  }
  if (!info->totp) {
    wipe(r.token);
    factor_log(LOG_NOTICE, "sign-in refused", v, r.user, "second factor required, none enrolled");
    html(res, 403,
         message_page("Sign-in",
                      "A sign-in from a new device needs a code from an authenticator "
                      "app, and this account has none set up. Sign in from a device "
                      "you used before and set one up on your devices page, or ask "
                      "your administrator."));
    return true;
  }
  PendingSignIn p;
  p.uid = r.uid;
  p.user = r.user;
  p.token = r.token;
  p.return_to = return_to;
  wipe(r.token);
  const std::string pid = factor_->pending.add(std::move(p), now_());
  factor_cookie(res, kCodeCookie, pid, kCodeFormLife);
  factor_cookie(res, kPreCookie, "", 0);
  factor_log(LOG_NOTICE, "sign-in awaits code", v, r.user, "password right, device new");
  html(res, 200, code_page(csrf_token(key_, "code:" + pid), {}));
  return true;
}

void Handlers::code(const httplib::Request &req, httplib::Response &res) {
  const auto v = visitor(req, res);
  if (!v) return;
  auto f = form_of(req);
  const std::string pid = v->cookie(kCodeCookie);
  const int64_t now = now_();
  std::optional<PendingSignIn> p;
  if (f && is_base64url(pid, 43) && csrf_ok(key_, "code:" + pid, field(*f, "csrf")))
    p = factor_->pending.find(pid, now, true);
  if (!p) {
    wipe_form(f);
    factor_cookie(res, kCodeCookie, "", 0);
    factor_log(LOG_WARNING, "code refused", *v, "", "no pending sign-in or CSRF token");
    html(res, 403,
         message_page("Sign in again", "This sign-in has expired. Please sign in again."));
    return;
  }
  std::string code = typed_code(field(*f, "code"));
  wipe_form(f);
  const std::string csrf = csrf_token(key_, "code:" + pid);
  if (code.empty()) {
    html(res, 400, code_page(csrf, {"Enter the code."}));
    return;
  }
  const auto verdict = factor_->store->verify(p->uid, code, v->ip, printable(v->agent, 120));
  wipe(code);
  if (!verdict) {
    factor_log(LOG_WARNING, "code refused", *v, p->user, "the daemon cannot be asked");
    html(res, 503, code_page(csrf, {"The code cannot be checked now; try again in a moment."}));
    return;
  }
  if (*verdict != CodeVerdict::ok) {
    const bool again = *verdict == CodeVerdict::wrong && p->tries < kCodeFormTries;
    factor_log(LOG_NOTICE, "code failed", *v, p->user,
               *verdict == CodeVerdict::wrong    ? "wrong code"
               : *verdict == CodeVerdict::locked ? "codes locked"
                                                 : "nothing enrolled");
    if (again) {
      html(res, 401,
           code_page(csrf, {"That code is not right. Enter the code your app shows now, or a "
                            "recovery code."}));
      return;
    }
    factor_->pending.drop(pid);
    factor_cookie(res, kCodeCookie, "", 0);
    html(res, *verdict == CodeVerdict::none ? 403 : 429,
         message_page("Sign-in refused",
                      *verdict == CodeVerdict::locked
                          ? "Too many wrong codes were entered for this account. Try again "
                            "later, or sign in from a device you used before."
                          : "Too many wrong codes. Please sign in again."));
    return;
  }
  factor_->pending.drop(pid);
  // Now the device is trusted, as a sign-in with the password alone would
  // have trusted it (the library's agent as the module records it).
  std::string device = token_id(p->token);
  if (!device.empty() &&
      !factor_->store->trust(p->uid, p->token, v->ip,
                             c_.pam_service + " (" + printable(v->agent, 120) + ")"))
    device.clear();
  const Session sess{random_text(24), p->uid, p->user, now, now, device};
  factor_cookie(res, session_cookie(), encode_session(key_, sess));
  factor_cookie(res, kCodeCookie, "", 0);
  if (!device.empty()) factor_cookie(res, kDeviceCookie, p->token, kDeviceAge);
  factor_log(
      LOG_NOTICE, "sign-in", *v, p->user,
      device.empty() ? "success with code" : "success with code device=" + device.substr(0, 8));
  res.status = 303;
  res.set_header("Location", p->return_to);
}

std::string Handlers::with_factor_section(std::string page, const Session &s) {
  if (c_.second_factor == FactorMode::off) return page;
  const auto info = factor_->store->enrolled(s.uid);
  const std::string section =
      info ? factor_section(info->totp, info->recovery_left, csrf_token(key_, "sid:" + s.sid))
           : "<p id=\"factor-state\">The authenticator app's state cannot be read now.</p>\n";
  const size_t at = page.rfind("</main>");
  if (at != std::string::npos) page.insert(at, section);
  return page;
}

void Handlers::factors(const httplib::Request &req, httplib::Response &res) {
  const auto v = visitor(req, res);
  if (!v) return;
  auto f = form_of(req);
  if (!v->session || !f || !csrf_ok(key_, "sid:" + v->session->sid, field(*f, "csrf"))) {
    wipe_form(f);
    factor_log(LOG_WARNING, "factors refused", *v, v->session ? v->session->user : "",
               "no session or CSRF token");
    html(res, 403,
         message_page("Refused", "This form has expired or was not sent from this site."));
    return;
  }
  const Session &s = *v->session;
  const std::string csrf = csrf_token(key_, "sid:" + s.sid);
  const std::string action = field(*f, "action");
  std::string code = typed_code(field(*f, "code"));
  std::string shown = field(*f, "uri");
  wipe_form(f);
  const auto unavailable = [&] {
    html(res, 503,
         factor_notice_page("The authenticator app cannot be changed now; try again later."));
  };
  if (action == "begin") {
    auto uri = factor_->store->begin(s.uid);
    if (!uri) return unavailable();
    factor_log(LOG_NOTICE, "factor enrolment", *v, s.user, "begun");
    html(res, 200, enrol_page(*uri, qr_svg(*uri), csrf, {}));
    wipe(*uri);
  } else if (action == "confirm") {
    auto e = code.empty() ? std::optional<Enrolment>(Enrolment{CodeVerdict::wrong, {}})
                          : factor_->store->confirm(s.uid, code);
    wipe(code);
    if (!e) return unavailable();
    factor_log(LOG_NOTICE, "factor enrolment", *v, s.user,
               e->result == CodeVerdict::ok ? "confirmed" : "not confirmed");
    if (e->result == CodeVerdict::ok) {
      html(res, 200, recovery_page(e->recovery));
      for (std::string &c : e->recovery) wipe(c);
    } else if (e->result == CodeVerdict::wrong && shown.rfind("otpauth://totp/", 0) == 0 &&
               shown.size() <= kMaxUri) {
      // The same secret again: the one the app has scanned.
      html(res, 400,
           enrol_page(shown, qr_svg(shown), csrf,
                      {"That code is not right. Enter the code the app shows now."}));
    } else {
      html(res, 400, factor_notice_page("The set-up has expired. Start it again."));
    }
  } else if (action == "remove") {
    const bool ok = factor_->store->remove(s.uid);
    factor_log(LOG_NOTICE, "factor removed", *v, s.user, ok ? "success" : "failure");
    if (!ok) return unavailable();
    html(res, 200, factor_notice_page("The authenticator app is removed."));
  } else {
    html(res, 400, factor_notice_page("Nothing was changed."));
  }
  wipe(shown);
}

}  // namespace varnexweb
