// SPDX-License-Identifier: MIT
// The PAM module through real libpam: pam_wrapper reads the test's own
// service files, pam_matrix checks the passwords, nss_wrapper supplies the
// users, and the library's record lives under a temporary root. A small C
// driver signs in as a service would; pamtester does it end to end.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "peltovarnex.h"
#include "test_support.h"

extern char **environ;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kRoot = 0, kAlice = 2001, kBob = 2002, kCarol = 2003;
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
    "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n"
    "carol:x:2003:2003:Carol:/home/carol:/bin/sh\n";
// carol is in wheel, the administrators' group of the tests.
const char kGroup[] = "root:x:0:\nalice:x:2001:\nbob:x:2002:\ncarol:x:2003:\nwheel:x:10:carol\n";
// mallory has a password but no account: the module must leave her alone.
const char kPassdb[] =
    "root:rootpw:test\nalice:secret:test\nbob:bobpw:test\ncarol:carolpw:test\n"
    "mallory:malpw:test\n";
const char kRhost[] = "203.0.113.7";

std::string utc(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64];
  gmtime_r(&tt, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

struct SignIn {
  int status = -1;
  std::string out;  // the user's messages, results and environment
  std::string log;  // the module's syslog lines
  bool admitted() const { return status == 0; }
  // The value handed back in the PAM environment, empty when unset.
  std::string env(const std::string &name) const {
    const auto at = out.find("\n" + name + "=");
    if (at == std::string::npos) return "";
    const auto begin = at + name.size() + 2;
    return out.substr(begin, out.find('\n', begin) - begin);
  }
};

class PamTest : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    write_file("/nss/passwd", kPasswd);
    write_file("/nss/group", kGroup);
    write_file("/passdb", kPassdb);
    write_file("/var/log/.keep", "");
    write_file("/var/lib/.keep", "");
    write_file("/pam.d/other", "auth required " PAM_SYSTEM_MODULE_DIR "/pam_deny.so\n");
    enable_switch();
    stack("test");
    // The same tests once more with peltovarnexd serving the module.
    if (through_daemon()) {
      daemon_ = std::make_unique<vtest::Daemon>(root_, path("/nss/passwd"), path("/nss/group"));
      ASSERT_TRUE(daemon_->start(vtest::Daemon::Start::plain)) << daemon_->log();
    }
  }
  void TearDown() override {
    daemon_.reset();
    if (ctx_ != nullptr) {
      EXPECT_EQ(VarnexFinalize(ctx_), 0);
    }
    TempRoot::TearDown();
  }

  // The stack a Debian common-auth gets: preauth, the password module,
  // authfail on its failure, authsucc on its success.
  void stack(const std::string &service, const std::string &opts = "",
             const std::string &preauth_control = "requisite") {
    const std::string mod = PAM_MODULE_PATH, sys = PAM_SYSTEM_MODULE_DIR;
    write_file("/pam.d/" + service,
               "auth " + preauth_control + " " + mod + " preauth " + opts + "\n" +
                   "auth [success=2 default=ignore] " PAM_MATRIX_PATH " passdb=" + path("/passdb") +
                   "\nauth [default=die] " + mod + " authfail " + opts + "\n" + "auth requisite " +
                   sys + "/pam_deny.so\n" + "auth required " + sys + "/pam_permit.so\n" +
                   "auth required " + mod + " authsucc " + opts + "\n" + "account required " + sys +
                   "/pam_permit.so\n");
  }

  std::vector<std::string> environment(bool for_pamtester = false) const {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.rfind("LD_PRELOAD=", 0) != 0 && kv.rfind("TZ=", 0) != 0) env.push_back(kv);
    }
    // An uninstrumented program loading the instrumented module needs the
    // sanitizer's runtime first.
    const std::string sanitizer = for_pamtester ? std::string(SANITIZER_PRELOAD) : std::string();
    env.push_back("LD_PRELOAD=" + (sanitizer.empty() ? "" : sanitizer + " ") +
                  (getpw_eagain_.empty() ? "" : GETPW_FAULT_PATH " ") + PAM_WRAPPER_LIB + " " +
                  NSS_WRAPPER_LIB + (frozen_ != 0 ? std::string(" ") + FAKETIME_LIB : ""));
    if (frozen_ != 0) {
      // The sign-in's clock stands still at frozen_, the store's "now" too.
      char when[32];
      struct tm tm {};
      gmtime_r(&frozen_, &tm);
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      env.push_back(std::string("FAKETIME=") + when);
      env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
      env.push_back("FAKETIME_DONT_RESET=1");
    }
    if (!getpw_eagain_.empty()) env.push_back("VARNEX_TEST_GETPW_EAGAIN=" + getpw_eagain_);
    if (for_pamtester) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    env.push_back("PAM_WRAPPER=1");
    env.push_back("PAM_WRAPPER_SERVICE_DIR=" + path("/pam.d"));
    // Brings the module's pam_syslog lines to stderr as "SYSLOG(priority): text".
    env.push_back("PAM_WRAPPER_DEBUGLEVEL=2");
    // Deep binding does not go with the sanitizers' interposition (Debian
    // 12's pam_wrapper reads the switch under its uid_wrapper name).
    env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
    env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
    env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    // The lock notification names the host; nss_wrapper answers it.
    env.push_back("NSS_WRAPPER_HOSTNAME=lockhost.example");
    env.push_back("NSS_WRAPPER_PASSWD=" + path("/nss/passwd"));
    env.push_back("NSS_WRAPPER_GROUP=" + path("/nss/group"));
    env.push_back("TZ=UTC");
    return env;
  }

  // One sign-in through the driver; args go before SERVICE USER.
  SignIn sign_in(const std::string &user, const std::string &password,
                 std::vector<std::string> args = {}, const std::string &service = "test") {
    std::vector<std::string> argv{PAM_DRIVER_PATH, "-r", kRhost, "-g", "VARNEX_TOKEN"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(service);
    argv.push_back(user);
    const vtest::Run r = vtest::run_program(argv, environment(), password + "\n", in_child_);
    EXPECT_NE(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.status, 125) << "the child's setup failed";
    return {r.status, "\n" + r.out, module_log(r.err)};
  }
  SignIn sign_in_with(const std::string &token, const std::string &user,
                      const std::string &password, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-e", "VARNEX_TOKEN=" + token});
    return sign_in(user, password, args);
  }
  void fail_times(int n, const std::string &user, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-n", std::to_string(n)});
    SignIn s = sign_in(user, "wrong", args);
    ASSERT_FALSE(s.admitted()) << s.out;
  }

  static std::string module_log(const std::string &err) {
    std::string out;
    for (size_t at = 0; (at = err.find("SYSLOG(", at)) != std::string::npos;) {
      const size_t end = err.find('\n', at);
      out += err.substr(at, end - at) + "\n";
      at = end;
    }
    return out;
  }

  // A token issued to user through a service with the issue option.
  std::string issued_token(const std::string &user, const std::string &password) {
    stack("issuing", "issue");
    SignIn s = sign_in(user, password, {}, "issuing");
    EXPECT_TRUE(s.admitted()) << s.out << s.log;
    return s.env("VARNEX_TOKEN");
  }

  VarnexContext *ctx() {
    if (ctx_ == nullptr) {
      EXPECT_EQ(VarnexInitialize(&ctx_), 0);
    }
    return ctx_;
  }
  VarnexLockState account(uid_t uid, int locked) {
    VarnexLockState st{};
    EXPECT_EQ(VarnexGetAccountLockState(ctx(), uid, &st), locked) << "uid " << uid;
    return st;
  }
  VarnexLockState token_state(const std::string &token, int locked) {
    VarnexLockState st{};
    EXPECT_EQ(VarnexGetTokenLockState(ctx(), token.data(), token.size(), &st), locked);
    return st;
  }
  bool trusts(uid_t uid, const std::string &token) {
    return VarnexIsTrusted(ctx(), uid, token.data(), token.size()) == 1;
  }

  static bool through_daemon() { return getenv("VARNEX_TEST_THROUGH_DAEMON") != nullptr; }

  // Runs in each driver's child before it starts (a read-only store, say);
  // with the daemon, in the daemon's.
  std::function<bool()> in_child_;
  // The account whose look-up fails with EAGAIN in the signing-in process.
  std::string getpw_eagain_;
  VarnexContext *ctx_ = nullptr;
  std::unique_ptr<vtest::Daemon> daemon_;
  // The instant at which the next sign-ins run (0: the real clock).
  time_t frozen_ = 0;

 public:
  // The paced attacks run each sign-in at its own frozen instant; the
  // daemon's clock is not the driver's, so they run in process only.
  bool frozen_clock_unavailable() const {
    return std::string(FAKETIME_LIB).empty() || through_daemon();
  }
  SignIn fail_at(time_t t, const std::string &user, int n = 1, const std::string &rhost = kRhost) {
    frozen_ = t;
    SignIn s = sign_in(user, "wrong", {"-n", std::to_string(n), "-r", rhost});
    frozen_ = 0;
    return s;
  }
};

TEST_F(PamTest, FiveWrongPasswordsLockTheAccountUntilItsEnd) {
  fail_times(4, "alice");
  EXPECT_EQ(account(kAlice, 0).failures, 4u);
  SignIn fifth = sign_in("alice", "wrong", {"-t", "pts/3"});
  EXPECT_FALSE(fifth.admitted());
  const VarnexLockState st = account(kAlice, 1);
  // The lock names where it came from: PAM_RHOST, and the service with PAM_TTY.
  std::vector<std::string> from;
  ASSERT_EQ(VarnexEnumLockedAccounts(ctx(), &from,
                                     [](void *data, const VarnexEntry *e) {
                                       static_cast<std::vector<std::string> *>(data)->push_back(
                                           std::string(e->ip, e->ip_len) + "|" +
                                           std::string(e->agent, e->agent_len));
                                     }),
            0);
  EXPECT_THAT(from, ::testing::ElementsAre("203.0.113.7|test (pts/3)"));
  EXPECT_EQ(st.until, st.since + 30L * 60);
  EXPECT_THAT(fifth.log, HasSubstr("failure user=alice rhost=203.0.113.7 service=test: recorded "
                                   "against the account, locked until " +
                                   utc(st.until)));

  SignIn right = sign_in("alice", "secret");
  EXPECT_FALSE(right.admitted());
  EXPECT_THAT(right.out, HasSubstr("error: The account is locked until " + utc(st.until) + "."));
  EXPECT_THAT(right.log, HasSubstr("refused user=alice rhost=203.0.113.7 service=test: account "
                                   "locked until " +
                                   utc(st.until)));
  // Refused before the password was asked: nothing more was counted.
  EXPECT_EQ(account(kAlice, 1).failures, 5u);
  EXPECT_TRUE(sign_in("bob", "bobpw").admitted());
}

// Each sign-in's entry, as varnexctl lists it: newest first, with the
// address, service and outcome, and --address selects one source's.
TEST_F(PamTest, EachSignInIsInTheHistoryNewestFirst) {
  stack("other-test");
  ASSERT_FALSE(sign_in("alice", "wrong", {"-r", "192.0.2.10"}).admitted());
  ASSERT_FALSE(sign_in("alice", "wrong", {"-r", "2001:db8::20", "-t", "pts/1"}).admitted());
  ASSERT_FALSE(sign_in("alice", "wrong", {"-r", "198.51.100.30"}, "other-test").admitted());
  ASSERT_TRUE(sign_in("alice", "secret", {"-r", "192.0.2.10"}).admitted());
  ASSERT_TRUE(sign_in("bob", "bobpw").admitted());
  auto history = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VARNEXCTL_PATH, "history", "--json"});
    std::vector<std::string> env = environment();
    const vtest::Run r = vtest::run_program(args, env, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> rows;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << r.out;
      return rows;
    }
    for (const auto &e : doc["entries"])
      rows.push_back(e["user"].get<std::string>() + " " + e["address"].get<std::string>() + " " +
                     e["service"].get<std::string>() + " " + e["outcome"].get<std::string>());
    return rows;
  };
  // Through the daemon an entry is written a moment after its answer.
  for (int i = 0; i < 100 && history({}).size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(history({"--user", "alice"}),
              ::testing::ElementsAre(
                  "alice 192.0.2.10 test admitted", "alice 198.51.100.30 other-test failed",
                  "alice 2001:db8::20 test failed", "alice 192.0.2.10 test failed"));
  EXPECT_THAT(
      history({"--user", "alice", "--address", "192.0.2.10"}),
      ::testing::ElementsAre("alice 192.0.2.10 test admitted", "alice 192.0.2.10 test failed"));
  EXPECT_THAT(history({"--limit", "1"}), ::testing::ElementsAre("bob 203.0.113.7 test admitted"));
}

TEST_F(PamTest, SuccessForgetsTheCountedFailures) {
  fail_times(4, "alice");
  SignIn ok = sign_in("alice", "secret");
  EXPECT_TRUE(ok.admitted()) << ok.out << ok.log;
  EXPECT_EQ(account(kAlice, 0).failures, 0u);
  fail_times(4, "alice");
  EXPECT_EQ(account(kAlice, 0).failures, 4u);
}

TEST_F(PamTest, IssueHandsBackATokenTheAccountTrusts) {
  const std::string token = issued_token("alice", "secret");
  ASSERT_EQ(token.size(), VarnexTokenSize());
  EXPECT_EQ(VarnexIsValidToken(ctx(), token.data(), token.size()), 1);
  EXPECT_TRUE(trusts(kAlice, token));
  EXPECT_FALSE(trusts(kBob, token));

  // Presented again, it is kept rather than replaced.
  SignIn again = sign_in_with(token, "alice", "secret", {});
  EXPECT_EQ(again.env("VARNEX_TOKEN"), token);

  struct Case {
    const char *what, *opts, *password;
    std::vector<std::string> args;
    bool handed;
  } cases[] = {
      {"without issue", "", "secret", {}, false},
      {"a failed sign-in", "issue", "wrong", {}, false},
      {"another variable", "issue token_env=WEB_TOKEN", "secret", {"-g", "WEB_TOKEN"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    stack("variant", c.opts);
    SignIn s = sign_in("alice", c.password, c.args, "variant");
    const std::string got = s.env(c.args.empty() ? "VARNEX_TOKEN" : "WEB_TOKEN");
    EXPECT_EQ(!got.empty(), c.handed) << s.out;
    if (c.handed) {
      EXPECT_TRUE(trusts(kAlice, got));
    }
  }
}

TEST_F(PamTest, ATrustedTokenGetsInWhileTheAccountIsLocked) {
  const std::string token = issued_token("alice", "secret");
  fail_times(5, "alice");
  account(kAlice, 1);
  SignIn s = sign_in_with(token, "alice", "secret");
  EXPECT_TRUE(s.admitted()) << s.out << s.log;
  EXPECT_EQ(s.env("VARNEX_TOKEN"), token);
  SignIn without = sign_in("alice", "secret");
  EXPECT_FALSE(without.admitted());
}

TEST_F(PamTest, ATokenTrustedByAnotherAccountIsNoTokenForThisOne) {
  const std::string bobs = issued_token("bob", "bobpw");
  fail_times(5, "alice");
  SignIn locked = sign_in_with(bobs, "alice", "secret");
  EXPECT_FALSE(locked.admitted());
  EXPECT_THAT(locked.out, HasSubstr("The account is locked"));

  // Unlocked, alice gets in with it, but is issued a token of her own: bob's
  // is neither adopted nor handed back.
  VarnexUntrustedUnlock(ctx(), kAlice);
  stack("issuing", "issue");
  SignIn s = sign_in("alice", "secret", {"-e", "VARNEX_TOKEN=" + bobs}, "issuing");
  ASSERT_TRUE(s.admitted()) << s.out << s.log;
  const std::string own = s.env("VARNEX_TOKEN");
  EXPECT_NE(own, bobs);
  EXPECT_TRUE(trusts(kAlice, own));
  EXPECT_FALSE(trusts(kAlice, bobs));
  uid_t owner = 0;
  char id[43];
  ASSERT_EQ(VarnexTokenToId(ctx(), bobs.data(), bobs.size(), id, sizeof id), 0);
  EXPECT_EQ(VarnexGetTokenOwner(ctx(), id, sizeof id, &owner), 1);
  EXPECT_EQ(owner, kBob);
  // Without issue nothing that this account does not trust comes back.
  EXPECT_EQ(sign_in_with(bobs, "alice", "secret").env("VARNEX_TOKEN"), "");
}

TEST_F(PamTest, TenFailuresWithATokenLockTheTokenNotTheAccount) {
  const std::string token = issued_token("alice", "secret");
  SignIn tenth = sign_in_with(token, "alice", "wrong", {"-n", "10"});
  EXPECT_FALSE(tenth.admitted());
  const VarnexLockState st = token_state(token, 1);
  EXPECT_EQ(account(kAlice, 0).failures, 0u);
  EXPECT_THAT(tenth.log, HasSubstr("recorded against the device token "));

  SignIn refused = sign_in_with(token, "alice", "secret");
  EXPECT_FALSE(refused.admitted());
  EXPECT_THAT(refused.out, HasSubstr("error: This device is locked until " + utc(st.until) + "."));
  EXPECT_TRUE(sign_in("alice", "secret").admitted());
  // A locked token stays refused for the account that does not trust it too.
  EXPECT_FALSE(sign_in_with(token, "bob", "bobpw").admitted());
}

TEST_F(PamTest, ATrustedDevicesSuccessLeavesTheAccountsFailuresCounted) {
  const std::string token = issued_token("alice", "secret");
  fail_times(4, "alice");
  ASSERT_TRUE(sign_in_with(token, "alice", "secret").admitted());
  EXPECT_EQ(account(kAlice, 0).failures, 4u) << "the owner's device gave a fresh budget";
  fail_times(1, "alice");
  account(kAlice, 1);
}

// One address spraying names, half of them unknown, within the source's
// window: the next sign-in from it is refused whoever it is for, unless a
// trusted device comes along; other addresses are not held up.
TEST_F(PamTest, AnAddressFailingForManyNamesIsRefusedForEveryAccount) {
  const std::string token = issued_token("alice", "secret");
  for (const char *name : {"alice", "bob", "carol"}) fail_times(3, name);
  fail_times(1, "alice");
  for (int i = 0; i < 10; ++i) fail_times(1, "nobody" + std::to_string(i));
  VarnexLockState st{};
  ASSERT_EQ(VarnexGetSourceLockState(ctx(), kRhost, -1, &st), 1);
  EXPECT_EQ(st.until, st.since + 60L * 60);

  SignIn bob = sign_in("bob", "bobpw");
  EXPECT_FALSE(bob.admitted());
  EXPECT_THAT(bob.out,
              HasSubstr("error: Sign-ins from this address are locked until " + utc(st.until)));
  EXPECT_THAT(bob.log, HasSubstr("refused user=bob rhost=203.0.113.7 service=test: source locked"));
  EXPECT_EQ(account(kBob, 0).failures, 3u) << "refused before the password: nothing counted";
  // Unknown names are refused alike, and silent says nothing of the lock.
  EXPECT_FALSE(sign_in("mallory", "malpw").admitted());
  stack("test", "silent");
  EXPECT_THAT(sign_in("bob", "bobpw").out, Not(HasSubstr("locked")));
  stack("test", "");

  EXPECT_TRUE(sign_in("bob", "bobpw", {"-r", "198.51.100.2"}).admitted());
  EXPECT_TRUE(sign_in_with(token, "alice", "secret").admitted());
  ASSERT_EQ(VarnexUnlockSource(ctx(), kRhost, -1), 0);
  EXPECT_TRUE(sign_in("bob", "bobpw").admitted());
}

TEST_F(PamTest, AnIpv6Slash64IsOneSourceAndAllowConfExemptsANetwork) {
  for (int i = 1; i <= 20; ++i)
    fail_times(1, "nobody", {"-r", "2001:db8:0:7::" + std::to_string(i)});
  EXPECT_FALSE(sign_in("bob", "bobpw", {"-r", "2001:db8:0:7::99"}).admitted());
  EXPECT_TRUE(sign_in("bob", "bobpw", {"-r", "2001:db8:0:8::1"}).admitted());

  write_file("/etc/peltovarnex/allow.conf", "# the office\n203.0.113.0/28\n");
  fail_times(25, "nobody");
  VarnexLockState st{};
  EXPECT_EQ(VarnexGetSourceLockState(ctx(), kRhost, -1, &st), 0);
  EXPECT_EQ(st.failures, 0u) << "an allowed source is not even counted";
  EXPECT_TRUE(sign_in("bob", "bobpw").admitted());
}

// Paced guessing, each sign-in at its own instant, ending at the real clock
// so that the lock states read here see what the last one left.

TEST_F(PamTest, FourFailuresEveryMinuteAreLockedBeforeSixtyGuesses) {
  if (frozen_clock_unavailable()) GTEST_SKIP() << "no frozen clock for the driver";
  const time_t end = time(nullptr);
  int guesses = 0;
  bool locked = false;
  // Each round from another address: one address alone would lock its
  // source first.
  for (int round = 15; round > 0 && !locked; --round) {
    const SignIn s = fail_at(end - static_cast<time_t>(round) * 61, "alice", 4,
                             "198.51.100." + std::to_string(round));
    guesses += 4;
    locked = s.log.find("recorded against the account, locked until") != std::string::npos;
  }
  EXPECT_TRUE(locked);
  EXPECT_LT(guesses, 60);
  EXPECT_GE(guesses, 50) << "the short window locked a pace it never meets";
}

TEST_F(PamTest, ASecondLockWithinTheStreakLastsLongerAndATrustedDevicePassesIt) {
  if (frozen_clock_unavailable()) GTEST_SKIP() << "no frozen clock for the driver";
  const std::string token = issued_token("alice", "secret");
  const time_t now = time(nullptr);
  fail_at(now - 40L * 60, "alice", 5);  // the first lock: 30 minutes, over by now
  account(kAlice, 0);
  fail_at(now - 60, "alice", 5);
  const VarnexLockState st = account(kAlice, 1);
  EXPECT_EQ(st.until - st.since, 60 * 60) << "twice the first";
  EXPECT_FALSE(sign_in("alice", "secret").admitted());
  EXPECT_TRUE(sign_in_with(token, "alice", "secret").admitted());
}

TEST_F(PamTest, AHundredFailuresOneAnHourLockUntilAnAdministratorUnlocks) {
  if (frozen_clock_unavailable()) GTEST_SKIP() << "no frozen clock for the driver";
  const std::string token = issued_token("alice", "secret");
  const time_t now = time(nullptr);
  for (int hours = 99; hours >= 1; --hours) fail_at(now - hours * 3600L, "alice");
  account(kAlice, 0);
  fail_at(now - 1, "alice");
  VarnexLockState st{};
  VarnexAccountStreak streak{};
  ASSERT_EQ(VarnexGetAccountStreak(ctx(), kAlice, &st, &streak), 1);
  EXPECT_EQ(streak.capped, 1);
  EXPECT_EQ(st.until, INT64_MAX);
  EXPECT_FALSE(sign_in("alice", "secret").admitted());
  EXPECT_TRUE(sign_in_with(token, "alice", "secret").admitted());
  const vtest::Run unlock =
      vtest::run_program({VARNEXCTL_PATH, "unlock", "--user", "alice"}, environment());
  EXPECT_EQ(unlock.status, 0) << unlock.err;
  EXPECT_TRUE(sign_in("alice", "secret").admitted());
}

TEST_F(PamTest, AdministratorsAreRefusedOnlyWithEvenDenyRoot) {
  struct Case {
    const char *user, *password, *opts;
    uid_t uid;
    bool admitted;
  } cases[] = {
      {"root", "rootpw", "", kRoot, true},
      {"root", "rootpw", "even_deny_root", kRoot, false},
      {"carol", "carolpw", "admin_group=wheel", kCarol, true},
      {"carol", "carolpw", "admin_group=wheel even_deny_root", kCarol, false},
      {"carol", "carolpw", "", kCarol, false},
      {"alice", "secret", "admin_group=wheel", kAlice, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " with '" + c.opts + "'");
    stack("test", c.opts);
    fail_times(5, c.user);
    // Recorded like anyone's: locked, whether or not that refuses.
    account(c.uid, 1);
    SignIn s = sign_in(c.user, c.password);
    EXPECT_EQ(s.admitted(), c.admitted) << s.out << s.log;
    VarnexUntrustedUnlock(ctx(), c.uid);
    EXPECT_EQ(VarnexResetAccountFailures(ctx(), c.uid), 0);
    // Every case fails from the same address: its source starts afresh.
    EXPECT_EQ(VarnexUnlockSource(ctx(), kRhost, -1), 0);
  }
}

// What an observer can see of a name is the stack's result and the messages;
// neither may tell whether the host knows the name.
TEST_F(PamTest, UnknownNamesGetWhatKnownOnesGet) {
  // mallory has a password but no account; nobody has neither.
  const char *names[] = {"alice", "mallory", "nobody"};
  // The stack that hides a lock best: preauth required and silent.
  stack("test", "silent", "required");
  std::vector<std::string> seen;
  for (const char *name : names) seen.push_back(sign_in(name, "wrong", {"-n", "3"}).out);
  EXPECT_THAT(seen, ::testing::Each(::testing::Eq(seen[0])));
  EXPECT_THAT(seen[0], HasSubstr("result: auth_err"));

  // Each position alone answers alike too.
  for (const char *action : {"preauth", "authsucc", "authfail"}) {
    write_file("/pam.d/alone",
               std::string("auth required ") + PAM_MODULE_PATH + " " + action + "\n");
    seen.clear();
    for (const char *name : names) seen.push_back(sign_in(name, "wrong", {}, "alone").out);
    EXPECT_THAT(seen, ::testing::Each(::testing::Eq(seen[0]))) << action;
  }
  // The known name's failure was recorded (authsucc forgot the earlier ones).
  EXPECT_EQ(account(kAlice, 0).failures, 1u);
}

TEST_F(PamTest, UnknownUsersAreAdmittedByTheirOwnPasswordAndCountOnlyForTheirSource) {
  fail_times(6, "mallory");
  EXPECT_TRUE(sign_in("mallory", "malpw").admitted());
  VarnexLockState st{};
  ASSERT_EQ(VarnexGetSourceLockState(ctx(), kRhost, -1, &st), 0);
  EXPECT_EQ(st.failures, 6u);
}

TEST_F(PamTest, TheSwitchOffIsLoggedOncePerHandleAndNothingElseHappens) {
  const std::string db = "/var/lib/peltovarnex/db.sqlite";
  write_file("/etc/peltoinfo.conf", "varnex=\"no\"\n");
  fail_times(6, "alice");
  SignIn s = sign_in("alice", "secret", {"-n", "3"});
  EXPECT_TRUE(s.admitted());
  EXPECT_EQ(s.log,
            "SYSLOG(5): the feature switch is off "
            "(varnexctl enable): nothing checked\n");
  EXPECT_FALSE(exists(db)) << "the library was opened with the switch off";
}

TEST_F(PamTest, SilentAndPamSilentKeepTheRefusalToThemselves) {
  fail_times(5, "alice");
  struct Case {
    const char *opts;
    std::vector<std::string> args;
    bool told;
  } cases[] = {{"", {}, true}, {"silent", {}, false}, {"", {"-s"}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.opts + "' " + (c.args.empty() ? "" : "PAM_SILENT"));
    stack("test", c.opts);
    SignIn s = sign_in("alice", "secret", c.args);
    EXPECT_FALSE(s.admitted());
    EXPECT_EQ(s.out.find("error: ") != std::string::npos, c.told) << s.out;
    EXPECT_THAT(s.log, HasSubstr("refused user=alice"));
  }
}

TEST_F(PamTest, NoLogInfoKeepsRefusalsAndFailuresOutOfTheLog) {
  stack("test", "no_log_info");
  fail_times(5, "alice");
  SignIn s = sign_in("alice", "secret");
  EXPECT_FALSE(s.admitted());
  EXPECT_THAT(s.out, HasSubstr("The account is locked"));
  EXPECT_EQ(s.log, "");
}

// A line the module cannot read must not quietly become another action.
TEST_F(PamTest, ALineThatCannotBeReadFailsTheStackAndRecordsNothing) {
  struct Case {
    const char *args, *why;
  } cases[] = {
      {"authfial", "unknown argument 'authfial'; none of preauth, authfail and authsucc"},
      {"silent", "none of preauth, authfail and authsucc"},
      {"authfail authsucc", "more than one of preauth, authfail and authsucc"},
      {"preauth authfail", "more than one of preauth, authfail and authsucc"},
      {"authfail bogus", "unknown argument 'bogus'"},
      {"authfail on_error=sometimes", "unknown argument 'on_error=sometimes'"},
      {"authfail token_env=9LIVES", "unknown argument 'token_env=9LIVES'"},
      {"authfail admin_group=", "unknown argument 'admin_group='"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    write_file("/pam.d/bad", std::string("auth required ") + PAM_MODULE_PATH + " " + c.args + "\n");
    SignIn s = sign_in("alice", "wrong", {"-n", "3"}, "bad");
    EXPECT_THAT(s.out, HasSubstr("result: service_err\nresult: service_err\nresult: service_err"));
    // Once per handle, with the line's arguments.
    EXPECT_EQ(s.log, "SYSLOG(3): configuration error in '" + std::string(c.args) + "': " + c.why +
                         "; nothing done\n");
  }
  EXPECT_FALSE(exists("/var/lib/peltovarnex/db.sqlite")) << "something was recorded";
}

TEST_F(PamTest, AnAdminGroupTheHostDoesNotKnowIsLoggedAndExemptsNobody) {
  stack("test", "admin_group=wheels");
  fail_times(5, "carol");
  SignIn s = sign_in("carol", "carolpw");
  EXPECT_FALSE(s.admitted());
  EXPECT_THAT(s.log, HasSubstr("SYSLOG(3): admin_group=wheels: no such group\n"));
  EXPECT_EQ(s.log.find("no such group"), s.log.rfind("no such group")) << "once per handle";
}

TEST_F(PamTest, ALibraryFailureRefusesOrIgnoresAsOnErrorSaysAndNeverRefusesTheExempt) {
  struct Case {
    const char *user, *opts, *password;
    bool admitted;
    const char *outcome;
  } cases[] = {
      {"alice", "", "secret", false, "refused"},
      {"alice", "on_error=fail", "secret", false, "refused"},
      {"alice", "on_error=ignore", "secret", true, "ignored"},
      {"alice", "on_error=ignore", "wrong", false, "ignored"},
      // Root and admin_group are asked for their password and get in.
      {"root", "", "rootpw", true, "ignored, the account is exempt"},
      {"root", "on_error=fail", "wrong", false, "ignored, the account is exempt"},
      {"carol", "admin_group=wheel on_error=fail", "carolpw", true,
       "ignored, the account is exempt"},
      {"root", "even_deny_root", "rootpw", false, "refused"},
  };
  const std::string dir = path("/var/lib/peltovarnex");
  struct Fault {
    const char *what;
    std::function<bool()> in_child;
  } faults[] = {
      // A database file that is not one: no context can be opened.
      {"a file that is not a database", {}},
      {"an empty database directory on a read-only file system",
       [dir] { return vtest::read_only_in_child(dir); }},
  };
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.what);
    if (f.in_child && vtest::run_program({"/bin/true"}, {}, "", f.in_child).status == 125) {
      ADD_FAILURE() << "no mount namespace for " << f.what << " (run as root)";
      continue;
    }
    if (!f.in_child) write_file("/var/lib/peltovarnex/db.sqlite", std::string(4096, 'x'), 0600);
    in_child_ = f.in_child;
    // The daemon is the one that opens the store, so the fault is its.
    if (through_daemon()) {
      daemon_->stop();
      ASSERT_TRUE(daemon_->start(vtest::Daemon::Start::plain, in_child_)) << daemon_->log();
      in_child_ = {};
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.user) + " '" + c.opts + "' " + c.password);
      stack("test", c.opts);
      SignIn s = sign_in(c.user, c.password);
      EXPECT_EQ(s.admitted(), c.admitted) << s.out << s.log;
      // The daemon answers that it could not at the first step that asks it.
      const std::string who =
          std::string("(user=") + c.user + " rhost=203.0.113.7 service=test); " + c.outcome + "\n";
      EXPECT_THAT(s.log,
                  HasSubstr(through_daemon() ? who : "library failure opening the library " + who));
      EXPECT_THAT(s.log, HasSubstr("library failure "));
    }
    std::remove(path("/var/lib/peltovarnex/db.sqlite").c_str());
  }
}

// A user database that cannot answer (busy, timed out) says nothing about
// the account: taken for an unknown name, a locked account's password
// would get in, and wrong ones would go uncounted.
TEST_F(PamTest, AFailedUserLookUpIsALibraryFailureNotAnUnknownName) {
  fail_times(5, "alice");
  ASSERT_EQ(account(kAlice, 1).failures, 5u);
  getpw_eagain_ = "alice";
  const struct {
    const char *opts, *password;
    bool admitted;
    const char *outcome;
  } cases[] = {
      {"", "secret", false, "refused"},
      {"on_error=fail", "secret", false, "refused"},
      {"on_error=fail", "wrong", false, "refused"},
      // The administrator chose to let the stack decide.
      {"on_error=ignore", "secret", true, "ignored"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("'") + c.opts + "' " + c.password);
    stack("test", c.opts);
    SignIn s = sign_in("alice", c.password);
    EXPECT_EQ(s.admitted(), c.admitted) << s.out << s.log;
    EXPECT_THAT(s.log, HasSubstr("library failure looking up the account: Resource temporarily "
                                 "unavailable (user=alice rhost=203.0.113.7 service=test); " +
                                 std::string(c.outcome) + "\n"));
    EXPECT_THAT(s.log, Not(HasSubstr("user unknown")));
  }
  // Nothing was recorded against alice without her uid, and other accounts
  // are looked up as ever.
  EXPECT_EQ(account(kAlice, 1).failures, 5u);
  stack("test", "on_error=fail");
  EXPECT_TRUE(sign_in("bob", "bobpw").admitted());
  EXPECT_TRUE(sign_in("mallory", "malpw").admitted()) << "a name without an account stays unknown";
}

// pamtester, as an administrator would check a stack.
TEST_F(PamTest, PamtesterIsRefusedWhileLockedAndAdmittedAfterUnlock) {
  auto pamtester = [&](const std::string &password) {
    return vtest::run_program({PAMTESTER_PATH, "test", "alice", "authenticate"}, environment(true),
                              password + "\n");
  };
  for (int i = 0; i < 5; ++i) EXPECT_NE(pamtester("wrong").status, 0);
  vtest::Run locked = pamtester("secret");
  EXPECT_NE(locked.status, 0);
  EXPECT_THAT(locked.out + locked.err, HasSubstr("The account is locked until"));
  VarnexUntrustedUnlock(ctx(), kAlice);
  vtest::Run ok = pamtester("secret");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
}

}  // namespace
