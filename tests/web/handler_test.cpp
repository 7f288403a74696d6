// SPDX-License-Identifier: MIT
// The gateway's endpoints in process: each handler called with a request as
// nginx passes it on, a scripted password check in place of PAM and a device
// store in place of the daemon, and a browser's cookie jar between calls.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "handlers.h"
#include "session.h"
#include "text.h"

namespace varnexweb {
namespace {

// Drives the gateway's handlers by direct member calls, with no socket and no HTTP parser in
// between. A request is built from a Browser's cookies and addresses, passes through
// HandlerTest::run into the Handlers object, which consults the scripted fakes, and the answer's
// Set-Cookie lines go back into the jar before the test sees it. Handlers owns the fakes while the
// fixture keeps raw pointers to script and inspect them, so a pointer copied out before start()
// must not be used after it. The gateway's clock moves only when a test adds to now_, which makes
// expiry and recheck cases exact to the second.
constexpr int64_t kNow = 1'800'000'000;
// The fakes tell accounts apart by these two numbers: the name "bob" maps to kBob, and other names
// fall to kAlice. A test that signs in under a third name would therefore act as alice's uid.
constexpr uid_t kAlice = 5001, kBob = 5002;

// A token text of the daemon's shape (86 characters, the last one's low bits
// zero), different for each fill character.
std::string token_of(char fill) { return std::string(85, fill) + "A"; }

// Answers as the PAM stack would for the script's outcome, and keeps what it
// was asked (before it clears the password and token, as pam_sign_in does).
class ScriptedSignIn final : public SignIn {
 public:
  enum class Outcome { ok, wrong, locked, odd };
  // Set before a request is run, since check() reads it while deciding. start() builds a new
  // object, so a test that restarts the gateway has to set this and issued_token again.
  Outcome outcome = Outcome::ok;
  std::string issued_token;  // the token an ok sign-in hands out
  // One entry per check that got this far. A test proves that PAM was not consulted by finding
  // this empty, and its size after a restart counts from zero.
  std::vector<SignInRequest> asked;
  std::function<void()> while_checking;  // runs inside the check, e.g. to hold it
  std::mutex mu;                         // checks run on the pool's threads

  // Follows the real check's contract: the request is recorded first, its secrets are then cleared
  // in place, and the verdict is built last. Because of that order the token given back further
  // down has to come from the recorded copy; req.token is already empty by then.
  SignInResult check(SignInRequest &req) override {
    // Called before mu is taken. A hook that blocks here can thus hold several checks at once on
    // different pool threads, which the limit test needs; under the lock the second check would
    // never reach its hook.
    if (while_checking) while_checking();
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(req);
    }
    // explicit_bzero is not removed by the optimizer as a dead store, unlike a plain memset. It
    // has to come before clear(), which sets the size to zero and would leave nothing to wipe.
    explicit_bzero(req.password.data(), req.password.size());
    req.password.clear();
    req.token.clear();
    SignInResult r;
    r.outcome = "Authentication failure";
    // The time in this text is kNow itself, 1800000000 seconds after the epoch. The failure test
    // relies on the exact wording, since the gateway takes the time out of it to show it in the
    // browser's own zone.
    if (outcome == Outcome::locked)
      r.messages = {"The account is locked until 2027-01-15 08:00:00 UTC."};
    // The angle brackets are there so that the page has something to escape: a message the gateway
    // does not recognise is shown as text, and the test looks for &lt;says&gt; in the answer.
    if (outcome == Outcome::odd) r.messages = {"The stack <says> this."};
    if (outcome != Outcome::ok) return r;
    r.ok = true;
    r.outcome = "Success";
    // A module may map the name typed: the session carries the account's.
    r.user = req.user == "Alice" ? "alice" : req.user;
    r.uid = r.user == "bob" ? kBob : kAlice;
    // A token the account trusts comes back; otherwise the stack issues one.
    r.token = issued_token.empty() ? asked.back().token : issued_token;
    return r;
  }
};

// Stands for the lockout's list of trusted devices. It never adds a device on sign-in, so a test
// whose session is bound to a device must list that device in trusted itself; otherwise the
// session ends at the next recheck.
class DeviceStore final : public Devices {
 public:
  std::map<uid_t, std::vector<Device>> trusted;
  bool list_fails = false;
  std::set<std::string> untrust_fails;
  std::vector<std::pair<uid_t, std::string>> untrusted;

  std::optional<std::vector<Device>> list(uid_t uid) override {
    // No answer and an empty answer mean different things to the gateway. nullopt is a store that
    // cannot be reached, which ends no session; an empty list says the device is forgotten, which
    // does.
    if (list_fails) return std::nullopt;
    // operator[] makes an empty entry for an account not seen before, so an unknown uid gives an
    // empty list and not a failure.
    return trusted[uid];
  }
  bool untrust(uid_t uid, const std::string &id) override {
    // Recorded before the failure is decided, so the list holds attempts, including those that
    // then return false. A test that expects nothing forgotten can rely on it being empty.
    untrusted.emplace_back(uid, id);
    if (untrust_fails.count(id) != 0) return false;
    auto &v = trusted[uid];
    // Removes by id within this account only. An id that is not there still gives true, so asking
    // twice is no error, and another account's device of the same id would stay.
    std::erase_if(v, [&](const Device &d) { return d.id == id; });
    return true;
  }
  std::string name() const override { return "the test's store"; }
};

// The daemon's factor verbs as the gateway uses them: "123456" is the one
// right code, the enrolled accounts and the trusted tokens are the test's.
class FactorStand final : public FactorStore {
 public:
  std::set<uid_t> enrolled_uids;
  std::map<std::string, uid_t> trusted_tokens;  // token -> account
  // One switch for the daemon being unreachable. The questions then answer nullopt, which callers
  // must keep apart from a negative answer: an unknown enrolment may not be treated as none.
  bool down = false;
  std::vector<std::pair<uid_t, std::string>> verified, trusted_after;

  std::optional<FactorInfo> enrolled(uid_t uid) override {
    if (down) return std::nullopt;
    // Only membership in enrolled_uids varies here. The answer is given for an account without a
    // factor too, so a reader must look at the flag and not merely at whether a value came back.
    return FactorInfo{enrolled_uids.count(uid) != 0, 10, {}};
  }
  std::optional<uid_t> trusting(const std::string &user, const std::string &token) override {
    const auto it = trusted_tokens.find(token);
    const uid_t uid = user == "bob" ? kBob : kAlice;
    // The token must be known and belong to the account being signed in. With token_of('B') mapped
    // to kBob, asking for "alice" yields kAlice, the two differ, and the device counts as new. An
    // unreachable daemon gives the same nullopt as an unknown token.
    if (down || it == trusted_tokens.end() || it->second != uid) return std::nullopt;
    return uid;
  }
  std::optional<CodeVerdict> verify(uid_t uid, const std::string &code, const std::string &,
                                    const std::string &) override {
    if (down) return std::nullopt;
    // Codes are kept as they arrive and compared exactly, so a code typed with spaces passes only
    // if the gateway trimmed it first. Nothing is recorded while down, which lets a test tell a
    // refused form from a judged code.
    verified.emplace_back(uid, code);
    if (enrolled_uids.count(uid) == 0) return CodeVerdict::none;
    return code == "123456" ? CodeVerdict::ok : CodeVerdict::wrong;
  }
  std::optional<std::string> begin(uid_t) override {
    if (down) return std::nullopt;
    return std::string("otpauth://totp/h:alice?secret=JBFHX9CSUMMI2IFV&issuer=h");
  }
  std::optional<Enrolment> confirm(uid_t uid, const std::string &code) override {
    if (down) return std::nullopt;
    // A wrong code leaves the account unenrolled and returns no recovery codes. The stand does not
    // check that begin() came first, so it is the handlers' own order of steps that the enrolment
    // test follows.
    if (code != "123456") return Enrolment{CodeVerdict::wrong, {}};
    enrolled_uids.insert(uid);
    return Enrolment{CodeVerdict::ok, {"aaaaa-bbbbb", "ccccc-ddddd"}};
  }
  // erase returns how many entries went, so removing a factor that is not enrolled reports false.
  bool remove(uid_t uid) override { return enrolled_uids.erase(uid) == 1; }
  bool trust(uid_t uid, const std::string &token, const std::string &,
             const std::string &) override {
    // Noted even when down, so the list shows what the gateway tried and the return value shows
    // whether it took effect.
    trusted_after.emplace_back(uid, token);
    return !down;
  }
};

using Handler = void (Handlers::*)(const httplib::Request &, httplib::Response &);

// What a browser keeps between requests: its cookies, as the answers set them.
struct Browser {
  std::map<std::string, std::string> jar;
  std::string ip = "127.0.0.1";    // X-Real-IP
  std::string peer = "127.0.0.1";  // who connected: nginx, "" on the Unix socket
  std::string agent = "TestBrowser/1.0";

  // Models just what the tests need of a cookie jar: name, value and deletion. Path, Secure and
  // SameSite are not enforced here, so tests that care about them read the Set-Cookie line
  // instead.
  void keep(const httplib::Response &res) {
    const auto [from, to] = res.headers.equal_range("Set-Cookie");
    for (auto it = from; it != to; ++it) {
      const std::string &line = it->second;
      const auto eq = line.find('='), semi = line.find(';');
      // For "sid=abc; Path=/" eq is 3 and semi is 7, so the name is "sid" and the value takes
      // 7-3-1 = 3 characters, "abc". Without a semicolon semi is npos, the length is huge, and
      // substr stops at the end of the line.
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1, semi - eq - 1);
      // This is a prefix search that works because a lasting cookie's age does not start with a
      // zero: "; Max-Age=34560000" does not contain "; Max-Age=0".
      if (line.find("; Max-Age=0") != std::string::npos)
        jar.erase(name);
      else
        jar[name] = value;
    }
  }
  std::string cookie_header() const {
    std::string h;
    for (const auto &[n, v] : jar) h += (h.empty() ? "" : "; ") + n + "=" + v;
    return h;
  }
};

// The Set-Cookie line an answer gives one cookie, or "".
std::string set_cookie_line(const httplib::Response &res, const std::string &name) {
  const auto [from, to] = res.headers.equal_range("Set-Cookie");
  // The name is matched with its equals sign at position 0. A cookie whose name merely begins the
  // same way, or a value that contains the name, is therefore not mistaken for it.
  for (auto it = from; it != to; ++it)
    if (it->second.rfind(name + "=", 0) == 0) return it->second;
  return "";
}

// Reads the first csrf field of a page the way a browser would submit it. The "" for a page
// without one is itself checked: the sign-out page of a browser that is signed out must carry
// none.
std::string csrf_in(const std::string &page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("name=\"csrf\" value=\"([^\"]*)\"")) ? m[1].str()
                                                                                    : "";
}

class HandlerTest : public testing::Test {
 protected:
  // The ASSERT returns from this method only. A derived SetUp goes on after it, so what that one
  // builds relies on the directory having been made.
  void SetUp() override {
    char tmpl[] = "/tmp/varnex-web-handlers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed key with differing bytes (1, 8, 15 and so on) lets a test compute with csrf_token
    // and encode_session exactly what the gateway should produce, and it stays the same across
    // start().
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 7 + 1);
    config_.state_dir = dir_;
    // No waiting by default, so that failed sign-ins do not slow the other tests. Those about the
    // delay set their own value and call start() to apply it.
    config_.fail_delay_ms = 0;
    start();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A gateway process on the state directory (again, for a restart).
  void start() {
    auto s = std::make_unique<ScriptedSignIn>();
    auto d = std::make_unique<DeviceStore>();
    // Must happen before devices_ is pointed at the new store and before h_ is reset, since the
    // old store belongs to the old Handlers. Only the trusted list is carried over; failure
    // switches and the record of withdrawals start afresh.
    if (devices_ != nullptr) d->trusted = devices_->trusted;
    sign_in_ = s.get();
    devices_ = d.get();
    // The factor stand-in's state carries over; the old one dies with h_.
    auto f = std::make_unique<FactorStand>();
    if (factors_ != nullptr) *f = *factors_;
    // The old gateway goes first, so that two of them never hold the state directory together. The
    // new one then finds what the old one left there, which is what makes this a restart.
    h_.reset();
    h_ = std::make_unique<Handlers>(
        config_, key_, std::move(s), std::move(d), [this] { return now_; },
        [this](int priority, const std::string &line) {
          // Lines may come from several threads at once in the tests that hold sign-ins open, and
          // a vector cannot grow under two writers.
          std::lock_guard<std::mutex> lock(log_mu_);
          logged_.emplace_back(priority, line);
        },
        [this](uid_t uid, const std::string &user) -> std::optional<bool> {
          // Three answers: nullopt when the account database fails, true when the uid still has
          // this name, false when it is gone or is now somebody else's. The gateway needs the name
          // as well because a uid can be given out again.
          if (accounts_fail_) return std::nullopt;
          const auto it = accounts_.find(uid);
          return it != accounts_.end() && it->second == user;
        });
    factors_ = f.get();
    h_->set_factor_store(std::move(f));
  }

  // Builds one request, calls the handler and stores the cookies it sets. It runs in the caller's
  // thread and changes b, so two threads may call it together only with a Browser each. Body and
  // query are passed separately because no server parses them here: form fields go in body, query
  // fields in params.
  httplib::Response run(Handler f, Browser &b, const std::string &body = "",
                        const httplib::Params &params = {}, const httplib::Headers &extra = {}) {
    httplib::Request req;
    req.remote_addr = b.peer;
    // An empty ip leaves the header out altogether, which is how a test makes the gateway fall
    // back on X-Forwarded-For.
    if (!b.ip.empty()) req.headers.emplace("X-Real-IP", b.ip);
    req.headers.emplace("User-Agent", b.agent);
    if (!b.jar.empty()) req.headers.emplace("Cookie", b.cookie_header());
    if (!body.empty()) req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    for (const auto &hd : extra) req.headers.insert(hd);
    req.body = body;
    req.params = params;
    httplib::Response res;
    ((*h_).*f)(req, res);
    // Done before returning, so a test that looks at the jar after a call sees the state a browser
    // would have for its next request.
    b.keep(res);
    return res;
  }

  // Signs b in as alice through the form, as a browser does.
  void sign_in(Browser &b, const std::string &user = "alice", bool remember = true) {
    const auto form = run(&Handlers::sign_in_form, b);
    const auto res = run(&Handlers::sign_in, b,
                         "csrf=" + url_encode(csrf_in(form.body)) + "&username=" + user +
                             "&password=secret&rd=%2F" + (remember ? "&remember=1" : ""));
    ASSERT_EQ(res.status, 303) << res.body;
  }

  Session session_of(const Browser &b) {
    const auto it = b.jar.find(kSessionCookie);
    if (it == b.jar.end()) return {};
    // Decoded with the test's current time, so an expired, foreign or missing cookie gives an
    // empty Session and not an error. Comparing against a field of it then fails visibly.
    return decode_session(key_, it->second, now_, config_.life).value_or(Session{});
  }

  std::string log_text() const {
    std::string all;
    for (const auto &[p, line] : logged_) all += line + "\n";
    return all;
  }

  std::string dir_;
  Key key_{};
  Config config_;
  int64_t now_ = kNow;
  // These three point into objects owned by h_ and are set anew by start(). Script them after the
  // restart, not before.
  ScriptedSignIn *sign_in_ = nullptr;
  DeviceStore *devices_ = nullptr;
  FactorStand *factors_ = nullptr;
  std::mutex log_mu_;
  std::vector<std::pair<int, std::string>> logged_;
  std::map<uid_t, std::string> accounts_ = {{kAlice, "alice"}, {kBob, "bob"}};
  bool accounts_fail_ = false;
  // Declared last so that it is destroyed first. Its callbacks use this fixture's clock, log,
  // mutex and accounts, which must outlive any work the gateway still finishes.
  std::unique_ptr<Handlers> h_;
};

// --- /_varnex/auth

TEST_F(HandlerTest, AuthAdmitsAValidSessionAndRenewsAnOldOne) {
  // A browser without a cookie comes first, to show that the later 200 is due to the session. The
  // sign-in happens at kNow, so at that same second no new cookie is due.
  Browser b;
  EXPECT_EQ(run(&Handlers::auth, b).status, 401);
  sign_in(b);
  const std::string first = b.jar[kSessionCookie];

  auto res = run(&Handlers::auth, b);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("X-Varnex-User"), "alice");
  EXPECT_EQ(set_cookie_line(res, kSessionCookie), "") << "renewed within the minute";
  for (const char *h : {"Cache-Control", "X-Frame-Options", "Content-Security-Policy"})
    EXPECT_TRUE(res.has_header(h)) << h;

  // Used again after a minute: the same session, seen now, in a new cookie.
  now_ += 60;
  res = run(&Handlers::auth, b);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(b.jar[kSessionCookie], first);
  EXPECT_EQ(session_of(b).seen, now_);
  EXPECT_EQ(session_of(b).created, kNow);

  // Idle past its time (counted from the last use), it is gone.
  now_ += config_.life.idle + 1;
  res = run(&Handlers::auth, b);
  EXPECT_EQ(res.status, 401);
  EXPECT_FALSE(res.has_header("X-Varnex-User"));
}

TEST_F(HandlerTest, AuthRefusesSessionsNotOfThisKey) {
  Key other = key_;
  // A single flipped bit is the smallest difference a key can have. The same session sealed under
  // the right key is admitted right after, so the key alone explains the refusal.
  other[0] ^= 1;
  Browser b;
  b.jar[kSessionCookie] = encode_session(other, Session{"sid", kAlice, "alice", kNow, kNow, ""});
  EXPECT_EQ(run(&Handlers::auth, b).status, 401);
  b.jar[kSessionCookie] = encode_session(key_, Session{"sid", kAlice, "alice", kNow, kNow, ""});
  EXPECT_EQ(run(&Handlers::auth, b).status, 200);
}

// cpp-httplib decodes "%3B%20" in header values (the server puts the fields
// back as sent); a cookie's value with them is one value, never a second cookie.
TEST_F(HandlerTest, SessionCookieIsHostOnlyAndNeverReadFromAnotherCookie) {
  Browser b;
  sign_in(b);
  const std::string value = b.jar[kSessionCookie];
  EXPECT_EQ(std::string(kSessionCookie).rfind("__Host-", 0), 0u);
  Browser smuggled, plain_name;
  // Decoded, this value reads like "en; " followed by a session cookie. A gateway that split the
  // header after decoding would find a valid session in it; splitting first leaves one cookie
  // called lang. The genuine jar is tried last to show the value itself is good.
  smuggled.jar["lang"] = "en%3B%20" + std::string(kSessionCookie) + "=" + value;
  plain_name.jar[kPlainSessionCookie] = value;  // settable by any page of the site
  EXPECT_EQ(run(&Handlers::auth, smuggled).status, 401);
  EXPECT_EQ(run(&Handlers::auth, plain_name).status, 401);
  EXPECT_EQ(run(&Handlers::auth, b).status, 200);
}

TEST_F(HandlerTest, ForwardedAddressOnlyFromATrustedProxy) {
  const struct {
    const char *why;
    std::vector<std::string> proxies;
    std::string peer, real, forwarded, rhost;
  } cases[] = {
      {"nginx's X-Real-IP", {"127.0.0.1", "::1"}, "127.0.0.1", "192.0.2.7", "", "192.0.2.7"},
      {"over IPv6 loopback", {"127.0.0.1", "::1"}, "::1", "192.0.2.7", "", "192.0.2.7"},
      {"the Unix socket's peer", {"127.0.0.1"}, "", "192.0.2.7", "", "192.0.2.7"},
      {"a client reaching the gateway directly",
       {"127.0.0.1"},
       "198.51.100.5",
       "192.0.2.7",
       "192.0.2.8",
       "198.51.100.5"},
      {"loopback, when it is not listed", {"10.0.0.1"}, "127.0.0.1", "192.0.2.7", "", "127.0.0.1"},
      {"the entry the proxy added",
       {"127.0.0.1"},
       "127.0.0.1",
       "",
       "203.0.113.1, 192.0.2.8",
       "192.0.2.8"},
      {"no address", {"127.0.0.1"}, "127.0.0.1", "not-an-address", "", "127.0.0.1"},
  };
  for (const auto &c : cases) {
    config_.trusted_proxies = c.proxies;
    // The proxy list is applied by building a new gateway. That also gives a new sign_in_, which
    // is why each case expects exactly one recorded request.
    start();
    Browser b;
    b.peer = c.peer;
    b.ip = c.real;
    const auto form = run(&Handlers::sign_in_form, b);
    httplib::Headers extra;
    if (!c.forwarded.empty()) extra.emplace("X-Forwarded-For", c.forwarded);
    run(&Handlers::sign_in, b,
        "csrf=" + url_encode(csrf_in(form.body)) + "&username=alice&password=pw", {}, extra);
    ASSERT_EQ(sign_in_->asked.size(), 1u) << c.why;
    EXPECT_EQ(sign_in_->asked[0].rhost, c.rhost) << c.why;
  }
}

// A session lasts as long as its account: removed (or its uid given to
// another), it signs out within the recheck; a database that cannot answer
// admits nobody, and that answer is not kept.
TEST_F(HandlerTest, SessionEndsWithItsAccount) {
  Browser b;
  sign_in(b);
  EXPECT_EQ(run(&Handlers::auth, b).status, 200);
  accounts_.erase(kAlice);
  // An answer about the account is reused for less than five seconds. The check at kNow still
  // serves at kNow + 4, and at kNow + 5 the database is asked again and finds the account gone.
  now_ += 4;
  EXPECT_EQ(run(&Handlers::auth, b).status, 200) << "a recent answer is reused";
  now_ += 1;
  EXPECT_EQ(run(&Handlers::auth, b).status, 401);
  EXPECT_EQ(run(&Handlers::devices, b).status, 303);

  accounts_[kAlice] = "mallory";
  now_ += 5;
  EXPECT_EQ(run(&Handlers::auth, b).status, 401) << "the uid is another account's now";
  accounts_[kAlice] = "alice";
  now_ += 5;
  EXPECT_EQ(run(&Handlers::auth, b).status, 200);
  // Unlike the device store, a silent account database refuses. Once it answers again the session
  // works without moving the clock, which shows the failure was not remembered for five seconds as
  // a real answer is.
  accounts_fail_ = true;
  now_ += 5;
  EXPECT_EQ(run(&Handlers::auth, b).status, 401);
  accounts_fail_ = false;
  EXPECT_EQ(run(&Handlers::auth, b).status, 200);
}

TEST_F(HandlerTest, InsecureCookiesServeThisHostOnly) {
  config_.insecure_cookies = true;
  start();
  Browser local, remote;
  remote.ip = "203.0.113.9";  // as nginx's X-Real-IP gives it
  sign_in(local);
  EXPECT_EQ(run(&Handlers::auth, local).status, 200);
  EXPECT_EQ(local.jar.count(kPlainSessionCookie), 1u) << "no __Host- cookie without TLS";

  // The remote browser gets the very cookies that just worked, so the only difference left is its
  // address. The refusal has to hold on each endpoint tried, the form included, or a password
  // could be typed over plain HTTP.
  remote.jar = local.jar;
  for (Handler f : {&Handlers::auth, &Handlers::sign_in_form, &Handlers::devices}) {
    const auto res = run(f, remote);
    EXPECT_EQ(res.status, 403);
    EXPECT_NE(res.body.find("serves this host only"), std::string::npos);
  }
  // Nor is Secure claimed for cookies that travel in the clear.
  Browser fresh;
  EXPECT_EQ(set_cookie_line(run(&Handlers::sign_in_form, fresh), kPreCookie).find("Secure"),
            std::string::npos);
}

// --- GET /_varnex/sign-in

TEST_F(HandlerTest, SignInFormBindsItsTokenToThisBrowser) {
  Browser b;
  auto res = run(&Handlers::sign_in_form, b);
  EXPECT_EQ(res.status, 200);
  // 43 base64url characters are what 32 random bytes take. The page's token is derived from this
  // value and the gateway's key, so the gateway can check a post without storing anything about
  // the form.
  const std::string pre = b.jar[kPreCookie];
  EXPECT_TRUE(is_base64url(pre, 43));
  EXPECT_EQ(set_cookie_line(res, kPreCookie),
            std::string(kPreCookie) + "=" + pre + "; Path=/; HttpOnly; SameSite=Lax; Secure");
  EXPECT_EQ(csrf_in(res.body), csrf_token(key_, "pre:" + pre));

  // A second visit keeps the cookie; one that is no cookie of ours is replaced.
  res = run(&Handlers::sign_in_form, b);
  EXPECT_EQ(set_cookie_line(res, kPreCookie), "");
  EXPECT_EQ(csrf_in(res.body), csrf_token(key_, "pre:" + pre));
  // A value of the wrong shape is not built upon: the gateway issues its own and derives the token
  // from that. Keeping a good one matters too, since a form open in another tab stays usable.
  b.jar[kPreCookie] = "short";
  run(&Handlers::sign_in_form, b);
  EXPECT_TRUE(is_base64url(b.jar[kPreCookie], 43));
}

TEST_F(HandlerTest, SignInFormSendsNginxsRedirectOnWithASafeTarget) {
  const struct {
    const char *from;  // X-Varnex-Return, as nginx sets it
    const char *location;
  } cases[] = {
      {"/app/x?y=1", "/_varnex/sign-in?rd=%2Fapp%2Fx%3Fy%3D1"},
      {"//evil.example/", "/_varnex/sign-in?rd=%2F"},
      {"/\\evil.example", "/_varnex/sign-in?rd=%2F"},
  };
  for (const auto &c : cases) {
    Browser b;
    const auto res = run(&Handlers::sign_in_form, b, "", {}, {{"X-Varnex-Return", c.from}});
    EXPECT_EQ(res.status, 302) << c.from;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.from;
  }
  // The gateway's own pages come here directly: the form, not a loop.
  Browser b;
  // Nginx sets the return header here too, but its target is the sign-in page itself; redirecting
  // again would never end. The rd given is still judged, and a full URL of another site becomes
  // "/" in the hidden field.
  const auto res = run(&Handlers::sign_in_form, b, "", {{"rd", "https://evil.example/"}},
                       {{"X-Varnex-Return", "/_varnex/sign-in?rd=x"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("name=\"rd\" value=\"/\""), std::string::npos);
}

// --- POST /_varnex/sign-in

TEST_F(HandlerTest, SignInSetsAFreshSessionAndTheDeviceCookie) {
  Browser b;
  b.ip = "192.0.2.7";
  // A valid session of bob's is in the jar beforehand. Signing in has to replace it with a new sid
  // and not build on it, or whoever placed the cookie would share the session that follows.
  b.jar[kSessionCookie] = encode_session(key_, Session{"planted", kBob, "bob", kNow, kNow, ""});
  const std::string held = token_of('h');
  b.jar[kDeviceCookie] = held;
  sign_in_->issued_token = token_of('n');
  const auto form = run(&Handlers::sign_in_form, b);
  // The password is "p&w" with its ampersand encoded, so the fields must be split before they are
  // decoded; the other way round would cut it to "p". The name is typed "Alice" to show that the
  // session takes the account name PAM returns.
  const auto res = run(&Handlers::sign_in, b,
                       "csrf=" + url_encode(csrf_in(form.body)) +
                           "&username=Alice&password=p%26w&rd=%2Fapp&remember=1");

  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/app");
  ASSERT_EQ(sign_in_->asked.size(), 1u);
  const SignInRequest &asked = sign_in_->asked[0];
  EXPECT_EQ(asked.service, "peltovarnex-web");
  EXPECT_EQ(asked.token_env, "VARNEX_TOKEN");
  EXPECT_EQ(asked.user, "Alice");
  EXPECT_EQ(asked.password, "p&w");
  EXPECT_EQ(asked.token, held);
  EXPECT_EQ(asked.rhost, "192.0.2.7");
  EXPECT_EQ(asked.agent, "TestBrowser/1.0");

  // The account PAM admitted, in a session of its own, on the device.
  const Session s = session_of(b);
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.uid, kAlice);
  EXPECT_EQ(s.device, token_id(token_of('n')));
  // The 22 skips the cookie's name and its equals sign, and the size skips the value, leaving the
  // attributes alone. Renaming the cookie changes that number. The comparison is exact, so an
  // added Max-Age would be noticed.
  EXPECT_EQ(set_cookie_line(res, kSessionCookie).substr(b.jar[kSessionCookie].size() + 22),
            "; Path=/; HttpOnly; SameSite=Lax; Secure");
  EXPECT_NE(s.sid, "planted");
  EXPECT_EQ(s.created, kNow);
  EXPECT_EQ(b.jar.count(kPreCookie), 0u) << "the pre-sign-in cookie has served";
  // 34560000 seconds are 400 days. The token the stack issued replaces the one the browser held,
  // since a later sign-in must present the one now trusted.
  EXPECT_EQ(set_cookie_line(res, kDeviceCookie),
            std::string(kDeviceCookie) + "=" + token_of('n') +
                "; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=34560000");

  // The log names the device by the start of its id, never the token.
  const std::string log = log_text();
  // Eight characters of the id are enough to match a log line with an entry on the devices page.
  // The token itself would let a reader of the log pass for the device, hence the searches for it
  // and the password.
  EXPECT_NE(log.find("sign-in user=alice rhost=192.0.2.7 agent=\"TestBrowser/1.0\" "
                     "outcome=success device=" +
                     token_id(token_of('n')).substr(0, 8)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token_of('n')), std::string::npos);
  EXPECT_EQ(log.find("p&w"), std::string::npos);

  // Signing in again gives another session.
  const std::string sid = s.sid;
  sign_in(b);
  EXPECT_NE(session_of(b).sid, sid);
}

TEST_F(HandlerTest, SignInNotRememberedKeepsNoToken) {
  Browser b;
  EXPECT_EQ(run(&Handlers::sign_in_form, b).body.find("name=\"remember\" value=\"1\" checked"),
            std::string::npos)
      << "unticked on a new browser";
  // The gateway takes a held device cookie as the user's earlier choice, so the box comes ticked.
  // It stays a suggestion: the post below omits the field although the page had it ticked.
  b.jar[kDeviceCookie] = token_of('h');
  EXPECT_NE(run(&Handlers::sign_in_form, b).body.find("name=\"remember\" value=\"1\" checked"),
            std::string::npos)
      << "ticked on a remembered one";

  // Unticked: the token held is not presented, the one the stack issues is
  // withdrawn and never reaches the browser, and the session ends with it.
  sign_in_->issued_token = token_of('n');
  const auto form = run(&Handlers::sign_in_form, b);
  const auto res = run(&Handlers::sign_in, b,
                       "csrf=" + url_encode(csrf_in(form.body)) + "&username=alice&password=pw");
  EXPECT_EQ(res.status, 303);
  ASSERT_EQ(sign_in_->asked.size(), 1u);
  EXPECT_EQ(sign_in_->asked[0].token, "");
  // The stack trusts the token it issues before the gateway can say otherwise, so the trust is
  // taken back by id afterwards. The held token 'h' is neither sent nor withdrawn, because not
  // remembering this sign-in says nothing about the earlier one.
  EXPECT_EQ(devices_->untrusted,
            (std::vector<std::pair<uid_t, std::string>>{{kAlice, token_id(token_of('n'))}}));
  EXPECT_EQ(set_cookie_line(res, kDeviceCookie), "");
  EXPECT_EQ(b.jar[kDeviceCookie], token_of('h')) << "what it held before stays";
  EXPECT_EQ(session_of(b).device, "");
  EXPECT_EQ(set_cookie_line(res, kSessionCookie).find("Max-Age"), std::string::npos);
  EXPECT_NE(log_text().find("outcome=success, not remembered"), std::string::npos) << log_text();

  // Its sign-out offers nothing to forget, and forgets nothing.
  const auto out = run(&Handlers::sign_out_form, b);
  EXPECT_EQ(out.body.find("name=\"remember\""), std::string::npos);
  run(&Handlers::sign_out, b, "csrf=" + url_encode(csrf_in(out.body)));
  EXPECT_EQ(b.jar[kDeviceCookie], token_of('h'));
  EXPECT_EQ(devices_->untrusted.size(), 1u);
}

TEST_F(HandlerTest, SignInPassesOnlyATokenShapedDeviceCookie) {
  Browser b;
  // Dropping one character leaves 85, which is not a token's length. Such a value is passed to PAM
  // as no token at all, and the sign-in goes on as from a new device.
  b.jar[kDeviceCookie] = token_of('h').substr(1);
  sign_in(b);
  ASSERT_EQ(sign_in_->asked.size(), 1u);
  EXPECT_EQ(sign_in_->asked[0].token, "");
}

TEST_F(HandlerTest, SignInFailureSaysWhatHappenedAndSetsNoSession) {
  const struct {
    ScriptedSignIn::Outcome outcome;
    const char *tz;  // the script's cookie, "" when none
    const char *shown, *title;
  } cases[] = {
      {ScriptedSignIn::Outcome::wrong, "", "The user name or password is wrong.", "try again"},
      {ScriptedSignIn::Outcome::locked, "",
       "This account is locked after too many failed sign-ins, until 2027-01-15 08:00:00 UTC. A "
       "device you signed in from before",
       "locked"},
      // Its own time first (an hour ahead of UTC), UTC beside it.
      {ScriptedSignIn::Outcome::locked, "-60",
       "until 09:00 on 2027-01-15 your time (2027-01-15 08:00:00 UTC).", "locked"},
      {ScriptedSignIn::Outcome::locked, "-60x", "until 2027-01-15 08:00:00 UTC.", "locked"},
      {ScriptedSignIn::Outcome::odd, "", "The stack &lt;says&gt; this.", "try again"},
  };
  // Each failure gets a new browser, so that a cookie left by one case cannot explain the next.
  // The form sent back must work as it is: same cookie, same token, name and target kept, and no
  // session.
  for (const auto &c : cases) {
    sign_in_->outcome = c.outcome;
    Browser b;
    // The cookie holds minutes to add to local time to reach UTC, so "-60" turns 08:00 UTC into
    // 09:00. "-60x" is not wholly a number and is ignored, leaving UTC alone.
    if (*c.tz) b.jar[kTzCookie] = c.tz;
    const auto form = run(&Handlers::sign_in_form, b);
    const auto res =
        run(&Handlers::sign_in, b,
            "csrf=" + url_encode(csrf_in(form.body)) + "&username=alice&password=guess&rd=%2Fapp");
    EXPECT_EQ(res.status, 401) << c.shown;
    EXPECT_NE(res.body.find(c.shown), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(std::string("<title>Sign in: ") + c.title + "</title>"),
              std::string::npos);
    // The password is the field to fix: focused, marked, described.
    EXPECT_NE(res.body.find("autocomplete=\"current-password\" required aria-invalid=\"true\" "
                            "aria-describedby=\"messages\" autofocus>"),
              std::string::npos);
    EXPECT_NE(res.body.find("value=\"alice\""), std::string::npos) << "the name stays typed";
    EXPECT_NE(res.body.find("name=\"rd\" value=\"/app\""), std::string::npos);
    EXPECT_EQ(set_cookie_line(res, kSessionCookie), "");
    EXPECT_EQ(set_cookie_line(res, kDeviceCookie), "");
    EXPECT_EQ(b.jar.count(kPreCookie), 1u) << "the form can be sent again";
    EXPECT_EQ(csrf_in(res.body), csrf_in(form.body));
    EXPECT_EQ(run(&Handlers::auth, b).status, 401);
  }
  EXPECT_NE(log_text().find("sign-in failed user=alice"), std::string::npos);
}

TEST_F(HandlerTest, SignInFailuresTakeTheFailDelay) {
  config_.fail_delay_ms = 150;
  start();
  for (auto outcome : {ScriptedSignIn::Outcome::wrong, ScriptedSignIn::Outcome::locked}) {
    sign_in_->outcome = outcome;
    Browser b;
    const auto form = run(&Handlers::sign_in_form, b);
    // The clock starts after the form is fetched, so the measured time is the post's own. Both
    // kinds of failure are timed, because a quick answer to one of them would tell the two apart
    // before the page is read.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run(&Handlers::sign_in, b,
                  "csrf=" + url_encode(csrf_in(form.body)) + "&username=alice&password=guess")
                  .status,
              401);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
  }
  // A success is not held back.
  sign_in_->outcome = ScriptedSignIn::Outcome::ok;
  Browser b;
  // Here the time covers the form and the post together, which makes the upper bound stricter than
  // needed. It assumes that both finish within 150 ms on the machine running the tests.
  const auto began = std::chrono::steady_clock::now();
  sign_in(b);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
}

// The delay is waited out on PAM's pool, inside its limits: failed sign-ins
// hold no more threads than the pool has, never the ones that check sessions.
TEST_F(HandlerTest, FailDelayHoldsAPlaceInThePool) {
  config_.fail_delay_ms = 1000;
  // One thread and no queue mean a second sign-in can only be turned away. The two browsers have
  // different addresses, so the limit per address cannot be the reason for the 503.
  config_.sign_in_threads = 1;
  config_.sign_in_queue = 0;
  start();
  sign_in_->outcome = ScriptedSignIn::Outcome::wrong;
  Browser a, b;
  a.ip = "192.0.2.1";
  b.ip = "192.0.2.2";
  const auto form_of = [&](Browser &x) {
    return "csrf=" + url_encode(csrf_in(run(&Handlers::sign_in_form, x).body)) +
           "&username=alice&password=guess";
  };
  const std::string fa = form_of(a), fb = form_of(b);
  std::thread waiting([&] { EXPECT_EQ(run(&Handlers::sign_in, a, fa).status, 401); });
  // The request is recorded inside the check, so once it appears the pool's only thread is taken.
  // Sleeping for a guessed time instead would make the next expectation depend on the scheduler.
  // The lock is released on each round so the check can record itself.
  for (;;) {
    std::lock_guard<std::mutex> lock(sign_in_->mu);
    if (!sign_in_->asked.empty()) break;
  }
  // PAM has answered; a's sign-in now waits out its delay on the one thread.
  EXPECT_EQ(run(&Handlers::sign_in, b, fb).status, 503);
  waiting.join();
  // The same form text is sent again: being turned away for lack of room used up neither the
  // cookie nor its token, and the 401 shows that PAM was really asked this time.
  EXPECT_EQ(run(&Handlers::sign_in, b, fb).status, 401) << "room again once it has";
}

TEST_F(HandlerTest, SignInFormSaysCalmlyThatASessionEnded) {
  Browser b;
  sign_in(b);
  now_ += config_.life.idle + 1;
  const auto res = run(&Handlers::sign_in_form, b, "", {{"rd", "/app"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Your session has ended"), std::string::npos);
  EXPECT_NE(res.body.find("<title>Sign in: session ended</title>"), std::string::npos);
  // The jar still held the expired cookie when the form was asked for, which is how the gateway
  // knew a session had ended. Deleting it with that answer is what makes the message appear once.
  EXPECT_EQ(b.jar.count(kSessionCookie), 0u);
  // Said once: the next visit is a plain form.
  EXPECT_EQ(run(&Handlers::sign_in_form, b).body.find("Your session has ended"), std::string::npos);
  // The page's one script is the one its policy allows (without passkeys,
  // the only one).
  const std::string csp = res.get_header_value("Content-Security-Policy");
  // The policy admits an inline script by its hash, so the text in the page and the text that was
  // hashed must agree byte for byte. A change to one alone would make browsers silently skip the
  // script.
  EXPECT_NE(csp.find("script-src '" + tz_script_hash() + "';"), std::string::npos) << csp;
  EXPECT_NE(res.body.find(std::string("<script>") + kTzScript + "</script>"), std::string::npos);
}

TEST_F(HandlerTest, SignInRefusesAFormWithoutThisBrowsersToken) {
  Browser other;
  const std::string others_csrf = csrf_in(run(&Handlers::sign_in_form, other).body);
  const struct {
    const char *why;
    bool with_pre;
    std::string body;
  } cases[] = {
      {"no token", true, "username=alice&password=pw"},
      {"another browser's token", true, "csrf=" + others_csrf + "&username=alice&password=pw"},
      {"a token but no cookie", false, "csrf=" + others_csrf + "&username=alice&password=pw"},
      {"a session's token", true,
       "csrf=" + csrf_token(key_, "sid:x") + "&username=alice&password=pw"},
  };
  for (const auto &c : cases) {
    Browser b;
    // Where this step is left out the refusal itself has to set the cookie, since the token in its
    // page is checked against the jar afterwards. In each case the user can simply send the new
    // form.
    if (c.with_pre) run(&Handlers::sign_in_form, b);
    const auto res = run(&Handlers::sign_in, b, c.body);
    EXPECT_EQ(res.status, 403) << c.why;
    EXPECT_NE(res.body.find("This sign-in form had expired, so nothing was checked."),
              std::string::npos)
        << c.why;
    EXPECT_NE(res.body.find("<title>Sign in: form expired</title>"), std::string::npos);
    EXPECT_NE(res.body.find("class=\"calm\""), std::string::npos) << "no alarm";
    EXPECT_EQ(csrf_in(res.body), csrf_token(key_, "pre:" + b.jar[kPreCookie])) << c.why;
  }
  // A body that is no form at all is refused the same way.
  Browser b;
  run(&Handlers::sign_in_form, b);
  // Built by hand because run() labels a body as a form. The token is the right one for the
  // cookie, so the content type is the only reason left to refuse.
  httplib::Request req;
  req.remote_addr = "127.0.0.1";
  req.headers.emplace("Cookie", b.cookie_header());
  req.headers.emplace("Content-Type", "text/plain");
  req.body = "csrf=" + csrf_token(key_, "pre:" + b.jar[kPreCookie]) + "&username=a&password=b";
  httplib::Response res;
  h_->sign_in(req, res);
  EXPECT_EQ(res.status, 403);

  EXPECT_TRUE(sign_in_->asked.empty()) << "PAM is never asked";
  EXPECT_NE(log_text().find("sign-in refused user=alice"), std::string::npos);
}

TEST_F(HandlerTest, SignInRefusesMissingOrUnusableCredentialsBeforePam) {
  const struct {
    const char *why;
    std::string fields;
  } cases[] = {
      {"no name", "username=&password=pw"},
      {"no password", "username=alice&password="},
      {"a line break in the name", "username=alice%0AX-Varnex-User%3A+root&password=pw"},
      {"a password past the limit", "username=alice&password=" + std::string(1025, 'x')},
  };
  for (const auto &c : cases) {
    Browser b;
    const auto form = run(&Handlers::sign_in_form, b);
    const auto res =
        run(&Handlers::sign_in, b, "csrf=" + url_encode(csrf_in(form.body)) + "&" + c.fields);
    EXPECT_EQ(res.status, 400) << c.why;
    EXPECT_NE(res.body.find("Enter your user name and password."), std::string::npos) << c.why;
  }
  EXPECT_TRUE(sign_in_->asked.empty());
}

TEST_F(HandlerTest, SignInReturnsOnlyToThisOrigin) {
  const struct {
    const char *rd;
    const char *location;
  } cases[] = {
      {"%2Fapp%3Fq%3D1", "/app?q=1"}, {"%2F_varnex%2Fdevices", "/_varnex/devices"},
      {"%2F%2Fevil.example", "/"},    {"https%3A%2F%2Fevil.example%2F", "/"},
      {"%2F_varnex%2Fsign-out", "/"}, {"", "/"},
  };
  // The devices page is a fitting target and is kept. Sign-out, though on this origin, is not: a
  // successful sign-in should not land on the page that ends it. What is refused or missing
  // becomes "/".
  for (const auto &c : cases) {
    Browser b;
    const auto form = run(&Handlers::sign_in_form, b);
    const auto res =
        run(&Handlers::sign_in, b,
            "csrf=" + url_encode(csrf_in(form.body)) + "&username=alice&password=pw&rd=" + c.rd);
    EXPECT_EQ(res.status, 303) << c.rd;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.rd;
  }
}

// PAM's pool holds so many sign-ins, and so many from one address; beyond,
// the form comes back at once asking to try again, and PAM is not asked.
TEST_F(HandlerTest, SignInsBeyondTheLimitsAreAskedToTryAgain) {
  config_.sign_in_threads = 2;
  config_.sign_in_queue = 0;
  config_.sign_ins_per_address = 1;
  start();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // Each check reports that it has arrived and then waits, so the test knows exactly how many
  // threads are held. After release is set it stays true, and later checks pass straight through.
  sign_in_->while_checking = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Browser a, a2, b, c;
  a.ip = a2.ip = "192.0.2.1";
  b.ip = "192.0.2.2";
  c.ip = "192.0.2.3";
  const auto form_of = [&](Browser &x) {
    return "csrf=" + url_encode(csrf_in(run(&Handlers::sign_in_form, x).body)) +
           "&username=alice&password=pw";
  };
  // The forms are fetched up front, while nothing is held. From then on the threads only post,
  // each with its own Browser.
  const std::string fa = form_of(a), fa2 = form_of(a2), fb = form_of(b), fc = form_of(c);
  const auto until_inside = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inside == n; });
  };
  const auto expect_busy = [&](Browser &x, const std::string &f, const char *why) {
    const auto res = run(&Handlers::sign_in, x, f);
    EXPECT_EQ(res.status, 503) << why;
    EXPECT_EQ(res.get_header_value("Retry-After"), "10") << why;
    EXPECT_NE(res.body.find("Please try again in a moment."), std::string::npos) << why;
    EXPECT_EQ(csrf_in(res.body), csrf_token(key_, "pre:" + x.jar[kPreCookie])) << why;
  };
  std::thread first([&] { EXPECT_EQ(run(&Handlers::sign_in, a, fa).status, 303); });
  until_inside(1);
  // A thread is still free at this point, so the refusal comes from the limit of one per address.
  // The next one comes from a third address while both threads are held, so there the pool is the
  // reason.
  expect_busy(a2, fa2, "the address has one under way");
  std::thread second([&] { EXPECT_EQ(run(&Handlers::sign_in, b, fb).status, 303); });
  until_inside(2);
  expect_busy(c, fc, "every thread is taken");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Both must be joined before the test returns: the threads and the hook refer to its local
  // variables.
  first.join();
  second.join();
  EXPECT_EQ(sign_in_->asked.size(), 2u);
  EXPECT_EQ(run(&Handlers::sign_in, a2, fa2).status, 303) << "room again";
  EXPECT_NE(log_text().find("outcome=too many sign-ins under way"), std::string::npos);
}

// A session signed in on a device ends when the lockout forgets the device:
// forgotten here, at once (this browser's own session too); elsewhere, within
// the recheck. A lockout that cannot answer ends nothing, but revives no
// session it ended either.
TEST_F(HandlerTest, SessionEndsWithItsForgottenDevice) {
  const std::string laptop_id = token_id(token_of('n')), phone_id = token_id(token_of('p'));
  devices_->trusted[kAlice] = {{laptop_id, "127.0.0.1", "x", kNow, 0},
                               {phone_id, "127.0.0.1", "x", kNow, 0}};
  Browser laptop, phone, tablet;
  sign_in_->issued_token = token_of('n');
  sign_in(laptop);
  sign_in_->issued_token = token_of('p');
  sign_in(phone);
  // This also gives the gateway a fresh answer saying that the phone is trusted. The 401 after the
  // laptop forgets the phone, with the clock unmoved, shows that forgetting here overrides that
  // kept answer.
  EXPECT_EQ(run(&Handlers::auth, phone).status, 200);

  const std::string csrf = "csrf=" + csrf_token(key_, "sid:" + session_of(laptop).sid);
  run(&Handlers::forget_devices, laptop, csrf + "&action=forget&id=" + phone_id);
  EXPECT_EQ(run(&Handlers::auth, phone).status, 401);
  // A copy from before the sign-out, because run() empties the laptop's own jar. Presenting the
  // old cookie again proves that the session was ended by the gateway and not merely dropped by
  // the browser.
  const Browser replay = laptop;
  const auto res = run(&Handlers::forget_devices, laptop, csrf + "&action=forget&id=" + laptop_id);
  EXPECT_NE(res.body.find("you are signed out"), std::string::npos) << res.body;
  EXPECT_EQ(laptop.jar.count(kDeviceCookie), 0u);
  EXPECT_EQ(laptop.jar.count(kSessionCookie), 0u);
  Browser again = replay;
  EXPECT_EQ(run(&Handlers::auth, again).status, 401);

  devices_->trusted[kAlice] = {{phone_id, "127.0.0.1", "x", kNow, 0}};
  // issued_token is still the phone's, so the tablet's session is bound to phone_id, the one
  // device listed. Clearing the list therefore ends it: reused at 4 seconds, asked again and
  // refused at 5.
  sign_in(tablet);
  EXPECT_EQ(run(&Handlers::auth, tablet).status, 200);
  devices_->trusted[kAlice].clear();  // forgotten through the daemon by another program
  now_ += 4;
  EXPECT_EQ(run(&Handlers::auth, tablet).status, 200) << "a recent answer is reused";
  now_ += 1;
  EXPECT_EQ(run(&Handlers::auth, tablet).status, 401);
  devices_->list_fails = true;
  now_ += 5;
  EXPECT_EQ(run(&Handlers::auth, tablet).status, 401) << "a daemon gone quiet revives nothing";

  devices_->list_fails = false;
  devices_->trusted[kAlice] = {{phone_id, "127.0.0.1", "x", kNow, 0}};
  sign_in(tablet);
  // The same silence as before with the other outcome: this session had not been ended, so it goes
  // on. What the gateway already decided is kept when the store cannot answer.
  devices_->list_fails = true;
  now_ += 5;
  EXPECT_EQ(run(&Handlers::auth, tablet).status, 200);
}

// --- /_varnex/devices

class DevicesTest : public HandlerTest {
 protected:
  void SetUp() override {
    // The base comes first because it creates h_ and the fakes. The devices are listed before the
    // sign-in, so that the session made there is bound to a device the store knows.
    HandlerTest::SetUp();
    here_ = token_id(token_of('h'));
    other_ = token_id(token_of('o'));
    devices_->trusted[kAlice] = {
        {here_, "127.0.0.1", "peltovarnex-web (TestBrowser/1.0)", kNow - 100, 0},
        {other_, "192.0.2.1", "sshd", kNow - 200, kNow + 600},
    };
    devices_->trusted[kBob] = {{token_id(token_of('b')), "192.0.2.2", "sshd", kNow, 0}};
    // No token is scripted, so the check hands back the one the browser holds. That makes here_
    // the session's device and other_ a second one of the same account.
    b_.jar[kDeviceCookie] = token_of('h');
    sign_in(b_);
    // Derived from the session's sid, so it stops working when b_ signs out or signs in again. The
    // "sid:" in front keeps it apart from the sign-in form's tokens, which are made from "pre:"
    // and a cookie.
    csrf_ = csrf_token(key_, "sid:" + session_of(b_).sid);
  }
  std::string here_, other_, csrf_;
  Browser b_;
};

TEST_F(DevicesTest, ListShowsTheAccountsDevicesAndThisOne) {
  const auto res = run(&Handlers::devices, b_, "", {{"done", "forgot"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(csrf_in(res.body), csrf_);
  EXPECT_NE(res.body.find("<li data-id=\"" + here_ + "\" class=\"device current\""),
            std::string::npos);
  EXPECT_NE(res.body.find("<li data-id=\"" + other_ + "\" class=\"device\""), std::string::npos);
  EXPECT_EQ(res.body.find(token_id(token_of('b'))), std::string::npos) << "bob's device";
  // A device signed in here shows the browser alone; others keep their agent.
  EXPECT_NE(res.body.find(">TestBrowser/1.0 <strong class=\"here\">(this device)"),
            std::string::npos);
  EXPECT_NE(res.body.find(">sshd</h2>"), std::string::npos);
  EXPECT_NE(res.body.find("until " + utc_text(kNow + 600)), std::string::npos);
  EXPECT_NE(res.body.find("The device is forgotten."), std::string::npos);
  EXPECT_NE(res.body.find("id=\"back\" href=\"/\""), std::string::npos);

  // A list that cannot be read gives an error page. Showing an empty list instead would tell the
  // user that no device is trusted.
  devices_->list_fails = true;
  EXPECT_EQ(run(&Handlers::devices, b_).status, 503);

  Browser nobody;
  const auto away = run(&Handlers::devices, nobody);
  EXPECT_EQ(away.status, 303);
  EXPECT_EQ(away.get_header_value("Location"), "/_varnex/sign-in?rd=%2F_varnex%2Fdevices");
}

TEST_F(DevicesTest, ListNamesFirstUseHereAndLinksBack) {
  // A device first remembered through this gateway has a first use.
  Browser c;
  c.agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36";
  sign_in_->issued_token = token_of('c');
  sign_in(c);
  // The store keeps one time per device, here its last use at kNow + 50. The first use shown on
  // the page is kNow, the time of the sign-in above, so it has to come from the gateway's own
  // record.
  devices_->trusted[kAlice].push_back(
      {token_id(token_of('c')), "127.0.0.1", "peltovarnex-web (" + c.agent + ")", kNow + 50, 0});
  auto res = run(&Handlers::devices, c, "", {{"rd", "/app/x?y=1"}});
  EXPECT_NE(res.body.find(">Chrome on Linux <strong"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("<dt>First used</dt><dd>" + utc_text(kNow)), std::string::npos);
  EXPECT_NE(res.body.find("<dt>Last used</dt><dd>" + utc_text(kNow + 50)), std::string::npos);
  EXPECT_NE(res.body.find("id=\"back\" href=\"/app/x?y=1\""), std::string::npos);

  // Back: the rd given, else a Referer of this site, never another one.
  const struct {
    const char *rd, *referer, *back;
  } cases[] = {
      {"", "https://gw.example/app/list", "/app/list"},
      {"", "https://evil.example/app/list", "/"},
      {"//evil.example/", "", "/"},
      {"", "https://gw.example/_varnex/sign-in", "/"},
  };
  for (const auto &k : cases) {
    httplib::Params params;
    if (*k.rd) params.emplace("rd", k.rd);
    res = run(&Handlers::devices, c, "", params, {{"Host", "gw.example"}, {"Referer", k.referer}});
    EXPECT_NE(res.body.find(std::string("id=\"back\" href=\"") + k.back + "\""), std::string::npos)
        << k.rd << k.referer;
  }
  // Forgetting from the page keeps the way back.
  res = run(&Handlers::forget_devices, c,
            "csrf=" + url_encode(csrf_in(run(&Handlers::devices, c).body)) +
                "&action=forget&id=" + other_ + "&rd=%2Fapp%2F");
  EXPECT_EQ(res.get_header_value("Location"), "/_varnex/devices?done=forgot&rd=%2Fapp%2F");
}

TEST_F(DevicesTest, ForgetOneForgetsItAndTheBrowsersTokenWhenItIsThisOne) {
  auto res = run(&Handlers::forget_devices, b_, "csrf=" + csrf_ + "&action=forget&id=" + other_);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/_varnex/devices?done=forgot");
  EXPECT_EQ(devices_->untrusted, (std::vector<std::pair<uid_t, std::string>>{{kAlice, other_}}));
  EXPECT_EQ(b_.jar.count(kDeviceCookie), 1u);

  // This device: it is signed out with it.
  res = run(&Handlers::forget_devices, b_, "csrf=" + csrf_ + "&action=forget&id=" + here_);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("This device is forgotten, and you are signed out"), std::string::npos);
  EXPECT_EQ(b_.jar.count(kSessionCookie), 0u);
  EXPECT_EQ(devices_->untrusted.back(), std::make_pair(kAlice, here_));
  EXPECT_EQ(set_cookie_line(res, kDeviceCookie),
            std::string(kDeviceCookie) + "=; Path=/; HttpOnly; SameSite=Lax; Secure; Max-Age=0");
  EXPECT_NE(log_text().find("devices forgotten user=alice"), std::string::npos);

  // Another account's device is not this session's to forget.
  run(&Handlers::forget_devices, b_,
      "csrf=" + csrf_ + "&action=forget&id=" + token_id(token_of('b')));
  EXPECT_EQ(devices_->untrusted.size(), 2u);
  EXPECT_EQ(devices_->trusted[kBob].size(), 1u);
}

TEST_F(DevicesTest, ForgetOthersKeepsThisDevice) {
  // With this there are two others to forget besides the current device, so the test would notice
  // a handler that stopped after the first.
  devices_->trusted[kAlice].push_back({token_id(token_of('t')), "192.0.2.3", "sshd", kNow, 0});
  const auto res = run(&Handlers::forget_devices, b_, "csrf=" + csrf_ + "&action=forget-others");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/_varnex/devices?done=forgot-others");
  ASSERT_EQ(devices_->trusted[kAlice].size(), 1u);
  EXPECT_EQ(devices_->trusted[kAlice][0].id, here_);
  EXPECT_EQ(set_cookie_line(res, kDeviceCookie), "");
}

TEST_F(DevicesTest, ForgettingADeviceEndsItsSessions) {
  Browser other, once;
  other.jar[kDeviceCookie] = token_of('o');
  sign_in(other);
  // Not remembered, so the session carries no device. It shows the limit of forgetting: nothing in
  // the list concerns it, and it lives on until it expires or signs out.
  sign_in(once, "alice", false);
  EXPECT_EQ(session_of(other).device, other_);
  EXPECT_EQ(run(&Handlers::auth, other).status, 200);

  // Forgotten here: its session ends at the next request.
  run(&Handlers::forget_devices, b_, "csrf=" + csrf_ + "&action=forget-others");
  EXPECT_EQ(run(&Handlers::auth, other).status, 401);
  EXPECT_EQ(run(&Handlers::auth, b_).status, 200);
  EXPECT_EQ(run(&Handlers::auth, once).status, 200) << "bound to no device";

  // Forgotten elsewhere (an administrator's revoke): within seconds.
  devices_->trusted[kAlice].clear();
  // The check just before gave an answer at kNow, so at kNow + 4 it still holds. At kNow + 6 the
  // store is asked again, the list is empty, and the session is refused on the devices page as
  // well.
  now_ += 4;
  EXPECT_EQ(run(&Handlers::auth, b_).status, 200) << "the answer is kept briefly";
  now_ += 2;
  EXPECT_EQ(run(&Handlers::auth, b_).status, 401);
  EXPECT_EQ(run(&Handlers::devices, b_).status, 303);
}

TEST_F(DevicesTest, ForgetFailuresAreShownNotHidden) {
  // The attempt is made and fails, so the user must not read that the device is forgotten. The log
  // line carries the first eight characters of the id that was tried.
  devices_->untrust_fails = {other_};
  auto res = run(&Handlers::forget_devices, b_, "csrf=" + csrf_ + "&action=forget-others");
  EXPECT_EQ(res.status, 503);
  EXPECT_NE(log_text().find("outcome=failure devices=" + other_.substr(0, 8)), std::string::npos);
  devices_->list_fails = true;
  res = run(&Handlers::forget_devices, b_, "csrf=" + csrf_ + "&action=forget&id=" + other_);
  EXPECT_EQ(res.status, 503);
}

TEST_F(DevicesTest, ChangesNeedThisSessionsToken) {
  Browser again;
  // The same device token but a sign-in of its own, hence another sid. Its form token must not
  // serve b_, which shows that tokens belong to a session and not to a device or an account.
  again.jar[kDeviceCookie] = token_of('h');
  sign_in(again);
  const std::string pre_token = csrf_token(key_, "pre:" + std::string(43, 'p'));
  Browser nobody;
  const struct {
    const char *why;
    Browser *b;
    std::string csrf;
  } cases[] = {
      {"no token", &b_, ""},
      {"another session's token", &b_, csrf_token(key_, "sid:" + session_of(again).sid)},
      {"a sign-in form's token", &b_, pre_token},
      {"no session", &nobody, csrf_},
  };
  for (const auto &c : cases) {
    for (Handler f : {&Handlers::forget_devices, &Handlers::sign_out}) {
      // One body fits both handlers: action is meant for the device page and forget for sign-out.
      // Eight requests in all must leave the store untouched and b_ signed in.
      const auto res = run(f, *c.b, "csrf=" + c.csrf + "&action=forget-others&forget=1");
      EXPECT_EQ(res.status, 403) << c.why;
      EXPECT_NE(res.body.find("This page had expired, so nothing was changed."), std::string::npos)
          << c.why;
    }
  }
  EXPECT_TRUE(devices_->untrusted.empty());
  EXPECT_EQ(run(&Handlers::auth, b_).status, 200) << "still signed in";
  EXPECT_NE(log_text().find("devices refused user= "), std::string::npos);
}

// --- /_varnex/sign-out

TEST_F(DevicesTest, SignOutEndsTheSessionForGoodAndKeepsTheDevice) {
  auto res = run(&Handlers::sign_out_form, b_);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(csrf_in(res.body), csrf_);
  // Taken before the sign-out, whose answer deletes the cookie from b_. Each replay then works on
  // a copy of this one, because run() may change the jar it is given.
  const Browser before = b_;  // the cookie as one might replay it

  EXPECT_NE(res.body.find("name=\"remember\" value=\"1\" checked"), std::string::npos)
      << "a remembered device stays so unless unticked";
  res = run(&Handlers::sign_out, b_, "csrf=" + csrf_ + "&remember=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("You are signed out."), std::string::npos);
  EXPECT_EQ(b_.jar.count(kSessionCookie), 0u);
  EXPECT_EQ(b_.jar.count(kDeviceCookie), 1u);
  EXPECT_TRUE(devices_->untrusted.empty());
  EXPECT_EQ(csrf_in(run(&Handlers::sign_out_form, b_).body), "");

  Browser replay = before;
  EXPECT_EQ(run(&Handlers::auth, replay).status, 401);
  // Nor does a restart revive it.
  start();
  replay = before;
  EXPECT_EQ(run(&Handlers::auth, replay).status, 401);
  Browser fresh;
  sign_in(fresh);
  EXPECT_EQ(run(&Handlers::auth, fresh).status, 200);
}

TEST_F(DevicesTest, SignOutCanForgetThisDevice) {
  // The remember field is absent, which is what a browser sends for an unticked box. On this page
  // that means forgetting the device, so its trust is withdrawn and its cookie deleted along with
  // the session.
  const auto res = run(&Handlers::sign_out, b_, "csrf=" + csrf_);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(devices_->untrusted, (std::vector<std::pair<uid_t, std::string>>{{kAlice, here_}}));
  EXPECT_EQ(b_.jar.count(kDeviceCookie), 0u);
  EXPECT_EQ(b_.jar.count(kSessionCookie), 0u);
  EXPECT_NE(log_text().find("sign-out user=alice rhost=127.0.0.1 agent=\"TestBrowser/1.0\" "
                            "outcome=success, device forgotten"),
            std::string::npos)
      << log_text();
}

// --- anything else

TEST_F(HandlerTest, ErrorPagesOnlyWhereThereIsNoAnswer) {
  httplib::Request req;
  req.remote_addr = "127.0.0.1";
  httplib::Response res;
  res.status = 404;
  h_->error(req, res);
  EXPECT_NE(res.body.find("There is no such page."), std::string::npos);
  EXPECT_TRUE(res.has_header("Content-Security-Policy"));
  // These answers mean something to nginx and the browser by their status alone, so the error
  // handler must leave them as the endpoints made them.
  for (int status : {401, 302, 303}) {
    httplib::Response kept;
    kept.status = status;
    h_->error(req, kept);
    EXPECT_EQ(kept.body, "") << status;
  }
}

// ---- The second factor ----

class SecondFactorTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The stack issues this token as if it had trusted the device, before the second factor is
    // known. The gateway has to withdraw it until a code has been accepted, which the tests watch
    // for in devices_->untrusted.
    sign_in_->issued_token = token_of('N');
    factors_->enrolled_uids = {kAlice};
  }
  // The password step through the form, its remember box left as the page
  // ticked it (as a browser sends it); the answer.
  httplib::Response password(Browser &b, const std::string &user = "alice") {
    const auto form = run(&Handlers::sign_in_form, b);
    const bool ticked = form.body.find("value=\"1\" checked") != std::string::npos;
    return run(&Handlers::sign_in, b,
               "csrf=" + url_encode(csrf_in(form.body)) + "&username=" + user +
                   "&password=secret&rd=%2Fapp%2F" + (ticked ? "&remember=1" : ""));
  }
  httplib::Response code(Browser &b, const std::string &code, const std::string &csrf) {
    return run(&Handlers::code, b, "csrf=" + url_encode(csrf) + "&code=" + url_encode(code));
  }
};

TEST_F(SecondFactorTest, ANewDeviceIsAskedForACodeAndAdmittedOnlyWithTheRightOne) {
  Browser b;
  const auto asked = password(b);
  ASSERT_EQ(asked.status, 200);
  EXPECT_NE(asked.body.find("action=\"/_varnex/code\""), std::string::npos);
  // No session and no device yet; the token the stack trusted is withdrawn.
  EXPECT_EQ(b.jar.count(kSessionCookie), 0u);
  EXPECT_EQ(b.jar.count(kDeviceCookie), 0u);
  ASSERT_EQ(devices_->untrusted.size(), 1u);
  EXPECT_EQ(devices_->untrusted[0].second, token_id(token_of('N')));
  EXPECT_EQ(run(&Handlers::auth, b).status, 401);

  // The code form has a token of its own, taken from its page. The answer to a wrong code carries
  // a form too, and the next attempt uses the token from there.
  const std::string csrf = csrf_in(asked.body);
  auto res = code(b, "654321", csrf);
  EXPECT_EQ(res.status, 401);
  EXPECT_NE(res.body.find("aria-invalid=\"true\""), std::string::npos);
  EXPECT_EQ(b.jar.count(kSessionCookie), 0u);
  // The daemon judged it (and counted it there).
  ASSERT_EQ(factors_->verified.size(), 1u);
  EXPECT_EQ(factors_->verified[0], std::make_pair(kAlice, std::string("654321")));

  // The stand compares codes exactly, so this succeeds only because the gateway drops the
  // surrounding spaces. The token withdrawn at the password step is now trusted again and reaches
  // the browser.
  res = code(b, " 123456 ", csrf_in(res.body));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.get_header_value("Location"), "/app/");
  EXPECT_EQ(session_of(b).user, "alice");
  EXPECT_EQ(session_of(b).device, token_id(token_of('N')));
  EXPECT_EQ(b.jar[kDeviceCookie], token_of('N'));
  ASSERT_EQ(factors_->trusted_after.size(), 1u);
  EXPECT_EQ(factors_->trusted_after[0], std::make_pair(kAlice, token_of('N')));
  EXPECT_EQ(b.jar.count(kCodeCookie), 0u);
  // The pending sign-in served once.
  b.jar[kCodeCookie] = set_cookie_line(asked, kCodeCookie).substr(strlen(kCodeCookie) + 1, 43);
  EXPECT_EQ(code(b, "123456", csrf).status, 403);
  // No code, no secret in the log.
  EXPECT_EQ(log_text().find("123456"), std::string::npos);
  EXPECT_EQ(log_text().find("654321"), std::string::npos);
}

TEST_F(SecondFactorTest, WhoIsNotAsked) {
  struct Case {
    const char *what;
    FactorMode mode;
    bool enrolled, trusted_device;
    int status;  // of the password step
  } cases[] = {
      {"enrolled, a device the account trusts", FactorMode::enrolled, true, true, 303},
      {"enrolled, second factor off", FactorMode::off, true, false, 303},
      {"not enrolled", FactorMode::enrolled, false, false, 303},
      {"required, not enrolled: refused", FactorMode::required, false, false, 403},
      {"required, enrolled, trusted device", FactorMode::required, true, true, 303},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The mode takes effect through the new gateway. The factor stand's state is carried over by
    // start(), so the enrolled accounts and trusted tokens of the previous case are cleared right
    // after.
    config_.second_factor = c.mode;
    start();
    factors_->enrolled_uids.clear();
    if (c.enrolled) factors_->enrolled_uids.insert(kAlice);
    factors_->trusted_tokens.clear();
    Browser b;
    if (c.trusted_device) {
      factors_->trusted_tokens[token_of('T')] = kAlice;
      // Holding the token does two things: the daemon recognises the device, so no code is asked,
      // and the form comes back ticked, so the sign-in is remembered. That is why these cases
      // withdraw nothing.
      b.jar[kDeviceCookie] = token_of('T');
      sign_in_->issued_token = token_of('T');
    } else {
      sign_in_->issued_token = token_of('N');
    }
    devices_->untrusted.clear();
    EXPECT_EQ(password(b).status, c.status);
    EXPECT_EQ(b.jar.count(kSessionCookie), c.status == 303 ? 1u : 0u);
    EXPECT_TRUE(factors_->verified.empty());
    // A refused sign-in leaves no device trusted, nor does one whose browser
    // was not to be remembered (the form is unticked without a device).
    EXPECT_EQ(devices_->untrusted.size(), c.status == 303 && c.trusted_device ? 0u : 1u);
  }
  // Another account's trusted token is no trusted device of alice's.
  config_.second_factor = FactorMode::enrolled;
  start();
  factors_->enrolled_uids = {kAlice};
  // The token is trusted, but by bob. Asked about alice, the stand finds another uid and answers
  // no, so the code form appears and no session is made.
  factors_->trusted_tokens = {{token_of('B'), kBob}};
  Browser b;
  b.jar[kDeviceCookie] = token_of('B');
  EXPECT_EQ(password(b).status, 200);
  EXPECT_EQ(b.jar.count(kSessionCookie), 0u);
}

TEST_F(SecondFactorTest, TheCodeFormIsBoundToItsSignInAndExpires) {
  Browser b, other;
  const auto asked = password(b);
  const std::string csrf = csrf_in(asked.body);
  // Another browser with the form's token but not its cookie.
  EXPECT_EQ(code(other, "123456", csrf).status, 403);
  // This browser without the form's token.
  EXPECT_EQ(code(b, "123456", "").status, 403);
  // Both refusals came before the daemon was asked. Otherwise a form sent from elsewhere could use
  // up the wrong codes the account is allowed.
  EXPECT_TRUE(factors_->verified.empty());
  // Past its life the sign-in is gone: the password is asked again.
  Browser late;
  const auto late_form = password(late);
  // Exactly at the end of its life the pending sign-in is already gone, so the bound is exclusive.
  // The right code does not help any more.
  now_ += kCodeFormLife;
  EXPECT_EQ(code(late, "123456", csrf_in(late_form.body)).status, 403);
  EXPECT_EQ(late.jar.count(kSessionCookie), 0u);
  // Enough wrong codes end this sign-in, whatever the daemon's budget.
  Browser guesser;
  auto res = password(guesser);
  // The last of the allowed wrong codes gets the 429 itself, not the one after it. From then on
  // this sign-in is over.
  for (int i = 0; i < kCodeFormTries; ++i) res = code(guesser, "000000", csrf_in(res.body));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(code(guesser, "123456", csrf_in(asked.body)).status, 403);
  // The daemon cannot be asked: no session, and the form stays.
  Browser waiting;
  res = password(waiting);
  // Set only after the password step, so the sign-in is already waiting for its code. For the
  // browser below the daemon is down from the start; not knowing whether alice is enrolled, the
  // gateway must not let her in on the password alone.
  factors_->down = true;
  EXPECT_EQ(code(waiting, "123456", csrf_in(res.body)).status, 503);
  EXPECT_EQ(waiting.jar.count(kSessionCookie), 0u);
  Browser fresh;
  EXPECT_EQ(password(fresh).status, 503) << "enrolment unknown: no sign-in on a new device";
  EXPECT_EQ(fresh.jar.count(kSessionCookie), 0u);
}

TEST_F(SecondFactorTest, EnrolmentOnTheDevicesPage) {
  factors_->enrolled_uids.clear();
  // Without a token the sessions are bound to no device. The store lists none for alice, and a
  // session bound to an unlisted device would not last past the recheck.
  sign_in_->issued_token.clear();
  Browser b;
  sign_in(b);
  auto page = run(&Handlers::devices, b);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"factor-begin\""), std::string::npos);
  const std::string csrf = csrf_in(page.body);
  // Another session's token does not serve.
  Browser other;
  // Also alice, in a second session. Her own other session's form token must not start an
  // enrolment in this one.
  sign_in(other);
  EXPECT_EQ(run(&Handlers::factors, other, "csrf=" + url_encode(csrf) + "&action=begin").status,
            403);
  auto res = run(&Handlers::factors, b, "csrf=" + url_encode(csrf) + "&action=begin");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<svg"), std::string::npos);
  EXPECT_NE(res.body.find("otpauth://totp/h:alice?secret=JBFHX9CSUMMI2IFV"), std::string::npos);
  const std::string uri = "otpauth://totp/h:alice?secret=JBFHX9CSUMMI2IFV&issuer=h";
  // The page sends its uri back with the code, so that after a mistyped code the same image can be
  // shown. A new secret would make the entry already in the user's authenticator app useless.
  res = run(&Handlers::factors, b,
            "csrf=" + url_encode(csrf) + "&action=confirm&code=111111&uri=" + url_encode(uri));
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("<svg"), std::string::npos) << "the same secret shown again";
  res = run(&Handlers::factors, b,
            "csrf=" + url_encode(csrf) + "&action=confirm&code=123456&uri=" + url_encode(uri));
  ASSERT_EQ(res.status, 200);
  // The recovery codes appear in the answer to the confirmation. The log is searched for them and
  // for the secret at the end, after all steps have had a chance to write.
  EXPECT_NE(res.body.find("aaaaa-bbbbb"), std::string::npos);
  EXPECT_EQ(factors_->enrolled_uids.count(kAlice), 1u);
  EXPECT_NE(run(&Handlers::devices, b).body.find("id=\"factor-remove\""), std::string::npos);
  res = run(&Handlers::factors, b, "csrf=" + url_encode(csrf) + "&action=remove");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(factors_->enrolled_uids.count(kAlice), 0u);
  EXPECT_EQ(log_text().find("JBSWY3DP"), std::string::npos);
  EXPECT_EQ(log_text().find("aaaaa-bbbbb"), std::string::npos);
}

TEST(QrSvg, IsAnImageOfTheText) {
  const std::string svg = qr_svg("otpauth://totp/h:alice?secret=JBFHX9CSUMMI2IFV&issuer=h");
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("<path fill=\"#000\" d=\"M"), std::string::npos);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  // The largest QR code holds 2953 bytes, so 8000 cannot fit. An empty string is the sign of that,
  // and a caller has to expect it.
  EXPECT_TRUE(qr_svg(std::string(8000, 'x')).empty()) << "too long for a QR code";
}

}  // namespace
}  // namespace varnexweb
