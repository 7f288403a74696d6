// SPDX-License-Identifier: MIT
// peltovarnexd end to end: the real daemon under a temporary root (started
// plainly and by systemd-socket-activate), its clients as root, as members
// of the sign-in group and as ordinary users, and the faults a daemon on a
// shared host meets.
#include <gmock/gmock.h>
#include <grp.h>
#include <liboath/oath.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "daemon_support.h"
#include "host.h"
#include "nss_files.h"
#include "peltovarnex.h"
#include "pg_support.h"
#include "protocol.h"
#include "store.h"
#include "store_pg_schema.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using varnexd::Client;
using varnexd::Status;

constexpr uid_t kAlice = 2001, kBob = 2002, kWeb = 2010, kGate = 2011;
constexpr gid_t kSignin = 990;
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
    "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n"
    "web:x:2010:2010::/var/www:/usr/sbin/nologin\n"
    "gate:x:2011:990::/var/www:/usr/sbin/nologin\n";
// web is in the sign-in group as a supplementary member, gate by its primary group.
const char kGroup[] = "root:x:0:\nalice:x:2001:\nbob:x:2002:\nweb:x:2010:\npeltovarnex:x:990:web\n";
// The same users for the daemon and for the library called in the test.
[[maybe_unused]] auto *const kNssFiles =
    ::testing::AddGlobalTestEnvironment(new vtest::NssFiles(kPasswd, kGroup, "lockhost.example"));

// One raw exchange: what the daemon answers to exactly these bytes.
std::string raw(const std::string &socket, const std::string &bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
  struct timeval tv {
    10, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    // The daemon may answer and close before it has all of an oversized
    // request: what it said is read all the same.
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class DaemonTest : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // Ordinary peers reach the socket through the root.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    write_file("/var/lib/.keep", "");
    write_file("/var/log/.keep", "");
    enable_switch();
    daemon_ = std::make_unique<vtest::Daemon>(root_, getenv("NSS_WRAPPER_PASSWD"),
                                              getenv("NSS_WRAPPER_GROUP"));
  }
  void TearDown() override {
    daemon_.reset();
    if (ctx_ != nullptr) VarnexFinalize(ctx_);
    TempRoot::TearDown();
  }
  void start(vtest::Daemon::Start how = vtest::Daemon::Start::plain) {
    ASSERT_TRUE(daemon_->start(how)) << daemon_->log();
  }
  Client client(int timeout_ms = Client::kDefaultTimeoutMs) const {
    return Client(daemon_->socket(), timeout_ms);
  }
  // The library itself, beside the daemon, for what the records say.
  VarnexContext *ctx() {
    if (ctx_ == nullptr) {
      EXPECT_EQ(VarnexInitialize(&ctx_), 0);
    }
    return ctx_;
  }
  uint32_t failures(uid_t uid) {
    VarnexLockState st{};
    EXPECT_GE(VarnexGetAccountLockState(ctx(), uid, &st), 0);
    return st.failures;
  }

  std::unique_ptr<vtest::Daemon> daemon_;
  VarnexContext *ctx_ = nullptr;
};

// ---- Metrics ----

// The samples of a text exposition by their full name (labels included);
// empty and *why set when the text is not well formed: a sample before its
// family's TYPE, a value that is not a number, a histogram whose buckets
// fall or whose +Inf bucket is not its count.
std::map<std::string, double> parse_exposition(const std::string &text, std::string *why) {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::istringstream in(text);
  auto fail = [&](const std::string &line, const char *what) {
    *why = std::string(what) + ": " + line;
    return std::map<std::string, double>{};
  };
  static const std::regex kSample(R"(([a-z_]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? (\S+))");
  static const std::regex kType(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
  std::map<std::string, double> last_bucket;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kType)) {
      types[m[1]] = m[2];
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (!std::regex_match(line, m, kSample)) return fail(line, "not a sample");
    std::string family = m[1];
    for (const char *suffix : {"_bucket", "_sum", "_count"})
      if (family.size() > strlen(suffix) &&
          family.compare(family.size() - strlen(suffix), std::string::npos, suffix) == 0 &&
          types.count(family.substr(0, family.size() - strlen(suffix))) != 0)
        family.resize(family.size() - strlen(suffix));
    if (types.count(family) == 0) return fail(line, "no TYPE before it");
    char *end = nullptr;
    const std::string value = m[4];
    const double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || v < 0) return fail(line, "not a count");
    if (types[family] == "histogram" && std::string(m[1]).ends_with("_bucket")) {
      if (v < last_bucket[family]) return fail(line, "a bucket below the one before");
      last_bucket[family] = v;
    }
    samples[std::string(m[1]) + std::string(m[2])] = v;
  }
  for (const auto &[family, type] : types)
    if (type == "histogram" &&
        samples[family + "_bucket{le=\"+Inf\"}"] != samples[family + "_count"])
      return fail(family, "+Inf is not the count");
  return samples;
}

TEST(Exposition, TheParserRefusesWhatIsNotWellFormed) {
  const char *bad[] = {
      "x_total 1\n",                                        // no TYPE
      "# TYPE x_total counter\nx_total one\n",              // not a number
      "# TYPE x_total counter\nx_total{kind=account} 1\n",  // unquoted label
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_count 3\n",
  };
  for (const char *text : bad) {
    std::string why;
    EXPECT_TRUE(parse_exposition(text, &why).empty()) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  std::string why;
  EXPECT_EQ(parse_exposition("# TYPE x_total counter\nx_total{kind=\"a\"} 3\n", &why)
                .at("x_total{kind=\"a\"}"),
            3);
}

// The file is there from the start, well formed, and a failure shows in it
// by the next write.
TEST_F(DaemonTest, TheMetricsFileCountsAFailureWithinItsInterval) {
  start();
  const std::string file = "/run/peltovarnex/metrics.prom";
  std::string why;
  auto read = [&] { return parse_exposition(read_file(file), &why); };
  // Written at start, which may come a moment after the socket answers.
  std::map<std::string, double> at_start = read();
  for (int i = 0; i < 50 && at_start.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    at_start = read();
  }
  ASSERT_FALSE(at_start.empty()) << why;
  EXPECT_EQ(at_start.at("peltovarnexd_failed_attempts_total{kind=\"account\"}"), 0);
  struct stat st {};
  ASSERT_EQ(stat(path(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(client().account_failed(kAlice, "192.0.2.1", "test"), Status::ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::map<std::string, double> now;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    now = read();
    ASSERT_FALSE(now.empty()) << why;
  } while (now.at("peltovarnexd_failed_attempts_total{kind=\"account\"}") == 0 &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(now.at("peltovarnexd_failed_attempts_total{kind=\"account\"}"), 1);
  EXPECT_EQ(now.at("peltovarnexd_requests_total{verb=\"fail\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(now.at("peltovarnexd_locks_begun_total"), 0);
  EXPECT_EQ(now.at("peltovarnexd_accounts_locked"), 0);
  EXPECT_GE(now.at("peltovarnexd_store_seconds_count"), 1);
  EXPECT_FALSE(exists(file + ".tmp"));
}

// ---- Who may ask what ----

TEST_F(DaemonTest, EachPeerMayMakeOnlyItsRequests) {
  start(vtest::Daemon::Start::activated);
  std::string token;
  ASSERT_EQ(client().issue(kBob, "192.0.2.1", "bob's laptop", &token), Status::ok);
  char id[43];
  ASSERT_EQ(VarnexTokenToId(nullptr, token.data(), token.size(), id, sizeof id), 0);
  const std::string token_id(id, sizeof id);
  // The client side names tokens in its log lines as the library does.
  EXPECT_EQ(varnexd::wire::token_id(token), token_id);

  struct Request {
    const char *name;
    std::function<Status(const Client &, uid_t)> call;
  };
  const std::vector<Request> requests = {
      {"status", [](const Client &c, uid_t) { return c.status(nullptr); }},
      {"account-state", [](const Client &c, uid_t u) { return c.account_state(u, nullptr); }},
      {"token-state", [&](const Client &c, uid_t) { return c.token_state(token_id, nullptr); }},
      {"fail (account)", [](const Client &c, uid_t u) { return c.account_failed(u, "ip", "a"); }},
      {"fail (token)", [&](const Client &c, uid_t) { return c.token_failed(token, "ip", "a"); }},
      {"success", [](const Client &c, uid_t u) { return c.succeeded(u, "", "ip", "a"); }},
      {"validate", [&](const Client &c, uid_t) { return c.validate(token, nullptr); }},
      {"trusted", [&](const Client &c, uid_t u) { return c.is_trusted(u, token, nullptr); }},
      {"trust", [&](const Client &c, uid_t u) { return c.trust(u, token, "ip", "a"); }},
      {"issue", [](const Client &c, uid_t u) { return c.issue(u, "ip", "a", nullptr); }},
      {"devices", [](const Client &c, uid_t u) { return c.devices(u, 0, 10, nullptr); }},
      {"untrust", [&](const Client &c, uid_t u) { return c.untrust(u, token_id); }},
      {"history (failed)",
       [](const Client &c, uid_t u) {
         return c.record_history(u, "ip", "sshd", "", "", VARNEX_OUTCOME_FAILED);
       }},
      {"history (admitted)",
       [](const Client &c, uid_t u) {
         return c.record_history(u, "ip", "sshd", "", "", VARNEX_OUTCOME_ADMITTED);
       }},
  };
  struct Peer {
    const char *who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    uid_t subject;        // the account its requests name
    const char *allowed;  // one letter per request above: y allowed, n refused
  } peers[] = {
      {"root", 0, 0, {}, kBob, "yyyyyyyyyyyyyy"},
      {"a supplementary member of the sign-in group",
       kWeb,
       kWeb,
       {kSignin},
       kBob,
       "yyyyyyyyyyyyyy"},
      {"a member by its primary group", kGate, kSignin, {}, kBob, "yyyyyyyyyyyyyy"},
      // Its own failures, and their entries, but no success of its own word.
      {"an ordinary user for itself", kAlice, kAlice, {}, kAlice, "yynynnnnnnnnyn"},
      {"an ordinary user for another", kAlice, kAlice, {}, kBob, "ynnnnnnnnnnnnn"},
  };
  size_t refusals = 0;
  for (const Peer &p : peers) {
    const uint32_t before = failures(p.subject);
    int own_fails = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(std::string(p.who) + ": " + requests[i].name);
      const Client c = client();
      const int got = vtest::as_peer(
          p.uid, p.gid, p.groups, [&] { return static_cast<int>(requests[i].call(c, p.subject)); });
      const bool allowed = p.allowed[i] == 'y';
      EXPECT_EQ(got == static_cast<int>(Status::refused), !allowed)
          << "answer " << varnexd::status_text(static_cast<Status>(got));
      if (allowed) {
        EXPECT_EQ(got, static_cast<int>(Status::ok));
      }
      refusals += !allowed;
      own_fails += allowed && std::string(requests[i].name) == "fail (account)";
    }
    // An ordinary user's only write is its own failed attempt.
    if (p.uid == kAlice) {
      EXPECT_EQ(failures(p.subject), before + static_cast<uint32_t>(own_fails)) << p.who;
    }
  }
  const std::string log = daemon_->log();
  size_t refused_lines = 0;
  for (size_t at = 0; (at = log.find("refused ", at)) != std::string::npos; ++at) ++refused_lines;
  EXPECT_EQ(refused_lines, refusals) << log;
  EXPECT_THAT(log, HasSubstr("refused fail uid=2002 from uid=2001 pid="));
}

TEST_F(DaemonTest, DaemonConfNamesTheSignInGroupUnlessOthersMayWriteIt) {
  struct Case {
    const char *conf;
    int mode;
    bool bob_privileged;
  } cases[] = {
      {"group=\"bob\"\n", 0644, true},
      {"group=\"bob\"\n", 0666, false},  // anyone could have named their own group
      {"group=\"nosuchgroup\"\n", 0644, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " mode " + std::to_string(c.mode));
    write_file("/etc/peltovarnex/daemon.conf", c.conf, c.mode);
    start();
    const Client cl = client();
    const int got = vtest::as_peer(
        kBob, kBob, {}, [&] { return static_cast<int>(cl.account_state(kAlice, nullptr)); });
    EXPECT_EQ(got, static_cast<int>(c.bob_privileged ? Status::ok : Status::refused));
    daemon_->stop();
  }
  EXPECT_THAT(daemon_->log(), HasSubstr("daemon.conf refused: it must be root's"));
  EXPECT_THAT(daemon_->log(), HasSubstr("sign-in group nosuchgroup does not exist"));
}

// A group granted fail may lock every account already: its word on the
// client's address counts, even while the account is locked; an ordinary
// peer's does not, nor does a group granted only the checks.
TEST_F(DaemonTest, AGrantOfFailCountsItsPeersSourcesAndNoOrdinaryPeersCount) {
  write_file("/etc/peltovarnex/daemon.conf",
             "group=\"peltovarnex\"\ngrant=\"bob fail check\"\ngrant=\"alice check\"\n");
  start();
  const Client c = client();
  auto source_failures = [&](const std::string &rhost) {
    varnexd::LockState st;
    EXPECT_EQ(c.account_state(static_cast<uid_t>(-1), &st, rhost), Status::ok);
    return st.failures;
  };
  auto as = [&](uid_t uid, const std::function<Status()> &call) {
    return static_cast<Status>(
        vtest::as_peer(uid, uid, {}, [&] { return static_cast<int>(call()); }));
  };
  // alice for herself (check is no grant of fail): her own account only.
  EXPECT_EQ(as(kAlice, [&] { return c.account_failed(kAlice, "", "ssh", nullptr, "192.0.2.52"); }),
            Status::ok);
  EXPECT_EQ(failures(kAlice), 1u);
  EXPECT_EQ(source_failures("192.0.2.52"), 0u);
  EXPECT_EQ(as(kAlice,
               [&] {
                 return c.account_failed(static_cast<uid_t>(-1), "", "ssh", nullptr, "192.0.2.52");
               }),
            Status::refused);
  // Past alice's threshold: the last failures find her account locked.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(as(kBob, [&] { return c.account_failed(kAlice, "", "web", nullptr, "192.0.2.50"); }),
              Status::ok);
  varnexd::LockState st;
  ASSERT_EQ(c.account_state(kAlice, &st), Status::ok);
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(source_failures("192.0.2.50"), 8u);
  // A name the host does not know counts for its source alone.
  EXPECT_EQ(as(kBob,
               [&] {
                 return c.account_failed(static_cast<uid_t>(-1), "", "web", nullptr, "192.0.2.51");
               }),
            Status::ok);
  EXPECT_EQ(source_failures("192.0.2.51"), 1u);
}

// ---- The library through the daemon is the library ----

// What a sign-in service sees of the library, through either path.
struct Ops {
  std::function<std::string(uid_t)> account_state;
  std::function<std::string(const std::string &)> token_state;
  std::function<std::string(uid_t)> account_failed;
  std::function<std::string(const std::string &)> token_failed;
  std::function<std::string(uid_t, const std::string &)> succeeded;
  std::function<std::string(const std::string &)> validate;
  std::function<std::string(uid_t, const std::string &)> trusted;
  std::function<std::string(uid_t, const std::string &)> trust;
  std::function<std::string(uid_t, std::string *)> issue;
  std::function<std::string(uid_t)> devices;
  std::function<std::string(uid_t, const std::string &)> untrust;
};

std::string state_text(bool locked, int64_t since, int64_t until, uint32_t failures) {
  return "locked=" + std::to_string(locked) + " minutes=" + std::to_string((until - since) / 60) +
         " failures=" + std::to_string(failures);
}

std::string id_of(const std::string &token) {
  char id[43];
  if (VarnexTokenToId(nullptr, token.data(), token.size(), id, sizeof id) != 0) return "";
  return std::string(id, sizeof id);
}

// The sequence a host's services make: an account locked by failures, a
// device issued, failing and locked, a success, trust moved and withdrawn.
std::vector<std::string> run_sequence(const Ops &o) {
  std::vector<std::string> out;
  out.push_back(o.account_state(kAlice));
  for (int i = 0; i < 6; ++i) out.push_back(o.account_failed(kAlice));
  std::string token;
  out.push_back(o.issue(kAlice, &token));
  std::string forged = token;
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  out.push_back(o.validate(token));
  out.push_back(o.validate(forged));
  out.push_back(o.trusted(kAlice, token));
  out.push_back(o.trusted(kBob, token));
  for (int i = 0; i < 11; ++i) out.push_back(o.token_failed(token));
  out.push_back(o.token_state(token));
  out.push_back(o.token_state(id_of(token)));
  out.push_back(o.succeeded(kAlice, token));
  out.push_back(o.account_state(kAlice));
  out.push_back(o.token_state(token));
  out.push_back(o.devices(kAlice));
  out.push_back(o.trust(kBob, token));
  out.push_back(o.trusted(kBob, token));
  out.push_back(o.succeeded(kBob, forged));
  out.push_back(o.untrust(kAlice, id_of(token)));
  out.push_back(o.trusted(kAlice, token));
  out.push_back(o.devices(kAlice));
  out.push_back(o.devices(kBob));
  return out;
}

Ops through_daemon(const Client &c) {
  auto text = [](Status s) { return std::string(varnexd::status_text(s)); };
  auto state = [text](Status s, const varnexd::LockState &st) {
    return s != Status::ok ? text(s) : state_text(st.locked, st.since, st.until, st.failures);
  };
  auto failure = [text](Status s, const varnexd::Failure &f) {
    return s != Status::ok
               ? text(s)
               : state_text(f.state.locked, f.state.since, f.state.until, f.state.failures) +
                     " began=" + std::to_string(f.lock_began);
  };
  Ops o;
  o.account_state = [=](uid_t u) {
    varnexd::LockState st;
    return state(c.account_state(u, &st), st);
  };
  o.token_state = [=](const std::string &t) {
    varnexd::LockState st;
    return state(c.token_state(t, &st), st);
  };
  o.account_failed = [=](uid_t u) {
    varnexd::Failure f;
    return failure(c.account_failed(u, "198.51.100.1", "ssh", &f), f);
  };
  o.token_failed = [=](const std::string &t) {
    varnexd::Failure f;
    return failure(c.token_failed(t, "192.0.2.1", "web", &f), f);
  };
  o.succeeded = [=](uid_t u, const std::string &t) {
    return text(c.succeeded(u, t, "192.0.2.1", "web"));
  };
  o.validate = [=](const std::string &t) {
    bool v = false;
    Status s = c.validate(t, &v);
    return text(s) + std::to_string(v);
  };
  o.trusted = [=](uid_t u, const std::string &t) {
    bool v = false;
    Status s = c.is_trusted(u, t, &v);
    return text(s) + std::to_string(v);
  };
  o.trust = [=](uid_t u, const std::string &t) {
    return text(c.trust(u, t, "192.0.2.2", "phone"));
  };
  o.issue = [=](uid_t u, std::string *t) { return text(c.issue(u, "192.0.2.1", "web", t)); };
  o.devices = [=](uid_t u) {
    std::vector<varnexd::Device> ds;
    int64_t total = 0;
    Status s = c.devices(u, 0, 100, &ds, &total);
    std::string r = text(s) + " total=" + std::to_string(total);
    for (const auto &d : ds)
      r += " [" + d.ip + " " + d.agent + " locked=" + std::to_string(d.lock.locked) + "]";
    return r;
  };
  o.untrust = [=](uid_t u, const std::string &id) { return text(c.untrust(u, id)); };
  return o;
}

// As a sign-in service calls the library (the README's steps).
Ops direct(VarnexContext *ctx) {
  auto rc = [](int r) { return std::string(r == 0 ? "ok" : "failed"); };
  auto state = [](int r, const VarnexLockState &st) {
    return r < 0 ? std::string("failed") : state_text(r == 1, st.since, st.until, st.failures);
  };
  Ops o;
  o.account_state = [=](uid_t u) {
    VarnexLockState st{};
    return state(VarnexGetAccountLockState(ctx, u, &st), st);
  };
  o.token_state = [=](const std::string &t) {
    VarnexLockState st{};
    return state(VarnexGetTokenLockState(ctx, t.data(), t.size(), &st), st);
  };
  o.account_failed = [=](uid_t u) {
    VarnexLockState before{}, st{};
    const int was = VarnexGetAccountLockState(ctx, u, &before);
    if (VarnexUntrustedFailed(ctx, u, "198.51.100.1", -1, "ssh", -1) != 0)
      return std::string("failed");
    const int now = VarnexGetAccountLockState(ctx, u, &st);
    return state(now, st) + " began=" + std::to_string(was == 0 && now == 1);
  };
  o.token_failed = [=](const std::string &t) {
    VarnexLockState before{}, st{};
    const int was = VarnexGetTokenLockState(ctx, t.data(), t.size(), &before);
    if (VarnexTrustedFailed(ctx, t.data(), t.size(), "192.0.2.1", -1, "web", -1) != 0)
      return std::string("failed");
    const int now = VarnexGetTokenLockState(ctx, t.data(), t.size(), &st);
    return state(now, st) + " began=" + std::to_string(was == 0 && now == 1);
  };
  // A trusted device's success clears its own failures, not the account's.
  o.succeeded = [=](uid_t u, const std::string &t) {
    if (VarnexIsTrusted(ctx, u, t.data(), t.size()) != 1)
      return rc(VarnexResetAccountFailures(ctx, u));
    return rc(VarnexResetTokenFailures(ctx, t.data(), t.size()) |
              VarnexTrust(ctx, u, t.data(), t.size(), "192.0.2.1", -1, "web", -1));
  };
  o.validate = [=](const std::string &t) {
    return "ok" + std::to_string(VarnexIsValidToken(ctx, t.data(), t.size()));
  };
  o.trusted = [=](uid_t u, const std::string &t) {
    return "ok" + std::to_string(VarnexIsTrusted(ctx, u, t.data(), t.size()));
  };
  o.trust = [=](uid_t u, const std::string &t) {
    return rc(VarnexTrust(ctx, u, t.data(), t.size(), "192.0.2.2", -1, "phone", -1));
  };
  o.issue = [=](uid_t u, std::string *t) {
    t->assign(VarnexTokenSize(), '\0');
    return rc(VarnexCreateToken(ctx, u, "192.0.2.1", -1, "web", -1, t->data(), t->size()));
  };
  o.devices = [=](uid_t u) {
    struct Row {
      std::string id, ip, agent;
    };
    std::vector<Row> rows;
    int64_t total = 0;
    const int r = VarnexEnumTrustedTokensLimited(
        ctx, u, 0, 100, &total, &rows, [](void *d, const VarnexEntry *e) {
          static_cast<std::vector<Row> *>(d)->push_back({std::string(e->key, e->key_len),
                                                         std::string(e->ip, e->ip_len),
                                                         std::string(e->agent, e->agent_len)});
        });
    std::string out = rc(r) + " total=" + std::to_string(total);
    for (const Row &row : rows) {
      const int locked = VarnexGetTokenLockState(ctx, row.id.data(), row.id.size(), nullptr);
      out += " [" + row.ip + " " + row.agent + " locked=" + std::to_string(locked == 1) + "]";
    }
    return out;
  };
  o.untrust = [=](uid_t u, const std::string &id) {
    return rc(VarnexUntrust(ctx, u, id.data(), id.size()));
  };
  return o;
}

TEST_F(DaemonTest, TheSameSequenceGivesTheSameResultsAsTheLibraryCalledDirectly) {
  start();
  const std::vector<std::string> via_daemon = run_sequence(through_daemon(client()));
  // The library on a root of its own, with the same settings.
  char tmpl[] = "/tmp/varnex-direct-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string direct_root = tmpl;
  ASSERT_EQ(std::system(("mkdir -p " + direct_root + "/etc " + direct_root + "/var/lib " +
                         direct_root + "/var/log")
                            .c_str()),
            0);
  setenv("VARNEX_ROOT", direct_root.c_str(), 1);
  VarnexContext *c = nullptr;
  ASSERT_EQ(VarnexInitialize(&c), 0);
  const std::vector<std::string> called = run_sequence(direct(c));
  VarnexFinalize(c);
  setenv("VARNEX_ROOT", root_.c_str(), 1);
  ASSERT_EQ(std::system(("rm -rf " + direct_root).c_str()), 0);
  EXPECT_EQ(via_daemon, called);
  // The sequence reached what it is about: a lock, a locked device, trust moved.
  EXPECT_THAT(via_daemon[6], HasSubstr("locked=1"));
  EXPECT_THAT(via_daemon, ::testing::Contains("locked=1 minutes=30 failures=10 began=1"));
}

// ---- Starting and stopping ----

// A device line names its trust's time and its lock's start apart: a token
// trusted long ago and locked now gives both, each under its own name, and
// the client reads the last release's line (both named "since") the same.
TEST_F(DaemonTest, ADeviceLineKeepsTrustAndLockTimesApart) {
  start();
  const Client c = client();
  ASSERT_EQ(VarnexConfigSet(ctx(), VARNEX_CONFIG_TRUSTED_ATTEMPTS, 1), 0);
  ASSERT_EQ(VarnexConfigSet(ctx(), VARNEX_CONFIG_TRUSTED_LOCK_MIN, 30), 0);
  std::string token;
  ASSERT_EQ(c.issue(kAlice, "192.0.2.1", "web", &token), Status::ok);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path("/var/lib/peltovarnex/db.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE trust SET time = 1000", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const long long before = time(nullptr);
  ASSERT_EQ(c.token_failed(token, "192.0.2.1", "web"), Status::ok);
  std::vector<varnexd::Device> ds;
  ASSERT_EQ(c.devices(kAlice, 0, 10, &ds, nullptr), Status::ok);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].since, 1000);
  EXPECT_TRUE(ds[0].lock.locked);
  EXPECT_GE(ds[0].lock.since, before);
  EXPECT_EQ(ds[0].lock.until - ds[0].lock.since, 30 * 60);

  // The last release's answer, from a stand-in on a socket of root's.
  const std::string sock = path("/old.socket");
  const std::string answer =
      "ok total=1 count=1\ndevice id=" + ds[0].id +
      " ip=192.0.2.1 agent=web since=1000 locked=1 since=2000 until=5600 failures=1 "
      "attempts=1 window=1\n";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int conn = accept(fd, nullptr, nullptr);
    char buf[512];
    (void)!read(conn, buf, sizeof buf);
    (void)!write(conn, answer.data(), answer.size());
    _exit(0);
  }
  close(fd);
  ds.clear();
  EXPECT_EQ(Client(sock, 2000).devices(kAlice, 0, 10, &ds, nullptr), Status::ok);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].since, 1000);
  EXPECT_EQ(ds[0].lock.since, 2000);
  EXPECT_EQ(ds[0].lock.until, 5600);
}

class DaemonStartTest : public DaemonTest,
                        public ::testing::WithParamInterface<vtest::Daemon::Start> {};

// Whether a peer may connect to the socket at all (not whether it is served).
bool connects(const std::string &socket, uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
  return vtest::as_peer(uid, gid, groups, [&] {
           const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           struct sockaddr_un addr {};
           addr.sun_family = AF_UNIX;
           socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
           return connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 0 : 1;
         }) == 0;
}

TEST_P(DaemonStartTest, OneDaemonServesAndAStaleSocketDoesNotStopTheNext) {
  write_file("/etc/peltovarnex/daemon.conf", "grant=\"bob check\"\n");
  start(GetParam());
  struct stat st;
  ASSERT_EQ(stat(daemon_->socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(path("/run/peltovarnex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The privileged socket, however it was made: root, the sign-in group
  // (supplementary or primary) and a granted group connect; nobody else
  // can, so nobody else can fill its queue.
  const std::string priv = daemon_->privileged_socket();
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_TRUE(connects(priv, 0, 0, {}));
  EXPECT_TRUE(connects(priv, kWeb, kWeb, {kSignin}));
  EXPECT_TRUE(connects(priv, kGate, kSignin, {}));
  EXPECT_TRUE(connects(priv, kBob, kBob, {}));
  EXPECT_FALSE(connects(priv, kAlice, kAlice, {}));
  EXPECT_TRUE(connects(daemon_->socket(), kAlice, kAlice, {}));
  bool on = false;
  int version = 0;
  EXPECT_EQ(client().status(&on, &version), Status::ok);
  EXPECT_TRUE(on);
  EXPECT_EQ(version, 1);

  // A second one refuses and leaves the first serving.
  EXPECT_EQ(daemon_->start_second(), 1);
  EXPECT_THAT(daemon_->log(), HasSubstr("another peltovarnexd serves"));
  EXPECT_EQ(client().account_failed(kAlice, "ip", "a"), Status::ok);

  // Killed, it leaves its socket: clients find nobody there, and the next
  // daemon starts on it.
  daemon_->stop(SIGKILL);
  EXPECT_EQ(stat(daemon_->socket().c_str(), &st), 0);
  EXPECT_EQ(client().account_state(kAlice, nullptr), Status::unreachable);
  start(vtest::Daemon::Start::plain);
  varnexd::LockState s;
  EXPECT_EQ(client().account_state(kAlice, &s), Status::ok);
  EXPECT_EQ(s.failures, 1u);
  // Stopped cleanly, it removes the socket it made.
  EXPECT_EQ(daemon_->stop(SIGTERM), 0);
  EXPECT_NE(stat(daemon_->socket().c_str(), &st), 0);
  EXPECT_NE(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(client().status(nullptr), Status::unreachable);
}

INSTANTIATE_TEST_SUITE_P(Starts, DaemonStartTest,
                         ::testing::Values(vtest::Daemon::Start::plain,
                                           vtest::Daemon::Start::activated,
                                           vtest::Daemon::Start::activated_shared),
                         [](const auto &test) {
                           return test.param == vtest::Daemon::Start::plain       ? "Plain"
                                  : test.param == vtest::Daemon::Start::activated ? "Activated"
                                                                                  : "SharedOnly";
                         });

TEST_F(DaemonTest, TheSwitchOffLeavesTheLibraryAlone) {
  write_file("/etc/peltoinfo.conf", "varnex=\"no\"\n");
  start();
  bool on = true;
  EXPECT_EQ(client().status(&on), Status::ok);
  EXPECT_FALSE(on);
  EXPECT_EQ(client().account_failed(kAlice, "ip", "a"), Status::off);
  EXPECT_EQ(client().account_state(kAlice, nullptr), Status::off);
  EXPECT_FALSE(exists("/var/lib/peltovarnex/db.sqlite"));
}

// ---- Faults ----

TEST_F(DaemonTest, MalformedAndOversizedRequestsAreRefusedCleanly) {
  start();
  struct Case {
    const char *what;
    std::string bytes;
    const char *answer;
  } cases[] = {
      {"a leading zero", "v1 account-state uid=02001\n", "error malformed\n"},
      {"(uid_t)-1", "v1 account-state uid=4294967295\n", "error malformed\n"},
      {"a missing field", "v1 account-state\n", "error malformed\n"},
      {"a repeated field", "v1 fail uid=2001 uid=2001\n", "error malformed\n"},
      {"a field of another request", "v1 fail uid=2001 limit=3\n", "error malformed\n"},
      {"both subjects of a failure", "v1 fail uid=2001 token=" + std::string(86, 'A') + "\n",
       "error malformed\n"},
      {"a bad escape", "v1 fail uid=2001 agent=%zz\n", "error malformed\n"},
      {"a failure of nobody without a source", "v1 fail ip=192.0.2.1\n", "error malformed\n"},
      {"an empty source", "v1 fail uid=2001 rhost=\n", "error malformed\n"},
      {"a lock state of nobody without a source", "v1 account-state ip=1\n", "error malformed\n"},
      {"two spaces", "v1  status\n", "error malformed\n"},
      {"a CR", "v1 status\r\n", "error malformed\n"},
      {"another version", "v2 status\n", "error version\n"},
      {"an unknown request", "v1 unlock uid=2001\n", "error unknown-request\n"},
      {"no line end", "v1 fail uid=2001", "error malformed\n"},
      {"a line too long", "v1 fail uid=2001 agent=" + std::string(5000, 'x') + "\n",
       "error too-long\n"},
      {"no line end for too long", std::string(100000, 'v'), "error too-long\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw(daemon_->socket(), c.bytes), c.answer);
  }
  EXPECT_EQ(failures(kAlice), 0u);
  EXPECT_EQ(raw(daemon_->socket(), "v1 fail uid=2001 agent=ok%20then\n").substr(0, 3), "ok ");
  // A name the host does not know counts for its source alone; a request of
  // 6.3 without rhost counts no source.
  EXPECT_EQ(raw(daemon_->socket(), "v1 fail agent=x rhost=192.0.2.40\n").substr(0, 3), "ok ");
  EXPECT_THAT(raw(daemon_->socket(), "v1 account-state rhost=192.0.2.40\n"),
              HasSubstr(" failures=1 "));
  EXPECT_THAT(raw(daemon_->socket(), "v1 account-state uid=2001 rhost=192.0.2.1\n"),
              HasSubstr(" failures=1 "));
}

// A privileged peer's history entry is answered when taken and written
// after, in the order taken: a daemon stopped at once still writes them all.
TEST_F(DaemonTest, HistoryEntriesAnsweredBeforeTheirWriteAreAllWrittenInOrder) {
  start();
  Client kept = client();
  kept.keep_connection();
  constexpr int kEntries = 40;
  for (int i = 0; i < kEntries; ++i)
    ASSERT_EQ(kept.record_history(kAlice, "192.0.2." + std::to_string(i), "sshd", "", "",
                                  VARNEX_OUTCOME_FAILED),
              Status::ok);
  EXPECT_EQ(daemon_->stop(SIGTERM), 0);
  std::vector<std::string> seen;
  VarnexHistoryFilter all{static_cast<uid_t>(-1), nullptr, nullptr, 0, -1};
  ASSERT_EQ(VarnexEnumHistory(ctx(), &all, &seen,
                              [](void *data, const VarnexHistoryEntry *e) {
                                static_cast<std::vector<std::string> *>(data)->push_back(e->rhost);
                                return 0;
                              }),
            0);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i)  // newest first
    EXPECT_EQ(seen[static_cast<size_t>(i)], "192.0.2." + std::to_string(kEntries - 1 - i));
}

TEST_F(DaemonTest, AStalledClientCostsOthersNothingAndIsClosed) {
  start();
  const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  daemon_->socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(send(stalled, "v1 account-st", 13, 0), 13);
  // Others are served meanwhile.
  EXPECT_EQ(client().account_failed(kAlice, "ip", "a"), Status::ok);
  // The stalled one is answered and closed at its deadline.
  struct timeval tv {
    20, 0
  };
  setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64] = {};
  const ssize_t n = recv(stalled, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "error timeout\n");
  EXPECT_EQ(recv(stalled, buf, sizeof buf, 0), 0);
  close(stalled);
}

TEST_F(DaemonTest, AFloodOfIdleConnectionsDoesNotShutOutASignIn) {
  start();
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    daemon_->socket().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << i;
    flood.push_back(fd);
  }
  varnexd::Failure f;
  EXPECT_EQ(client().account_failed(kAlice, "ip", "a", &f), Status::ok);
  EXPECT_EQ(f.state.failures, 1u);
  // The daemon kept its bound by closing the longest-waiting idle ones.
  size_t closed = 0;
  for (int fd : flood) {
    char c;
    closed += recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    close(fd);
  }
  EXPECT_GE(closed, 300u - 128u);
  EXPECT_THAT(daemon_->log(), HasSubstr("connections open: closing those that wait longest"));
}

// A kept connection that the daemon let go while idle (its request bound)
// or lost with a restart is replaced, and the request sent on the new one
// is served once: each failure counts exactly one.
TEST_F(DaemonTest, AKeptConnectionTheDaemonDroppedIsReplacedAndEachRequestCountsOnce) {
  start();
  Client kept = client();
  kept.keep_connection();
  varnexd::Failure f;
  ASSERT_EQ(kept.account_failed(kAlice, "ip", "a", &f), Status::ok);
  EXPECT_EQ(f.state.failures, 1u);
  // Past the daemon's 5 s bound for a request to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  ASSERT_EQ(kept.account_failed(kAlice, "ip", "a", &f), Status::ok);
  EXPECT_EQ(f.state.failures, 2u);
  daemon_->stop();
  start();
  ASSERT_EQ(kept.account_failed(kAlice, "ip", "a", &f), Status::ok);
  EXPECT_EQ(f.state.failures, 3u);
  varnexd::LockState st;
  ASSERT_EQ(kept.account_state(kAlice, &st), Status::ok);
  EXPECT_EQ(st.failures, 3u);
}

TEST_F(DaemonTest, AStoppedOrKilledDaemonIsABoundedWaitNeverAHang) {
  start();
  daemon_->stop(SIGSTOP);
  // Connected but never answered: the client gives up at its deadline.
  EXPECT_EQ(client(300).account_failed(kAlice, "ip", "a"), Status::lost);
  daemon_->stop(SIGKILL);
  EXPECT_EQ(client(300).account_failed(kAlice, "ip", "a"), Status::unreachable);
}

// ---- Failed attempts together ----

TEST_F(DaemonTest, ConcurrentFailuresCountLikeOneByOne) {
  start();
  constexpr int kProcesses = 32;
  const std::string began_file = path("/began");
  const Client c = client();
  const int ok = vtest::run_together(kProcesses, [&](int) {
    varnexd::Failure f;
    if (c.account_failed(kAlice, "203.0.113.9", "storm", &f) != Status::ok) return 1;
    if (f.lock_began) {
      FILE *out = fopen(began_file.c_str(), "a");
      if (out != nullptr) fputs("began\n", out), fclose(out);
    }
    return 0;
  });
  EXPECT_EQ(ok, kProcesses);
  VarnexLockState st{};
  EXPECT_EQ(VarnexGetAccountLockState(ctx(), kAlice, &st), 1);
  EXPECT_EQ(st.failures, static_cast<uint32_t>(kProcesses));
  // Exactly one of them began the lock.
  EXPECT_EQ(read_file("/began"), "began\n");
}

// ---- A neighbour cannot stall the daemon ----

using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A right-password sign-in as a service makes it through the daemon: the
// lock read before the password, the success after. Its time in ms, or -1.
double sign_in(const Client &c, uid_t uid) {
  const auto t0 = std::chrono::steady_clock::now();
  varnexd::LockState st;
  if (c.account_state(uid, &st) != Status::ok || st.locked ||
      c.succeeded(uid, "", "192.0.2.7", "sign-in") != Status::ok)
    return -1;
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

// n sign-ins of uid by a peer (uid, gid, groups), from a forked child: the
// times in ms, one per line in file; -1 for one not admitted.
std::vector<double> sign_ins(const Client &c, uid_t as, gid_t gid, const std::vector<gid_t> &groups,
                             uid_t subject, int n, const std::string &file) {
  vtest::as_peer(as, gid, groups, [&] {
    std::ofstream out(file, std::ios::trunc);
    for (int i = 0; i < n; ++i) out << sign_in(c, subject) << "\n";
    return 0;
  });
  std::vector<double> times;
  std::ifstream in(file);
  for (double t; in >> t;) times.push_back(t);
  return times;
}

// threads threads of an ordinary uid sending its own failures as fast as
// the daemon takes them, from a forked child, until stopped.
pid_t flood(const Client &c, uid_t uid, int threads) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
      all.emplace_back([&] {
        while (true) (void)c.account_failed(uid, "198.51.100.1", "flood");
      });
    for (std::thread &t : all) t.join();
    _exit(0);
  }
  return pid;
}

TEST_F(DaemonTest, AnOrdinaryUsersFloodShutsOutNeitherRootNorTheSignInGroup) {
  start();
  const Client c = client();
  const std::string times = path("/times");
  struct Caller {
    const char *who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  } callers[] = {{"root", 0, 0, {}}, {"the sign-in group", kWeb, kWeb, {kSignin}}};
  std::vector<double> quiet[2];
  for (int i = 0; i < 2; ++i)
    quiet[i] = sign_ins(c, callers[i].uid, callers[i].gid, callers[i].groups, kBob, 20, times);

  const pid_t attacker = flood(c, kAlice, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood at full strength
  const uint32_t alice_before = failures(kAlice);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(callers[i].who);
    const std::vector<double> busy =
        sign_ins(c, callers[i].uid, callers[i].gid, callers[i].groups, kBob, 20, times);
    ASSERT_EQ(busy.size(), 20u);
    EXPECT_EQ(std::count(busy.begin(), busy.end(), -1.0), 0) << "sign-ins not admitted";
    const double m = median(busy), base = median(quiet[i]);
    std::printf("%s: median sign-in %.2f ms under the flood, %.2f ms without\n", callers[i].who, m,
                base);
    // How long they take is the benchmark's to measure against a floor, not a
    // test's under a loaded machine: here every one must be admitted.
  }
  const uint32_t alice_after = failures(kAlice);
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  // Locked long before: its repeats are answered without a write.
  EXPECT_EQ(alice_after, alice_before);
  const std::string log = daemon_->log();
  EXPECT_THAT(log, HasSubstr("dropped a connection from uid=2001 pid="));
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("dropped a connection", at)) != std::string::npos; ++at)
    ++lines;
  // A burst, then one a second while it lasts.
  EXPECT_LT(lines, 30u) << "drops logged without a bound";
}

TEST_F(DaemonTest, RefusalsAreLoggedWithinABoundPerUid) {
  start();
  const Client c = client();
  vtest::as_peer(kAlice, kAlice, {}, [&] {
    for (int i = 0; i < 300; ++i) (void)c.account_failed(kBob, "ip", "a");
    return 0;
  });
  const std::string log = daemon_->log();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("refused fail uid=2002", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 60u);
  // Nobody's records changed.
  EXPECT_EQ(failures(kBob), 0u);
}

// The daemon's own PAM service for the passwords it verifies: pam_matrix
// under pam_wrapper, with a 2 s delay on a wrong password, as pam_unix has.
class VerifyTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (std::string(PAM_WRAPPER_LIB).empty()) GTEST_SKIP() << "no pam_wrapper";
    // pam_wrapper loads libpam with RTLD_DEEPBIND, which the sanitizer
    // runtime refuses.
    if (!std::string(SANITIZER_PRELOAD).empty()) GTEST_SKIP() << "pam_wrapper under a sanitizer";
    write_file("/pam.d/other", "auth required " PAM_SYSTEM_MODULE_DIR "/pam_deny.so\n");
    write_file("/passdb", "bob:bobpw:peltovarnexd-verify\nalice:alicepw:peltovarnexd-verify\n");
    write_file("/pam.d/peltovarnexd-verify", "auth optional " PAM_SYSTEM_MODULE_DIR
                                             "/pam_faildelay.so delay=2000000\n"
                                             "auth required " PAM_MATRIX_PATH " passdb=" +
                                                 path("/passdb") + "\n");
    daemon_->add_preload(PAM_WRAPPER_LIB);
    daemon_->add_env("PAM_WRAPPER=1");
    daemon_->add_env("PAM_WRAPPER_SERVICE_DIR=" + path("/pam.d"));
  }
  // n failures of uid, recorded as root.
  void fail(uid_t uid, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(client().account_failed(uid, "ip", "a"), Status::ok);
  }
};

TEST_F(VerifyTest, AGrantGivesWhatItNamesAndASuccessCountsOnlyWithThePassword) {
  // The web server's group may check, fail and report success; bob's own
  // uid stands for a member of it.
  write_file("/etc/peltovarnex/daemon.conf",
             "group=\"peltovarnex\"\ngrant=\"bob check fail success\"\n");
  start();
  const Client c = client();
  auto as_bob = [&](const std::function<Status()> &call) {
    return static_cast<Status>(
        vtest::as_peer(kBob, kBob, {}, [&] { return static_cast<int>(call()); }));
  };
  EXPECT_EQ(as_bob([&] { return c.account_state(kAlice, nullptr); }), Status::ok);
  EXPECT_EQ(as_bob([&] { return c.account_failed(kAlice, "ip", "a"); }), Status::ok);
  EXPECT_EQ(as_bob([&] { return c.issue(kAlice, "ip", "a", nullptr); }), Status::refused);
  EXPECT_EQ(as_bob([&] { return c.devices(kAlice, 0, 10, nullptr); }), Status::refused);
  EXPECT_EQ(as_bob([&] { return c.untrust(kAlice, std::string(43, 'A')); }), Status::refused);

  struct Case {
    const char *what;
    uid_t as;
    std::string password;
    bool forgets;
  } cases[] = {
      {"granted, no password", kBob, "", false},
      {"granted, a wrong password", kBob, "guess", false},
      {"granted, another account's password", kBob, "bobpw", false},
      {"granted, the right password", kBob, "alicepw", true},
      {"alice herself, no password", kAlice, "", false},
      {"alice herself, the right password", kAlice, "alicepw", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    fail(kAlice, 2);
    const uint32_t before = failures(kAlice);
    const Status got = static_cast<Status>(vtest::as_peer(k.as, k.as, {}, [&] {
      return static_cast<int>(c.succeeded(kAlice, "", "ip", "a", k.password));
    }));
    EXPECT_EQ(got, k.forgets ? Status::ok : Status::refused);
    EXPECT_EQ(failures(kAlice), k.forgets ? 0u : before);
  }
  // root's word and the sign-in group's count as before, without a password.
  fail(kAlice, 1);
  EXPECT_EQ(c.succeeded(kAlice, "", "ip", "a"), Status::ok);
  EXPECT_EQ(failures(kAlice), 0u);
  const std::string log = daemon_->log();
  EXPECT_THAT(log, HasSubstr("refused success uid=2001 from uid=2002 pid="));
  EXPECT_THAT(log, HasSubstr("refused issue uid=2001 from uid=2002"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("guess")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("alicepw")));
}

TEST_F(VerifyTest, ASlowPasswordCheckForOneAccountDelaysNoOther) {
  start();
  const Client c = client();
  // A wrong password for bob holds his check 2 s in the verify stack.
  std::thread slow([&] {
    vtest::as_peer(kBob, kBob, {},
                   [&] { return static_cast<int>(c.succeeded(kBob, "", "ip", "a", "wrong")); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<double> times;
  for (int i = 0; i < 100; ++i) times.push_back(sign_in(c, kAlice));
  slow.join();
  EXPECT_EQ(std::count(times.begin(), times.end(), -1.0), 0) << daemon_->log();
  std::printf("another account's sign-in while one account's check waits: p99 %.2f ms\n",
              p99(times));
  // Behind bob's check a sign-in would wait its 2 s; the figure itself is
  // the benchmark's, not a loaded machine's test.
  EXPECT_LT(p99(times), 500.0);
}

// ---- One account's attack or held lock stalls no other account ----

// A sign-in as a service makes it, right or wrong: the lock read before the
// password, then the success or the failure. Its time in ms, or -1.
double check_then(const Client &c, uid_t uid, bool right) {
  const auto t0 = std::chrono::steady_clock::now();
  varnexd::LockState st;
  if (c.account_state(uid, &st) != Status::ok) return -1;
  const Status s = right ? c.succeeded(uid, "", "192.0.2.7", "sign-in")
                         : c.account_failed(uid, "192.0.2.7", "sign-in");
  if (s != Status::ok) return -1;
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

// n sign-ins of uid, a wrong password every third: the times in ms. Those
// left when 20 s have passed are not made: a stalled design is reported,
// not waited out.
std::vector<double> signing_in(const Client &c, uid_t uid, int n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<double> times;
  for (int i = 0; i < n && std::chrono::steady_clock::now() < end; ++i)
    times.push_back(check_then(c, uid, i % 3 != 2));
  return times;
}

// threads clients as root (no per-uid bound, every failure written) each
// checking and failing subject as fast as the daemon answers, from a forked
// child, until stopped.
pid_t attack(const Client &c, uid_t subject, int threads) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
      all.emplace_back([&] {
        while (true) (void)check_then(c, subject, false);
      });
    for (std::thread &t : all) t.join();
    _exit(0);
  }
  return pid;
}

void expect_unstalled(const std::vector<double> &busy, const std::vector<double> &quiet,
                      const char *what) {
  ASSERT_EQ(busy.size(), 100u) << "sign-ins not made within 20 s";
  EXPECT_EQ(std::count(busy.begin(), busy.end(), -1.0), 0) << "sign-ins not answered ok";
  const double slowest = *std::max_element(busy.begin(), busy.end());
  std::printf(
      "another account's sign-in %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
      "without: p50 %.2f ms, p99 %.2f ms\n",
      what, median(busy), p99(busy), slowest, median(quiet), p99(quiet));
  // A design where the other account waits behind the attack misses this by
  // seconds (the request's bound is 3 s).
  EXPECT_LT(slowest, 1000.0);
}

TEST_F(DaemonTest, ThirtyTwoClientsAttackingOneAccountStallNoOtherSignIn) {
  start();
  const Client c = client();
  const std::vector<double> quiet = signing_in(c, kBob, 100);
  const pid_t attacker = attack(c, kAlice, 32);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint32_t alice_before = failures(kAlice);
  const std::vector<double> busy = signing_in(c, kBob, 100);
  const uint32_t alice_after = failures(kAlice);
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  // The attack was writing all along, not refused or idle.
  EXPECT_GT(alice_after, alice_before + 100);
  expect_unstalled(busy, quiet, "while 32 clients attack one account");
}

TEST_F(DaemonTest, AnotherConnectionTakingTheWriteLockOverAndOverStallsNoSignIn) {
  start();
  const Client c = client();
  const std::vector<double> quiet = signing_in(c, kBob, 100);
  // Another program on the host (varnexctl, say) writing back to back: 20
  // ms of each 22 ms with the write lock, outside the daemon's writer queue.
  std::atomic<bool> stop{false};
  std::atomic<int> held{0};
  std::thread side([&] {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path("/var/lib/peltovarnex/db.sqlite").c_str(), &db) != SQLITE_OK) return;
    // Retries every millisecond as the daemon's writers do: SQLite's own
    // busy timeout sleeps longer and longer and would lose every race.
    sqlite3_busy_handler(
        db,
        [](void *, int tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return tries < 5000 ? 1 : 0;
        },
        nullptr);
    while (!stop) {
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) ++held;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_close(db);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int held_before = held;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<double> busy = signing_in(c, kBob, 100);
  const double took_ms = Ms(std::chrono::steady_clock::now() - t0).count();
  const int held_during = held - held_before;
  stop = true;
  side.join();
  // The other connection had the lock throughout (once a 22 ms cycle on an
  // idle machine), not shut out by the daemon.
  EXPECT_GE(held_during, took_ms / 60) << "in " << took_ms << " ms";
  expect_unstalled(busy, quiet, "while another connection takes the write lock over and over");
}

// The daemon on a PostgreSQL store, with a session of the test's own that
// holds one account's locks in an open transaction.
class DaemonPgTest : public DaemonTest {
 protected:
  void SetUp() override {
    conninfo_ = vtest::pg_fresh_database();
    if (conninfo_.empty()) GTEST_SKIP() << "no test server";
    DaemonTest::SetUp();
    write_file("/etc/peltovarnex/store.conf",
               "backend=\"postgresql\"\nconninfo=\"" + conninfo_ + "\"\n", 0600);
  }
  std::string conninfo_;
};

TEST_F(DaemonPgTest, AnotherSessionHoldingOneAccountsLocksStallsNoOtherSignIn) {
  start();
  const Client c = client();
  // Alice locked: a row of hers to hold as well as her advisory lock.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(c.account_failed(kAlice, "203.0.113.9", "x"), Status::ok);
  const std::vector<double> quiet = signing_in(c, kBob, 100);
  struct Hold {
    const char *what;
    std::string sql;
  } holds[] = {
      {"while another session holds one account's advisory lock",
       "SELECT pg_advisory_xact_lock(" + std::to_string(kPgAccountLocks) + ", " +
           std::to_string(kAlice) + ")"},
      {"while another session holds one account's rows",
       "SELECT 1 FROM " VARNEX_PG_SCHEMA ".ujail WHERE uid = " + std::to_string(kAlice) +
           " FOR UPDATE; SELECT 1 FROM " VARNEX_PG_SCHEMA ".ufail WHERE uid = " +
           std::to_string(kAlice) + " FOR UPDATE"},
  };
  for (const Hold &h : holds) {
    SCOPED_TRACE(h.what);
    vtest::PgSide side(conninfo_);
    side.exec("BEGIN");
    side.exec(h.sql);
    // Alice's own requests wait on the held lock throughout.
    const pid_t attacker = attack(c, kAlice, 4);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> busy = signing_in(c, kBob, 100);
    // The lock is held 5 s, whatever the sign-ins took.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
    side.exec("ROLLBACK");
    kill(attacker, SIGKILL);
    waitpid(attacker, nullptr, 0);
    expect_unstalled(busy, quiet, h.what);
  }
}

// ---- The daemon's files and the client's trust in its socket ----

TEST_F(DaemonTest, TheLockFileIsRootsAlone) {
  // A lock file anyone could open, anyone could hold.
  write_file("/run/peltovarnex/lock", "", 0644);
  start();
  struct stat st {};
  ASSERT_EQ(stat(path("/run/peltovarnex/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DaemonTest, TheClientSpeaksOnlyToASocketOfRoots) {
  // An impostor answers every request "ok".
  const std::string answer = "ok version=1 enabled=1\n";
  struct Case {
    const char *what;
    int dir_mode;
    uid_t dir_owner, binder, listener;
  } cases[] = {
      {"a directory of the user's", 0755, kAlice, kAlice, kAlice},
      {"a directory anyone may write", 0777, 0, kAlice, kAlice},
      {"root's socket, a user listening on it", 0755, 0, 0, kAlice},
      {"root's alone", 0755, 0, 0, 0},
  };
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string dir = path("/fake" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), k.dir_owner, k.dir_owner), 0);
    ASSERT_EQ(chmod(dir.c_str(), static_cast<mode_t>(k.dir_mode)), 0);
    const std::string sock = dir + "/socket";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
      if (k.binder != 0 && (setgid(k.binder) != 0 || setuid(k.binder) != 0)) _exit(1);
      if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(1);
      chmod(sock.c_str(), 0666);
      // The peer credentials a client sees are those of who listens.
      if (k.listener != k.binder && (setgid(k.listener) != 0 || setuid(k.listener) != 0)) _exit(1);
      if (listen(fd, 8) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      for (int conn; (conn = accept(fd, nullptr, nullptr)) >= 0; close(conn)) {
        char buf[512];
        while (read(conn, buf, sizeof buf) > 0) {
        }
        (void)!write(conn, answer.data(), answer.size());
      }
      _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const bool roots = k.listener == 0;
    bool on = false;
    EXPECT_EQ(Client(sock, 1000).status(&on), roots ? Status::ok : Status::unreachable);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// ---- The second factors ----

// The code an authenticator app shows at t for the secret in uri.
std::string totp_code(const std::string &uri, int64_t t) {
  const size_t at = uri.find("secret=");
  if (at == std::string::npos) return "";
  const std::string b32 = uri.substr(at + 7, uri.find('&', at) - at - 7);
  char *raw = nullptr;
  size_t len = 0;
  if (oath_base32_decode(b32.c_str(), b32.size(), &raw, &len) != OATH_OK) return "";
  char otp[16] = {};
  oath_totp_generate(raw, len, static_cast<time_t>(t), 30, 0, 6, otp);
  free(raw);
  return otp;
}

TEST_F(DaemonTest, TheSecondFactorIsEnrolledVerifiedAndRemovedThroughTheDaemon) {
  start();
  const Client c = client();
  varnexd::CodeResult res{};
  std::vector<std::string> codes;
  EXPECT_EQ(c.totp_confirm(kAlice, "123456", &res, &codes), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::none) << "nothing pending yet";

  std::string uri;
  ASSERT_EQ(c.totp_begin(kAlice, &uri), Status::ok);
  EXPECT_THAT(uri, ::testing::StartsWith("otpauth://totp/lockhost.example:alice?secret="));
  const int64_t now = time(nullptr);
  ASSERT_EQ(c.totp_confirm(kAlice, totp_code(uri, now), &res, &codes), Status::ok);
  ASSERT_EQ(res, varnexd::CodeResult::ok);
  ASSERT_EQ(codes.size(), 10u);
  varnexd::FactorSummary sum;
  ASSERT_EQ(c.factors(kAlice, &sum), Status::ok);
  EXPECT_TRUE(sum.totp);
  EXPECT_EQ(sum.recovery_left, 10);

  // The confirming code was taken: the next step's is good, a replay not,
  // and the wrong one counts against the account too.
  const std::string next = totp_code(uri, now + 30);
  ASSERT_EQ(c.totp_verify(kAlice, next, "192.0.2.7", "a", &res), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::ok);
  EXPECT_EQ(failures(kAlice), 0u);
  varnexd::LockState account;
  ASSERT_EQ(c.totp_verify(kAlice, next, "192.0.2.7", "a", &res, nullptr, &account), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::wrong);
  EXPECT_EQ(account.failures, 1u);
  EXPECT_EQ(failures(kAlice), 1u);
  bool by_recovery = false;
  ASSERT_EQ(c.totp_verify(kAlice, codes[0], "ip", "a", &res, &by_recovery), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::ok);
  EXPECT_TRUE(by_recovery);

  bool removed = false;
  ASSERT_EQ(c.factor_remove(kAlice, "totp", &removed), Status::ok);
  EXPECT_TRUE(removed);
  ASSERT_EQ(c.totp_verify(kAlice, codes[1], "ip", "a", &res), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::none);

  // Nothing secret reached the log.
  const std::string log = daemon_->log();
  EXPECT_THAT(log, ::testing::Not(HasSubstr(uri.substr(uri.find("secret=") + 7, 16))));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(codes[1])));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(next)));
}

TEST_F(DaemonTest, OnlyPeersGrantedFactorsMayAskForThem) {
  write_file("/etc/peltovarnex/daemon.conf",
             "group=\"peltovarnex\"\ngrant=\"bob factors\"\ngrant=\"alice check fail\"\n");
  start();
  const Client c = client();
  struct Call {
    const char *name;
    std::function<Status()> call;
  };
  const std::vector<Call> calls = {
      {"totp-begin", [&] { return c.totp_begin(kAlice, nullptr); }},
      {"totp-confirm", [&] { return c.totp_confirm(kAlice, "123456", nullptr, nullptr); }},
      {"totp-verify", [&] { return c.totp_verify(kAlice, "123456", "ip", "a", nullptr); }},
      {"factors", [&] { return c.factors(kAlice, nullptr); }},
      {"factor-remove", [&] { return c.factor_remove(kAlice, "totp"); }},
  };
  for (const Call &k : calls) {
    SCOPED_TRACE(k.name);
    auto as = [&](uid_t uid) {
      return static_cast<Status>(
          vtest::as_peer(uid, uid, {}, [&] { return static_cast<int>(k.call()); }));
    };
    // Granted "factors"; the sign-in group (web); root.
    EXPECT_EQ(as(kBob), Status::ok);
    EXPECT_EQ(static_cast<Status>(vtest::as_peer(kWeb, kWeb, {kSignin},
                                                 [&] { return static_cast<int>(k.call()); })),
              Status::ok);
    EXPECT_EQ(k.call(), Status::ok);
    // Not its own account's either: a user who could enrol or verify alone
    // would need no password to replace the factor.
    EXPECT_EQ(as(kAlice), Status::refused);
    EXPECT_EQ(as(kGate + 100), Status::refused);
  }
  // A granted peer goes through enrolment with the code it computed.
  EXPECT_EQ(vtest::as_peer(kBob, kBob, {},
                           [&] {
                             std::string uri;
                             varnexd::CodeResult res{};
                             std::vector<std::string> codes;
                             if (c.totp_begin(kAlice, &uri) != Status::ok) return 1;
                             if (c.totp_confirm(kAlice, totp_code(uri, time(nullptr)), &res,
                                                &codes) != Status::ok ||
                                 res != varnexd::CodeResult::ok || codes.size() != 10)
                               return 2;
                             return 0;
                           }),
            0);
  varnexd::FactorSummary sum;
  ASSERT_EQ(c.factors(kAlice, &sum), Status::ok);
  EXPECT_TRUE(sum.totp);
  EXPECT_THAT(daemon_->log(), HasSubstr("refused totp-verify uid=2001 from uid=2001"));
}

// The factors hold while the lockout's switch is off: every device is new then.
TEST_F(DaemonTest, TheSecondFactorHoldsWhileTheSwitchIsOff) {
  write_file("/etc/peltoinfo.conf", "varnex=\"no\"\n");
  start();
  const Client c = client();
  std::string uri;
  ASSERT_EQ(c.totp_begin(kAlice, &uri), Status::ok);
  varnexd::CodeResult res{};
  std::vector<std::string> codes;
  ASSERT_EQ(c.totp_confirm(kAlice, totp_code(uri, time(nullptr)), &res, &codes), Status::ok);
  ASSERT_EQ(res, varnexd::CodeResult::ok);
  ASSERT_EQ(c.totp_verify(kAlice, "abcde-fghjk", "ip", "a", &res), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::wrong);
  ASSERT_EQ(c.totp_verify(kAlice, codes[2], "ip", "a", &res), Status::ok);
  EXPECT_EQ(res, varnexd::CodeResult::ok);
  EXPECT_EQ(c.account_state(kAlice, nullptr), Status::off) << "the lockout itself is off";
}

// varnexctl lists and removes them through the daemon.
TEST_F(DaemonTest, VarnexctlListsAndRemovesAnAccountsFactors) {
  start();
  const Client c = client();
  std::string uri;
  ASSERT_EQ(c.totp_begin(kAlice, &uri), Status::ok);
  varnexd::CodeResult res{};
  std::vector<std::string> codes;
  ASSERT_EQ(c.totp_confirm(kAlice, totp_code(uri, time(nullptr)), &res, &codes), Status::ok);
  ASSERT_EQ(c.totp_verify(kAlice, codes[0], "ip", "a", &res), Status::ok);
  const std::vector<std::string> env = daemon_->environment();
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VARNEXCTL_PATH);
    return vtest::run_program(args, env);
  };
  vtest::Run r = ctl({"factors", "--user", "alice", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"totp\": true"));
  EXPECT_THAT(r.out, HasSubstr("\"recovery_codes_left\": 9"));
  r = ctl({"factors", "remove", "--user", "alice", "passkey"});
  EXPECT_EQ(r.status, 2) << r.out;
  r = ctl({"factors", "remove", "--user", "alice", "totp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("removed TOTP and its recovery codes for alice"));
  r = ctl({"factors", "--user", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("totp: none"));
  // An ordinary user is refused by the daemon, and told so.
  // (A copy every uid can run, as for a build tree in a 0700 home.)
  const std::string program = vtest::reachable(VARNEXCTL_PATH);
  std::vector<std::string> bob_env = env;
  if (const std::string libs = vtest::reachable_libraries(); !libs.empty()) bob_env.push_back(libs);
  r = vtest::run_program({program, "factors", "--user", "2001"}, bob_env, "",
                         [] { return setgid(kBob) == 0 && setuid(kBob) == 0; });
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refused"));
}

}  // namespace

// ---- The store replaced or broken under the running daemon ----

// Failures of the uids from first on in the file now at path; -1 when it
// cannot be read.
int64_t failures_in_file(const std::string &path, uid_t first) {
  sqlite3 *db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(1) FROM ufail WHERE uid >= ?", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int64(st, 1, first);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

struct StoreFault {
  const char *name;
  void (*apply)(const std::string &file, const std::string &trigger);
  const char *cause;  // what the daemon logs as it reopens (a regex); null: nothing
};

void delete_store(const std::string &file, const std::string &) {
  for (const char *suffix : {"", "-wal", "-shm"}) unlink((file + suffix).c_str());
}

// Another valid database, moved over the file as an administrator's
// restore would, the old log and its index removed with it: the daemon's
// open descriptors keep the old ones.
void replace_store(const std::string &file, const std::string &) {
  for (const char *suffix : {"-wal", "-shm"}) unlink((file + suffix).c_str());
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((file + ".new").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE restored(x); INSERT INTO restored VALUES (1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
}

// Every page but the first overwritten, after the log was copied back, so
// that what the daemon reads next is the damage.
void corrupt_store(const std::string &file, const std::string &) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 2000);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[18] = {};
  f.read(reinterpret_cast<char *>(header), sizeof header);
  const unsigned page = header[16] << 8 | header[17];
  ASSERT_GE(page, 512u);
  f.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(f.tellg());
  ASSERT_GT(size, page);
  f.seekp(page);
  f << std::string(size - page, '\xa5');
  ASSERT_TRUE(f.flush());
}

// The next release of a lock on the log's index in the range the trigger
// names fails, once (the preload removes the trigger as it fires): the
// writer's lock, and a reader's mark.
void fail_writer_unlock(const std::string &, const std::string &trigger) {
  std::ofstream(trigger) << "120 120\n";
}
void fail_reader_unlock(const std::string &, const std::string &trigger) {
  std::ofstream(trigger) << "123 127\n";
}

void PrintTo(const StoreFault &fault, std::ostream *os) { *os << fault.name; }

class StoreFaultTest : public DaemonTest, public ::testing::WithParamInterface<StoreFault> {};

// After the fault every request is answered within a bound, served or
// refused with its cause logged; what was answered ok is in the file the
// path names, and is there still after a restart. Failures of one account
// go to one worker at a time, so each phase spreads over many accounts to
// reach every worker's connection.
TEST_P(StoreFaultTest, EachRequestIsAnsweredAndNothingOkIsLost) {
  const StoreFault &fault = GetParam();
  const std::string file = path(varnex::kDatabaseFile), trigger = path("/unlock-fault");
  constexpr uid_t kFirst = 3000;
  constexpr int kAccounts = 16, kRequests = 24, kBoundMs = 3000;
  daemon_->add_preload(UNLOCK_FAULT_PATH);
  daemon_->add_env("VARNEX_TEST_UNLOCK_FAULT=" + trigger);
  start();
  const Client c = client(kBoundMs + 1000);
  const auto fail_each = [&](const char *agent) {
    return vtest::run_together(kAccounts, [&](int i) {
      return c.account_failed(kAlice + static_cast<uid_t>(i), "192.0.2.1", agent) == Status::ok ? 0
                                                                                                : 1;
    });
  };
  ASSERT_EQ(fail_each("before"), kAccounts);
  ASSERT_EQ(failures_in_file(file, kAlice), kAccounts);

  fault.apply(file, trigger);
  int served = 0, first_served = -1;
  double first_answer_ms = -1;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const auto t0 = std::chrono::steady_clock::now();
    // Fewer than the lock's five per account: a lock's notice would fail
    // for these accounts nobody has, and so the answer.
    const Status s = c.account_failed(kFirst + static_cast<uid_t>(i % 8), "192.0.2.2", "after");
    const double ms = Ms(std::chrono::steady_clock::now() - t0).count();
    if (first_answer_ms < 0) first_answer_ms = ms;
    EXPECT_LT(ms, kBoundMs) << daemon_->log();
    EXPECT_THAT(s, ::testing::AnyOf(Status::ok, Status::failed)) << varnexd::status_text(s);
    if (s == Status::ok && served++ == 0) first_served = i;
  }
  // Then together, as many as there are workers and more.
  const auto t0 = std::chrono::steady_clock::now();
  served += vtest::run_together(kAccounts, [&](int i) {
    return c.account_failed(kFirst + 100 + static_cast<uid_t>(i), "192.0.2.2", "after") ==
                   Status::ok
               ? 0
               : 1;
  });
  EXPECT_LT(Ms(std::chrono::steady_clock::now() - t0).count(), kBoundMs);
  std::printf("[ %s ] first served: request %d (0: none), first answer in %.1f ms, %d ok of %d\n",
              fault.name, first_served + 1, first_answer_ms, served, kRequests + kAccounts);

  EXPECT_FALSE(exists("/unlock-fault")) << "the unlock fault never fired";
  const std::string log = daemon_->log();
  if (fault.cause != nullptr) {
    EXPECT_THAT(log, ::testing::ContainsRegex(std::string("store reopened: ") + fault.cause));
  }
  if (served < kRequests + kAccounts) {
    EXPECT_THAT(log, ::testing::ContainsRegex("store reopened: |write refused: |commit refused: "));
  }
  const int64_t in_file = failures_in_file(file, kFirst);
  // Every ok is there; one answered at the daemon's deadline may be too.
  // Unreadable (the damage left in place) only when nothing was answered ok.
  if (served > 0 || in_file >= 0) {
    EXPECT_GE(in_file, served) << log;
  }

  ASSERT_EQ(daemon_->stop(), 0);
  start();
  EXPECT_EQ(failures_in_file(file, kFirst), in_file);
  EXPECT_EQ(c.account_failed(kFirst, "192.0.2.2", "restarted"),
            in_file < 0 ? Status::failed : Status::ok);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreFaultTest,
    ::testing::Values(StoreFault{"deleted", delete_store,
                                 "the database file was (deleted|replaced)"},
                      StoreFault{"replaced", replace_store, "the database file was replaced"},
                      StoreFault{"corrupted", corrupt_store, "a malformed database file"},
                      StoreFault{"writer_unlock", fail_writer_unlock, nullptr},
                      StoreFault{"reader_unlock", fail_reader_unlock, nullptr}),
    [](const ::testing::TestParamInfo<StoreFault> &fault) {
      return std::string(fault.param.name);
    });
