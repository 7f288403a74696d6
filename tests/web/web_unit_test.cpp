// SPDX-License-Identifier: MIT
// The gateway's own handling of outside input and of its signed values:
// cookies, form bodies, return targets, sessions, CSRF tokens, its key file
// and its command line's address checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config.h"
#include "pages.h"
#include "pam_sign_in.h"
#include "session.h"
#include "text.h"

namespace varnexweb {
namespace {

using Map = std::map<std::string, std::string>;

// Spaces around names and values are trimmed and a pair of quotes around a value is dropped. A
// part without "=" or with an empty name is skipped without spoiling its neighbours, while "c=" is
// a real cookie with an empty value.
TEST(WebText, Cookies) {
  const struct {
    const char *header;
    Map want;
  } cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a = 1 ;b=\"quoted\";", {{"a", "1"}, {"b", "quoted"}}},
      {"noequals; =novalue; c=", {{"c", ""}}},
      // A second cookie of the same name (planted from a neighbouring host)
      // makes the name unreadable rather than picking one.
      {"varnex_session=mine; other=x; varnex_session=planted", {{"other", "x"}}},
      {"", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_cookies(c.header), c.want) << c.header;
}

// Fields is a multimap because a field may be sent twice: the two A lines must both come back, in
// the order sent. Parsing takes CRLF or bare LF line ends and stops at the blank line, so B in the
// second case is body and not a field. A line with a bare CR in it is dropped whole rather than
// split, and so is one whose name holds a space ("B c").
TEST(WebText, HeadFieldsAsSent) {
  using Fields = std::multimap<std::string, std::string>;
  const struct {
    const char *head;
    Fields want;
  } cases[] = {
      // An escaped "; " is no separator: the cookie stays one, as sent.
      {"GET / HTTP/1.1\r\nCookie: lang=en%3B%20__Host-varnex_session=x\r\n\r\n",
       {{"Cookie", "lang=en%3B%20__Host-varnex_session=x"}}},
      {"GET / HTTP/1.1\nA:1\n\nB: after the end\n", {{"A", "1"}}},
      {"GET / HTTP/1.1\r\nA: \t x y \t\r\nno colon\r\n: empty name\r\nA:2\r\n\r\n",
       {{"A", "x y"}, {"A", "2"}}},
      {"Cookie: a=1\r\n\r\n", {}},  // the first line is the request's, whatever it says
      // A bare CR that another reader would end the line at.
      {"GET / HTTP/1.1\r\nX: a\rCookie: s=1\r\nHost x\rCookie: s=2\r\nB c: 1\r\n\r\n", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_head_fields(c.head), c.want) << c.head;
  // The two parsers in a row, as a Cookie header passes through them. The head here lacks its
  // closing blank line and its field still counts. The cookie is split at its first "=", so the
  // later "varnex_session=x" stays part of lang's value.
  const auto f = parse_head_fields("GET / HTTP/1.1\r\nCookie: lang=en%3B%20varnex_session=x\r\n");
  EXPECT_EQ(parse_cookies(f.begin()->second), (Map{{"lang", "en%3B%20varnex_session=x"}}));
}

// The body is split at "&" and "=" before anything is decoded, so %26 and %3D end up inside the
// password instead of cutting it. A name without "=" gets an empty value and an empty part between
// two "&" is skipped. A broken escape, in a name as well as in a value, refuses the whole body,
// not just that field.
TEST(WebText, FormBodies) {
  const struct {
    const char *body;
    std::optional<Map> want;
  } cases[] = {
      {"username=alice&password=a+b%26c%3D%25",
       Map{{"username", "alice"}, {"password", "a b&c=%"}}},
      {"a=&b&&c=%C3%A4", Map{{"a", ""}, {"b", ""}, {"c", "\xC3\xA4"}}},
      {"a=%4", std::nullopt},
      {"a=%G1", std::nullopt},
      {"a%=1", std::nullopt},
      {"a=1&a=2", std::nullopt},  // which one the checks saw would be a guess
  };
  for (const auto &c : cases) EXPECT_EQ(parse_form(c.body), c.want) << c.body;
  // The second argument is the most fields a body may have: three pass at a limit of 3, and a
  // fourth refuses the body instead of being cut off.
  EXPECT_TRUE(parse_form("a=1&b=2&c=3", 3));
  EXPECT_FALSE(parse_form("a=1&b=2&c=3&d=4", 3));
}

TEST(WebText, EncodeDecodeRoundTrip) {
  // Every byte value once, NUL, "%" and "+" included. It is built by appending because a string
  // made from a plain literal would end at its first NUL.
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(url_decode(url_encode(all), false), all);
  EXPECT_EQ(url_encode("/app/x?y=1"), "%2Fapp%2Fx%3Fy%3D1");
}

// A target must be a path on this host, starting with exactly one slash. Browsers read "//host" as
// another host and treat a backslash like a slash, hence those refusals. Of the gateway's own
// pages under /_varnex/, the cases let through only devices, with or without a query; "devicesx"
// shows that a bare prefix match would not do. An accepted target comes back unchanged, its %2F
// still escaped.
TEST(WebText, ReturnTargets) {
  const struct {
    const char *target;
    std::optional<std::string> want;
  } cases[] = {
      {"/", "/"},
      {"/app/x?y=1&z=%2F%2F", "/app/x?y=1&z=%2F%2F"},
      {"/_varnex/devices", "/_varnex/devices"},
      {"/_varnex/devices?done=forgot", "/_varnex/devices?done=forgot"},
      {"", std::nullopt},
      {"app", std::nullopt},
      {"//evil.example/", std::nullopt},
      {"/\\evil.example/", std::nullopt},
      {"/app\\..\\x", std::nullopt},
      {"https://evil.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"/\t/evil.example/", std::nullopt},  // browsers drop tabs and line breaks
      {"/\n/evil.example/", std::nullopt},
      {"/a b", std::nullopt},
      {"/caf\xC3\xA9", std::nullopt},
      {"/_varnex/sign-in?rd=/", std::nullopt},
      {"/_varnex/sign-out", std::nullopt},
      {"/_varnex/devicesx", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(return_target(c.target), c.want) << c.target;
  // 4097 characters in all, and every one of them allowed: only the length can be the reason for
  // refusal.
  EXPECT_FALSE(return_target("/" + std::string(4096, 'a')));
}

// The length must be exactly 86. The last two cases drop one character and add another, so they
// are 86 long again and fail for the "=" or "." alone.
TEST(WebText, TokenShape) {
  const std::string token(86, 'A');
  EXPECT_TRUE(looks_like_token(token));
  EXPECT_TRUE(looks_like_token(std::string(85, '_') + "-"));
  EXPECT_FALSE(looks_like_token(token.substr(1)));
  EXPECT_FALSE(looks_like_token(token.substr(1) + "="));
  EXPECT_FALSE(looks_like_token(token.substr(1) + "."));
}

// Works byte by byte: the two-byte UTF-8 letter at the end becomes two question marks. The double
// quote stays, so the result still needs escaping before it goes into HTML or JSON.
TEST(WebText, PrintableCutsAndReplaces) {
  EXPECT_EQ(printable("a\"b\nc\x7f\xC3\xA4", 100), "a\"b?c???");
  EXPECT_EQ(printable("abcdef", 3), "abc");
}

TEST(WebPages, OutsideValuesAreEscaped) {
  SignInPage p;
  p.csrf = "t\"ok";
  p.return_to = "/x?a=1&b=\"><script>";
  p.user = "\"><script>alert(1)</script>";
  p.messages = {"<b>locked</b>"};
  const std::string html = sign_in_page(p);
  // The page's own script, and no other.
  const std::string own = std::string("<script>") + kTzScript;
  // Has to be an ASSERT: if the script were missing, find would give npos, and npos + 1 wraps to 0
  // in the search below.
  ASSERT_NE(html.find(own), std::string::npos);
  // Starts one past the "<" of the page's own script, so that this script does not match itself.
  EXPECT_EQ(html.find("<script", html.find(own) + 1), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;locked&lt;/b&gt;"), std::string::npos);
  // Inside the attribute the double quote must be escaped as well as the angle brackets, or the
  // value would end early and the rest be read as markup.
  EXPECT_NE(html.find("value=\"/x?a=1&amp;b=&quot;&gt;&lt;script&gt;\""), std::string::npos);
}

// The same fill gives the same key, so key_of(1) can be called afresh each time, and key_of(2)
// stands for a different key.
Key key_of(unsigned char fill) {
  Key k;
  k.fill(fill);
  return k;
}

// In seconds: idle is 1800 and absolute is 43200.
const Lifetimes kLife{int64_t{30} * 60, int64_t{12} * 60 * 60};
// A fixed moment in place of the clock: decode_session is handed the time, so the expiry tests can
// hit a limit to the second.
constexpr int64_t kSignIn = 1'800'000'000;

// Valid at kSignIn, with no device; the tests change a copy of it.
Session alice() { return Session{"sid123", 2001, "alice", kSignIn, kSignIn, ""}; }

TEST(WebSession, RoundTripKeepsEveryField) {
  // Remembered with a device and not: a name with spaces after either.
  for (const std::string &device : {std::string(43, 'd'), std::string()}) {
    Session s = alice();
    s.user = "name with spaces";
    s.device = device;
    const auto back = decode_session(key_of(1), encode_session(key_of(1), s), kSignIn, kLife);
    // Stops the test here on a refused session, since the lines below dereference back.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sid, s.sid);
    EXPECT_EQ(back->uid, s.uid);
    EXPECT_EQ(back->user, s.user);
    EXPECT_EQ(back->created, s.created);
    EXPECT_EQ(back->seen, s.seen);
    EXPECT_EQ(back->device, device);
  }
}

// Signed, yet not this gateway's shape: a device field that is no token id
// (a cookie from before devices were recorded reads its user name there).
TEST(WebSession, DeviceFieldIsAnIdOrNone) {
  // Each value breaks one rule: "alice" is too short, 42 letters and a "/" have the right length
  // of 43 but a wrong character, and 44 letters are one too many. All are encoded with the right
  // key, so the refusal comes from the shape of the field and not from the signature.
  for (const std::string &device : {std::string("alice"), std::string(42, 'd') + "/",
                                    std::string(44, 'd'), std::string("--")}) {
    Session s = alice();
    s.device = device;
    EXPECT_FALSE(decode_session(key_of(1), encode_session(key_of(1), s), kSignIn, kLife)) << device;
  }
}

TEST(WebSession, AnyChangedCharacterIsRefused) {
  const std::string good = encode_session(key_of(1), alice());
  // Covers the body, the "." and the signature alike. An "A" becomes "B" and anything else becomes
  // "A", so the changed text always differs from the good one.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(decode_session(key_of(1), bad, kSignIn, kLife)) << "position " << i;
  }
  EXPECT_FALSE(decode_session(key_of(2), good, kSignIn, kLife)) << "another gateway's key";
  // The body alone, with its signature cut off.
  EXPECT_FALSE(decode_session(key_of(1), good.substr(0, good.find('.')), kSignIn, kLife));
  EXPECT_FALSE(decode_session(key_of(1), good + "A", kSignIn, kLife));
  // A CSRF token is a MAC under the same key, of another purpose.
  const std::string body = good.substr(0, good.find('.'));
  // The token is computed over the very same body with the very same key. It must still not pass
  // as a session signature, so the two uses have to stay distinguishable in what they sign;
  // otherwise a token shown in a form could serve as a signature.
  EXPECT_FALSE(decode_session(key_of(1), body + "." + csrf_token(key_of(1), body), kSignIn, kLife));
}

// Both limits are inclusive: 1800 s after seen is valid and 1801 s is not. The third and fourth
// rows put seen 10 s before the absolute end, so idle time is only 10 or 11 s and the absolute
// limit alone decides, at 43200 s and 43201 s after created.
TEST(WebSession, IdleAndAbsoluteExpiry) {
  const struct {
    int64_t created, seen, now;
    bool valid;
  } cases[] = {
      {kSignIn, kSignIn, kSignIn + kLife.idle, true},
      {kSignIn, kSignIn, kSignIn + kLife.idle + 1, false},
      {kSignIn, kSignIn + kLife.absolute - 10, kSignIn + kLife.absolute, true},
      {kSignIn, kSignIn + kLife.absolute - 10, kSignIn + kLife.absolute + 1, false},
      {kSignIn, kSignIn + 10, kSignIn + 5, false},  // seen in the future
      {kSignIn, kSignIn - 1, kSignIn, false},       // seen before it began
  };
  for (const auto &c : cases) {
    Session s = alice();
    s.created = c.created;
    s.seen = c.seen;
    // The impossible orders of created, seen and now are signed like any other session, so it is
    // decode_session that has to catch them.
    EXPECT_EQ(decode_session(key_of(1), encode_session(key_of(1), s), c.now, kLife).has_value(),
              c.valid)
        << "created " << c.created << " seen " << c.seen << " now " << c.now;
  }
}

TEST(WebCsrf, BoundToItsBinding) {
  const std::string t = csrf_token(key_of(1), "pre:browser-a");
  EXPECT_TRUE(csrf_ok(key_of(1), "pre:browser-a", t));
  EXPECT_FALSE(csrf_ok(key_of(1), "pre:browser-b", t));
  EXPECT_FALSE(csrf_ok(key_of(2), "pre:browser-a", t));
  EXPECT_FALSE(csrf_ok(key_of(1), "pre:browser-a", ""));
  EXPECT_FALSE(csrf_ok(key_of(1), "pre:browser-a", t.substr(1)));
  // The token is the right one for an empty binding and is refused all the same, so a caller that
  // ends up with no binding cannot pass the check by accident.
  EXPECT_FALSE(csrf_ok(key_of(1), "", csrf_token(key_of(1), "")));
}

// A directory for one test or one case. The destructor also runs when a failed ASSERT returns from
// the test early, so nothing is left in /tmp.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/varnex-web-unit-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(WebKey, CreatedOnceOwnerOnly) {
  TempDir t;
  // Not there yet: load_or_create_key has to make the directory as well as the file.
  const std::string dir = t.path + "/state";
  std::string why;
  const auto first = load_or_create_key(dir, &why);
  ASSERT_TRUE(first) << why;
  struct stat st {};
  ASSERT_EQ(stat((dir + "/session.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call must read the stored key and not make a new one, since sessions signed with
  // the first key would no longer decode.
  const auto again = load_or_create_key(dir, &why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(*again, *first);
}

// Every case has one flaw and is right otherwise, so the refusal can only come from that flaw: 32
// bytes with mode 0644, 31 or 33 bytes with mode 0600, and a link whose target would be a good key
// file itself.
TEST(WebKey, RefusesWhatOthersCouldReadOrSwap) {
  const struct {
    const char *name;
    std::function<void(const std::string &key)> make;
  } cases[] = {
      {"readable by others",
       [](const std::string &k) {
         // The temporary stream is closed at the end of this statement, so the bytes are in the
         // file before its mode is set. The chmod makes the mode independent of the umask.
         std::ofstream(k) << std::string(32, 'k');
         chmod(k.c_str(), 0644);
       }},
      {"short",
       [](const std::string &k) {
         std::ofstream(k) << std::string(31, 'k');
         chmod(k.c_str(), 0600);
       }},
      {"long",
       [](const std::string &k) {
         std::ofstream(k) << std::string(33, 'k');
         chmod(k.c_str(), 0600);
       }},
      {"a link",
       [](const std::string &k) {
         std::ofstream(k + ".target") << std::string(32, 'k');
         chmod((k + ".target").c_str(), 0600);
         symlink((k + ".target").c_str(), k.c_str());
       }},
  };
  for (const auto &c : cases) {
    // A new directory for each case, or the key file of the case before would still be in place.
    TempDir t;
    // Made in advance with mode 0700, so that the directory itself gives no ground for refusal.
    mkdir((t.path + "/state").c_str(), 0700);
    c.make(t.path + "/state/session.key");
    std::string why;
    EXPECT_FALSE(load_or_create_key(t.path + "/state", &why)) << c.name;
    EXPECT_NE(why.find("session.key"), std::string::npos) << c.name << ": " << why;
  }
}

TEST(WebConfig, InsecureCookiesOnlyOnLoopbackTcp) {
  const struct {
    const char *listen;
    bool insecure;
    bool runs;
  } cases[] = {
      {"127.0.0.1:9180", true, true},
      {"127.0.0.1:9180", false, true},
      {"0.0.0.0:9180", true, false},
      {"[::1]:9180", true, false},
      {"192.0.2.1:9180", true, false},
      {"/run/peltovarnex-web/socket", true, false},
      {"/run/peltovarnex-web/socket", false, true},
  };
  for (const auto &c : cases) {
    std::string why;
    const auto a = parse_listen(c.listen, &why);
    ASSERT_TRUE(a) << c.listen << ": " << why;
    Config cfg;
    cfg.insecure_cookies = c.insecure;
    EXPECT_EQ(config_problem(cfg, *a).empty(), c.runs) << c.listen;
  }
  // In turn: no host, a name instead of an address, no port, port 0, a port above 65535,
  // characters after the port, and a socket path that is not absolute.
  for (const char *bad : {"9180", "localhost:9180", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:80x", "run/socket"}) {
    std::string why;
    EXPECT_FALSE(parse_listen(bad, &why)) << bad;
  }
}

}  // namespace
}  // namespace varnexweb

namespace varnexweb {
namespace {

// The answers the conversation gives one call of the stack, or its status.
struct Answer {
  int status;
  // One entry for each message of the call, or none when the call failed.
  std::vector<std::string> replies;
};

// Plays the part of the PAM stack: it passes an array of pointers to the messages and takes over
// the reply. On success the caller owns both the array and each text in it, which is why they are
// freed here with free.
Answer converse_once(Conversation &c, const std::vector<pam_message> &msgs) {
  std::vector<const pam_message *> ptrs;
  for (const auto &m : msgs) ptrs.push_back(&m);
  pam_response *resp = nullptr;
  Answer a{converse(static_cast<int>(ptrs.size()), ptrs.data(), &resp, &c), {}};
  if (a.status == PAM_SUCCESS) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      // A message that gets no answer has a null text; "(none)" keeps that apart from an empty
      // answer.
      a.replies.emplace_back(resp[i].resp == nullptr ? "(none)" : resp[i].resp);
      free(resp[i].resp);
    }
    free(resp);
  }
  return a;
}

// The prompt's style decides the answer, not its wording: echo on gets the user name, echo off
// gets the password, and only once per conversation. An empty message is accepted but not kept.
TEST(WebPamConversation, NameOncePasswordOnceMessagesKept) {
  SignInRequest req;
  req.user = "alice";
  req.password = "secret";
  const pam_message name{PAM_PROMPT_ECHO_ON, "login:"}, pass{PAM_PROMPT_ECHO_OFF, "Password: "},
      error{PAM_ERROR_MSG, "The account is locked until 2026-12-24 22:00:00 UTC."},
      info{PAM_TEXT_INFO, "Last sign-in yesterday"}, empty{PAM_TEXT_INFO, ""},
      odd{PAM_RADIO_TYPE, "?"};
  // The inner lists of calls are separate calls on one Conversation, each with its own entry in
  // want; messages is what has been collected after the last of them.
  const struct {
    const char *what;
    std::vector<std::vector<pam_message>> calls;
    std::vector<Answer> want;
    std::vector<std::string> messages;
  } cases[] = {
      {"name and password in one call", {{name, pass}}, {{PAM_SUCCESS, {"alice", "secret"}}}, {}},
      {"messages are kept, not answered",
       {{error, info, empty}},
       {{PAM_SUCCESS, {"(none)", "(none)", "(none)"}}},
       {error.msg, info.msg}},
      {"a second hidden prompt, in a later call, is not given the password",
       {{pass}, {pass}},
       {{PAM_SUCCESS, {"secret"}}, {PAM_CONV_ERR, {}}},
       {}},
      {"nor in the same call", {{pass, pass}}, {{PAM_CONV_ERR, {}}}, {}},
      {"a style it does not know", {{odd}}, {{PAM_CONV_ERR, {}}}, {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> messages;
    // New for each case, so the password counts as not yet given. req is shared by all cases, so
    // converse must leave the password in it: the third case expects "secret" again after the
    // first has had it.
    Conversation conv{&req, &messages};
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const Answer a = converse_once(conv, c.calls[i]);
      EXPECT_EQ(a.status, c.want[i].status) << c.what;
      EXPECT_EQ(a.replies, c.want[i].replies) << c.what;
    }
    EXPECT_EQ(messages, c.messages) << c.what;
  }
}

}  // namespace
}  // namespace varnexweb

namespace varnexweb {
namespace {

// Agent strings name more than one family, so the most specific must win: Edge also says Chrome
// and Safari, Chrome also says Safari, Android also says Linux, and the iPhone's says Mac OS X.
// What is not recognised is returned as sent, with control characters replaced.
TEST(WebText, FriendlyAgentNamesFamiliesAndKeepsTheRest) {
  const struct {
    // In the last case the literal is split after \x01 because a hex escape takes every hex digit
    // that follows and would swallow the "a" of "agent".
    const char *agent, *name;
  } cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "HeadlessChrome/120.0.0.0 Safari/537.36",
       "Chrome on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 "
       "Edg/120.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Version/17.1 "
       "Mobile/15E148 Safari/604.1",
       "Safari on iOS"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14.1; rv:120.0) Gecko/20100101 Firefox/120.0",
       "Firefox on macOS"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"sshd", "sshd"},
      {"curl/8.4.0", "curl/8.4.0"},
      {"bad\x01"
       "agent",
       "bad?agent"},
  };
  for (const auto &c : cases) EXPECT_EQ(friendly_agent(c.agent), c.name) << c.agent;
}

TEST(WebPages, ExplainLockGivesTheReadersTimeBesideUtc) {
  // The second argument is the minutes to subtract from UTC to get the reader's time: 23:49 less
  // 300 minutes is 18:49 on the same day, and less -120 minutes is 01:49 on the next. The reader's
  // time leaves out the seconds, the UTC time keeps them.
  EXPECT_EQ(explain_lock("This device is locked until 2027-01-02 23:49:30 UTC.", 300),
            "This device is locked after too many failed sign-ins here, until 18:49 on "
            "2027-01-02 your time (2027-01-02 23:49:30 UTC). Wait until then, or sign in from "
            "another device.");
  // East of UTC, across midnight.
  EXPECT_NE(explain_lock("The account is locked until 2027-01-02 23:49:30 UTC.", -120)
                ->find("until 01:49 on 2027-01-03 your time (2027-01-02 23:49:30 UTC)"),
            std::string::npos);
  // No value for anything but the exact sentence: a word where the time should be, another text
  // altogether, and a lock message without its final full stop.
  for (const char *other : {"The account is locked until soon.",
                            "Password: ", "The account is locked until 2027-01-02 23:49:30 UTC"})
    EXPECT_FALSE(explain_lock(other, 0)) << other;
}

}  // namespace
}  // namespace varnexweb
