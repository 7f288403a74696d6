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
// Limits the otpauth URI that comes back in the enrolment form: factors() shows one of 512 bytes
// again, but not one of 513.
constexpr size_t kMaxUri = 512;

// Zeroes the bytes but keeps the length, so a wiped string is not empty(). Code that later tests
// for an absent value must clear or replace the string itself.
void wipe(std::string &s) { explicit_bzero(s.data(), s.size()); }

// Through the daemon, which alone keeps the factors.
class DaemonFactorStore final : public FactorStore {
 public:
  // nullopt means the daemon gave no good answer; an account with nothing enrolled gives a
  // FactorInfo with no passkeys and totp false. hold_for_code refuses on the first and may let the
  // second through, so the two must stay apart.
  std::optional<FactorInfo> enrolled(uid_t uid) override {
    varnexd::FactorSummary f;
    if (client_.factors(uid, &f) != varnexd::Status::ok) return std::nullopt;
    return FactorInfo{f.totp, f.recovery_left, std::move(f.passkeys)};
  }
  // An unknown user, a failed call and a device that is not trusted all give nullopt. A failure
  // here therefore leads to the second factor being asked for, not skipped.
  std::optional<uid_t> trusting(const std::string &user, const std::string &token) override {
    varnex::UserEntry e;
    if (varnex::find_user(user.c_str(), &e) != varnex::UserLookup::found) return std::nullopt;
    bool t = false;
    if (client_.is_trusted(e.pw.pw_uid, token, &t) != varnexd::Status::ok || !t)
      return std::nullopt;
    return e.pw.pw_uid;
  }
  // Two layers of result: nullopt when the daemon could not be asked, a verdict when it answered.
  // Callers turn the first into a 503 and do not tell the user that the code was wrong.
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
  std::optional<varnexd::PasskeyChallenge> passkey_begin(uid_t uid, bool create) override {
    varnexd::PasskeyChallenge c;
    if (client_.passkey_begin(uid, create, &c) != varnexd::Status::ok) return std::nullopt;
    return c;
  }
  std::optional<std::pair<CodeVerdict, std::string>> passkey_register(
      uid_t uid, const varnexd::PasskeyCeremony &c) override {
    varnexd::CodeResult r{};
    std::string id;
    if (client_.passkey_register(uid, c, &r, &id) != varnexd::Status::ok) return std::nullopt;
    return std::make_pair(verdict(r), id);
  }
  std::optional<CodeVerdict> passkey_verify(uid_t uid, const varnexd::PasskeyCeremony &c,
                                            const std::string &ip, const std::string &agent,
                                            const std::string &device) override {
    varnexd::CodeResult r{};
    if (client_.passkey_verify(uid, c, ip, agent, &r, nullptr, device) != varnexd::Status::ok)
      return std::nullopt;
    return verdict(r);
  }
  // An empty string means that no passkey is bound to this device, and nullopt that the daemon did
  // not answer. hold_bound lets the first pass and holds the second.
  std::optional<std::string> bound_passkey(uid_t uid, const std::string &device) override {
    varnexd::FactorSummary f;
    if (client_.factors(uid, &f, device) != varnexd::Status::ok) return std::nullopt;
    return f.bound;
  }
  std::optional<bool> account_locked(uid_t uid) override {
    varnexd::LockState st;
    if (client_.account_state(uid, &st) != varnexd::Status::ok) return std::nullopt;
    return st.locked;
  }
  bool passkey_remove(uid_t uid, const std::string &id) override {
    return client_.factor_remove(uid, "passkey", nullptr, id) == varnexd::Status::ok;
  }

 private:
  // A value outside the cases falls through to none, which callers treat as a refusal; only an
  // explicit ok becomes ok.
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

// The type is matched as a prefix, so "application/x-www-form-urlencoded; charset=UTF-8" is
// accepted too. Any other type gives nullopt, which pending_of and factors() refuse in the same
// way as a bad CSRF token.
std::optional<std::map<std::string, std::string>> form_of(const httplib::Request &req) {
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0) return std::nullopt;
  return parse_form(req.body);
}

// Only the values are zeroed. The optional stays engaged and the keys stay, so whatever a handler
// needs from the form must be copied out before this call.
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
  // For " 123456 " a is 1 and b is 6, so substr(1, 6) gives "123456". With nothing but blanks a is
  // npos and the result is "". Blanks inside the code stay as typed.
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

// Each copy wipes its own token as it goes, which covers the entries erased from the map as well
// as the copies that find() hands out.
PendingSignIn::~PendingSignIn() { wipe(token); }

// Expired entries go first, so a live sign-in is pushed out only when the table is full of live
// ones; then the oldest makes room. Since the eviction comes before the insert, the table does not
// grow past kMaxPendingSignIns. The creation time is set here, whatever the caller left in p.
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

// Returns a copy, so the handler can call the daemon without holding the lock and keeps its data
// even if another request drops the entry. An entry created later than now, as after the clock was
// set back, is dropped like an expired one, since its age cannot be told.
std::optional<PendingSignIn> PendingSignIns::find(const std::string &id, int64_t now, bool count) {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  if (it->second.created + kCodeFormLife <= now || now < it->second.created) {
    by_id_.erase(it);
    return std::nullopt;
  }
  // Raised before the copy is made, so the tries a handler compares with kCodeFormTries already
  // include the current request.
  if (count) ++it->second.tries;
  return it->second;
}

// Does nothing when the entry has gone in the meantime; the next post with that id then fails in
// pending_of.
void PendingSignIns::set_challenge(const std::string &id, const std::string &challenge) {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = by_id_.find(id);
  if (it != by_id_.end()) it->second.challenge = challenge;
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

// Draws each dark module as a one-unit square in a single path, shifted by a light border of four
// modules, which scanners need. A code 33 modules wide gives a viewBox of 41, with its top left
// module at 4,4. The low bit of a data byte tells dark from light. Returns "" when the text cannot
// be encoded.
std::string qr_svg(const std::string &text) {
  QRcode *q = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (q == nullptr) return "";
  const int w = q->width, quiet = 4, size = w + 2 * quiet;
  std::string path;
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x)
      if ((q->data[y * w + x] & 1) != 0)
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  // The modules spell out the text, which for an enrolment holds the secret, so they are zeroed
  // before the library frees them.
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
  // The pointer is swapped without a lock, and the old store is destroyed at once: do this before
  // any handler can be using it.
  factor_->store = std::move(store);
}

// No max_age makes a cookie that ends with the browser session, and 0 tells the browser to delete
// it. httplib's set_header adds a header line and does not replace one, so several cookies can go
// out in one response. The value is written as it is and must hold no semicolon or line break.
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

// The answer must be taken before the PAM stack runs, because the stack itself trusts the device
// during a successful sign-in; asked afterwards, a new device would look like an old one.
std::optional<uid_t> Handlers::known_device(const std::string &user, const std::string &token) {
  if (c_.second_factor == FactorMode::off || token.empty()) return std::nullopt;
  return factor_->store->trusting(user, token);
}

// True means that the response is complete and the caller must not open a session: the sign-in is
// either parked for its second factor or refused, and r.token has been wiped. False means that the
// caller goes on with r unchanged.
bool Handlers::hold_for_code(httplib::Response &res, const std::string &ip,
                             const std::string &agent, SignInResult &r, std::optional<uid_t> known,
                             const std::string &return_to) {
  if (c_.second_factor == FactorMode::off) return false;
  const Visitor v{ip, agent, {}, std::nullopt};
  // A device the account trusted before this sign-in is never asked; but
  // one a passkey bound passes the account's lock only with that passkey,
  // so that a copy of its cookie alone does not.
  if (known && *known == r.uid) return hold_bound(res, v, r, return_to);
  // Left empty when the daemon does not answer. That case must not pass for "nothing enrolled":
  // the early return below tests info first, so it falls through to the 503.
  const auto info = factor_->store->enrolled(r.uid);
  // Passkeys count only where this gateway can ask for them.
  const bool passkeys = info && !info->passkeys.empty() && !c_.passkey_origin.empty();
  if (info && !info->totp && !passkeys && c_.second_factor == FactorMode::enrolled) return false;
  // The stack has just trusted this device: not before the second factor.
  const std::string id = token_id(r.token);
  const bool untrusted = id.empty() || devices_->untrust(r.uid, id);
  std::optional<varnexd::PasskeyChallenge> challenge;
  // A missing challenge is not fatal by itself: if the account also has an authenticator app, the
  // page asks for the code alone. With passkeys only, it ends in the 503 below.
  if (passkeys) challenge = factor_->store->passkey_begin(r.uid, false);
  if (!info || !untrusted || (passkeys && !challenge && !info->totp)) {
    wipe(r.token);
    factor_log(LOG_WARNING, "sign-in refused", v, r.user, "second factor cannot be asked");
    html(res, 503,
         message_page("Sign-in", "The sign-in cannot be completed now; try again in a moment."));
    return true;
  }
  // Reached only when a factor is required and there is none to ask for. Passkeys that exist while
  // passkey_origin is empty count as none here, and a passkey whose challenge failed was already
  // answered with the 503 above.
  if (!info->totp && !challenge) {
    wipe(r.token);
    factor_log(LOG_NOTICE, "sign-in refused", v, r.user, "second factor required, none enrolled");
    html(res, 403,
         message_page("Sign-in",
                      "A sign-in from a new device needs a passkey or a code from an "
                      "authenticator app, and this account has neither set up. Sign in from a "
                      "device you used before and set one up on your devices page, or ask "
                      "your administrator."));
    return true;
  }
  PendingSignIn p;
  p.uid = r.uid;
  p.user = r.user;
  p.token = r.token;
  p.return_to = return_to;
  p.code = info->totp;
  if (challenge) p.challenge = challenge->challenge;
  wipe(r.token);
  // Copied before p is moved into the table, since the page is built afterwards from the same
  // challenge and flags.
  const PendingSignIn shown = p;
  const std::string pid = factor_->pending.add(std::move(p), now_());
  factor_cookie(res, kCodeCookie, pid, kCodeFormLife);
  factor_cookie(res, kPreCookie, "", 0);
  factor_log(LOG_NOTICE, "sign-in awaits second factor", v, r.user,
             challenge ? (info->totp ? "password right, device new, passkey or code"
                                     : "password right, device new, passkey")
                       : "password right, device new, code");
  html(res, 200, prompt_page(pid, shown, {}));
  return true;
}

// Returns as hold_for_code does. It lets the sign-in pass when passkeys are not configured, when
// the device is bound to none, or when the account is known not to be locked. Otherwise it parks
// the sign-in with bound set and a fresh challenge.
bool Handlers::hold_bound(httplib::Response &res, const Visitor &v, SignInResult &r,
                          const std::string &return_to) {
  if (c_.passkey_origin.empty()) return false;
  const auto bound = factor_->store->bound_passkey(r.uid, token_id(r.token));
  if (bound && bound->empty()) return false;
  // Unanswered, it is held as if bound and locked: the daemon said yes to
  // the stack a moment ago.
  const auto locked = bound ? factor_->store->account_locked(r.uid) : std::nullopt;
  if (locked && !*locked) return false;
  const auto challenge = factor_->store->passkey_begin(r.uid, false);
  // There is no falling back to a code here: a bound device on a locked account must show its
  // passkey, so without a challenge the sign-in is refused.
  if (!challenge) {
    wipe(r.token);
    factor_log(LOG_WARNING, "sign-in refused", v, r.user, "passkey cannot be asked");
    html(res, 503,
         message_page("Sign-in", "The sign-in cannot be completed now; try again in a moment."));
    return true;
  }
  PendingSignIn p;
  p.uid = r.uid;
  p.user = r.user;
  p.token = r.token;
  p.return_to = return_to;
  p.challenge = challenge->challenge;
  p.bound = true;
  wipe(r.token);
  const PendingSignIn shown = p;
  const std::string pid = factor_->pending.add(std::move(p), now_());
  factor_cookie(res, kCodeCookie, pid, kCodeFormLife);
  factor_cookie(res, kPreCookie, "", 0);
  factor_log(LOG_NOTICE, "sign-in awaits second factor", v, r.user,
             "password right, device bound to a passkey, account locked");
  html(res, 200, prompt_page(pid, shown, {}));
  return true;
}

// The CSRF token is made over "code:" and the pending id, the same text pending_of checks, so a
// form fits only the sign-in it was made for. The prefix keeps it apart from the "sid:" tokens of
// the session forms.
std::string Handlers::prompt_page(const std::string &pid, const PendingSignIn &p,
                                  const std::vector<std::string> &messages) {
  const std::string csrf = csrf_token(key_, "code:" + pid);
  if (p.challenge.empty()) return code_page(csrf, messages);
  PasskeyPrompt prompt;
  prompt.challenge = p.challenge;
  prompt.rp = c_.passkey_rp_id;
  prompt.bound = p.bound;
  // If the daemon does not answer, the list of ids stays empty and the page is still shown.
  if (const auto info = factor_->store->enrolled(p.uid))
    for (const auto &k : info->passkeys) prompt.ids.push_back(k.id);
  return code_page(csrf, messages, &prompt, p.code);
}

// On failure the response is already written, the form wiped and the cookie removed, so the caller
// just returns. On success the form is left filled, and the caller must wipe it once it has read
// its fields.
std::optional<PendingSignIn> Handlers::pending_of(
    const Visitor &v, std::optional<std::map<std::string, std::string>> &f, httplib::Response &res,
    std::string *pid) {
  *pid = v.cookie(kCodeCookie);
  std::optional<PendingSignIn> p;
  // The cookie's shape and the CSRF token are checked before find(), because that call counts a
  // try: a forged post must not use up the user's tries. 43 characters is the length of 32 bytes
  // in unpadded base64url.
  if (f && is_base64url(*pid, 43) && csrf_ok(key_, "code:" + *pid, field(*f, "csrf")))
    p = factor_->pending.find(*pid, now_(), true);
  if (!p) {
    wipe_form(f);
    factor_cookie(res, kCodeCookie, "", 0);
    factor_log(LOG_WARNING, "second factor refused", v, "", "no pending sign-in or CSRF token");
    html(res, 403,
         message_page("Sign in again", "This sign-in has expired. Please sign in again."));
  }
  return p;
}

// Both kinds of second factor end here. The entry is dropped first so that its id cannot be used
// again; p is the caller's copy and outlives it. The session is given even if the device cannot be
// trusted, but then without a device id and without the device cookie.
void Handlers::admit(httplib::Response &res, const Visitor &v, const std::string &pid,
                     const PendingSignIn &p, const char *how) {
  const int64_t now = now_();
  factor_->pending.drop(pid);
  // Now the device is trusted, as a sign-in with the password alone would
  // have trusted it (the library's agent as the module records it).
  std::string device = token_id(p.token);
  if (!device.empty() &&
      !factor_->store->trust(p.uid, p.token, v.ip,
                             c_.pam_service + " (" + printable(v.agent, 120) + ")"))
    device.clear();
  const Session sess{random_text(24), p.uid, p.user, now, now, device};
  factor_cookie(res, session_cookie(), encode_session(key_, sess));
  factor_cookie(res, kCodeCookie, "", 0);
  if (!device.empty()) factor_cookie(res, kDeviceCookie, p.token, kDeviceAge);
  factor_log(LOG_NOTICE, "sign-in", v, p.user,
             std::string("success with ") + how +
                 (device.empty() ? "" : " device=" + device.substr(0, 8)));
  // 303 makes the browser fetch the target with GET, so that a reload does not post the code
  // again.
  res.status = 303;
  res.set_header("Location", p.return_to);
}

// pending_of has already counted this request as a try. A form with no code, or a daemon that does
// not answer, leaves the pending sign-in in place for another post; a verdict other than ok ends
// it unless the code was merely wrong and tries remain.
void Handlers::code(const httplib::Request &req, httplib::Response &res) {
  const auto v = visitor(req, res);
  if (!v) return;
  auto f = form_of(req);
  std::string pid;
  const std::optional<PendingSignIn> p = pending_of(*v, f, res, &pid);
  if (!p) return;
  std::string code = typed_code(field(*f, "code"));
  wipe_form(f);
  if (!p->code) {
    html(res, 400, prompt_page(pid, *p, {"This sign-in asks for your passkey."}));
    return;
  }
  if (code.empty()) {
    html(res, 400, prompt_page(pid, *p, {"Enter the code."}));
    return;
  }
  const auto verdict = factor_->store->verify(p->uid, code, v->ip, printable(v->agent, 120));
  wipe(code);
  if (!verdict) {
    factor_log(LOG_WARNING, "code refused", *v, p->user, "the daemon cannot be asked");
    html(res, 503,
         prompt_page(pid, *p, {"The code cannot be checked now; try again in a moment."}));
    return;
  }
  if (*verdict != CodeVerdict::ok) {
    // The comparison is strict: when the count reaches kCodeFormTries, that wrong code is the
    // last, and the user has to start again with the password. A locked or none verdict ends the
    // sign-in at once, however few tries were made.
    const bool again = *verdict == CodeVerdict::wrong && p->tries < kCodeFormTries;
    factor_log(LOG_NOTICE, "code failed", *v, p->user,
               *verdict == CodeVerdict::wrong    ? "wrong code"
               : *verdict == CodeVerdict::locked ? "codes locked"
                                                 : "nothing enrolled");
    if (again) {
      html(res, 401,
           prompt_page(pid, *p,
                       {"That code is not right. Enter the code your app shows now, or a "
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
  admit(res, *v, pid, *p, "code");
}

// The site's name and origin come from the configuration and never from the form. The challenge is
// the caller's choice: passkey() passes the one kept with the pending sign-in, factors() the one
// posted with the form.
varnexd::PasskeyCeremony Handlers::ceremony(const std::map<std::string, std::string> &f,
                                            const std::string &challenge) const {
  varnexd::PasskeyCeremony c;
  c.rp = c_.passkey_rp_id;
  c.origin = c_.passkey_origin;
  c.challenge = challenge;
  c.credential = field(f, "credential");
  c.client_data = field(f, "client_data");
  c.auth = field(f, "auth");
  c.signature = field(f, "signature");
  c.name = printable(field(f, "name"), 64);
  return c;
}

void Handlers::passkey(const httplib::Request &req, httplib::Response &res) {
  const auto v = visitor(req, res);
  if (!v) return;
  auto f = form_of(req);
  std::string pid;
  const std::optional<PendingSignIn> p = pending_of(*v, f, res, &pid);
  if (!p) return;
  // The fields are copied out before wipe_form zeroes them, and the challenge is the stored one,
  // so a posted challenge has no effect on a sign-in.
  const varnexd::PasskeyCeremony c = ceremony(*f, p->challenge);
  wipe_form(f);
  // Nothing has gone to the daemon yet, so the stored challenge is still unused and the same
  // prompt can be shown again.
  if (p->challenge.empty() || c.credential.empty() || c.client_data.empty() || c.auth.empty() ||
      c.signature.empty()) {
    html(res, 400, prompt_page(pid, *p, {"The passkey's answer did not arrive. Try again."}));
    return;
  }
  const auto verdict = factor_->store->passkey_verify(p->uid, c, v->ip, printable(v->agent, 120),
                                                      token_id(p->token));
  // Unlike in code(), the pending sign-in ends here: the challenge may have been used by the
  // failed call, and there is no new one to show.
  if (!verdict) {
    factor_log(LOG_WARNING, "passkey refused", *v, p->user, "the daemon cannot be asked");
    html(res, 503,
         message_page("Sign-in", "The passkey cannot be checked now; sign in again in a moment."));
    factor_->pending.drop(pid);
    factor_cookie(res, kCodeCookie, "", 0);
    return;
  }
  if (*verdict == CodeVerdict::ok) return admit(res, *v, pid, *p, "passkey");
  factor_log(LOG_NOTICE, "passkey failed", *v, p->user,
             *verdict == CodeVerdict::wrong    ? "wrong passkey"
             : *verdict == CodeVerdict::locked ? "factors locked"
                                               : "nothing enrolled");
  // The challenge is used: another try needs a new one.
  std::optional<varnexd::PasskeyChallenge> next;
  if (*verdict == CodeVerdict::wrong && p->tries < kCodeFormTries)
    next = factor_->store->passkey_begin(p->uid, false);
  // Also empty when the daemon gave no new challenge; the sign-in then ends below just as when the
  // tries have run out.
  if (next) {
    factor_->pending.set_challenge(pid, next->challenge);
    // The new challenge has to reach two places: the table, where the next post reads it, and the
    // page the browser answers. p still holds the old one, so the page is built from a changed
    // copy.
    PendingSignIn again = *p;
    again.challenge = next->challenge;
    html(res, 401,
         prompt_page(pid, again,
                     {"That passkey was not accepted. Use the passkey you set up for this "
                      "account."}));
    return;
  }
  factor_->pending.drop(pid);
  factor_cookie(res, kCodeCookie, "", 0);
  html(res, *verdict == CodeVerdict::none ? 403 : 429,
       message_page("Sign-in refused",
                    *verdict == CodeVerdict::locked
                        ? "Too many wrong codes or passkeys were tried for this account. Try "
                          "again later, or sign in from a device you used before."
                        : "Too many tries. Please sign in again."));
}

void Handlers::passkey_script(const httplib::Request &req, httplib::Response &res) {
  const auto v = visitor(req, res);
  if (!v) return;
  res.status = 200;
  res.set_content(kPasskeyScript, "text/javascript; charset=utf-8");
}

// The sections go in before the last "</main>"; a page without one comes back unchanged. When the
// daemon cannot be asked, a line says so in place of each section, so the rest of the devices page
// stays usable.
std::string Handlers::with_factor_section(std::string page, const Session &s) {
  if (c_.second_factor == FactorMode::off) return page;
  const auto info = factor_->store->enrolled(s.uid);
  const std::string section =
      info ? factor_section(info->totp, info->recovery_left, csrf_token(key_, "sid:" + s.sid))
           : "<p id=\"factor-state\">The authenticator app's state cannot be read now.</p>\n";
  std::string keys;
  if (!c_.passkey_origin.empty())
    keys = info ? passkey_section(info->passkeys, csrf_token(key_, "sid:" + s.sid))
                : "<p id=\"passkey-state\">The passkeys cannot be read now.</p>\n";
  const size_t at = page.rfind("</main>");
  if (at != std::string::npos) page.insert(at, section + keys);
  return page;
}

// One form handler for all changes to the factors, told apart by the action field. The session and
// its CSRF token are checked once, before any action. The account changed is always the session's
// own, s.uid; no user is read from the form.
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
  const varnexd::PasskeyCeremony cer = ceremony(*f, field(*f, "challenge"));
  const std::string passkey_id = field(*f, "id");
  wipe_form(f);
  const auto unavailable = [&] {
    html(res, 503,
         factor_notice_page("The authenticator app cannot be changed now; try again later."));
  };
  if (action == "begin") {
    auto uri = factor_->store->begin(s.uid);
    if (!uri) return unavailable();
    factor_log(LOG_NOTICE, "factor enrolment", *v, s.user, "begun");
    // The URI goes into the page and comes back in the form's uri field on "confirm", so a wrong
    // code can show the same QR code again without a new secret.
    html(res, 200, enrol_page(*uri, qr_svg(*uri), csrf, {}));
    wipe(*uri);
  } else if (action == "confirm") {
    // An empty code, including one typed_code found too long, is answered as wrong without asking
    // the daemon.
    auto e = code.empty() ? std::optional<Enrolment>(Enrolment{CodeVerdict::wrong, {}})
                          : factor_->store->confirm(s.uid, code);
    wipe(code);
    if (!e) return unavailable();
    factor_log(LOG_NOTICE, "factor enrolment", *v, s.user,
               e->result == CodeVerdict::ok ? "confirmed" : "not confirmed");
    // The recovery codes are shown in this one response and wiped straight after; this handler
    // keeps no copy for a later page.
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
  } else if (action.rfind("passkey-", 0) == 0 && c_.passkey_origin.empty()) {
    // This test has to stand ahead of the other "passkey-" branches: with no origin configured it
    // catches them all, removal included, before the daemon is asked.
    html(res, 400, factor_notice_page("Passkeys are not set up on this site."));
  } else if (action == "passkey-begin") {
    const auto info = factor_->store->enrolled(s.uid);
    // Nine passkeys let a tenth be added; ten are refused before a challenge is made.
    if (info && info->passkeys.size() >= 10) {
      html(res, 400, factor_notice_page("You have ten passkeys already. Remove one first."));
      return;
    }
    const auto c = factor_->store->passkey_begin(s.uid, true);
    if (!c) return unavailable();
    html(res, 200,
         passkey_enrol_page(
             PasskeyPrompt{c->challenge, c_.passkey_rp_id, c->ids, c->handle, s.user}, csrf, {}));
  } else if (action == "passkey-register") {
    // Registration needs no signature field, unlike the sign-in in passkey(). An incomplete answer
    // becomes a wrong verdict here and does not reach the daemon.
    const auto r = cer.challenge.empty() || cer.client_data.empty() || cer.auth.empty()
                       ? std::optional<std::pair<CodeVerdict, std::string>>(
                             std::make_pair(CodeVerdict::wrong, std::string()))
                       : factor_->store->passkey_register(s.uid, cer);
    if (!r) return unavailable();
    const bool ok = r->first == CodeVerdict::ok;
    factor_log(LOG_NOTICE, "passkey enrolment", *v, s.user,
               ok ? "added id=" + r->second.substr(0, 8) : "refused");
    html(res, ok ? 200 : 400,
         factor_notice_page(ok ? "The passkey is added."
                               : "The passkey could not be added. Start again from your "
                                 "devices page."));
  } else if (action == "passkey-remove") {
    // An empty id is not sent to the daemon and ends in the same notice as a failed removal.
    const bool ok = !passkey_id.empty() && factor_->store->passkey_remove(s.uid, passkey_id);
    factor_log(LOG_NOTICE, "passkey removed", *v, s.user, ok ? "success" : "failure");
    if (!ok) return unavailable();
    html(res, 200, factor_notice_page("The passkey is removed."));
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
