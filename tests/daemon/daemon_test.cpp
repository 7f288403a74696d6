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
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "daemon_support.h"
#include "nss_files.h"
#include "peltovarnex.h"
#include "protocol.h"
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
  };
  struct Peer {
    const char *who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    uid_t subject;        // the account its requests name
    const char *allowed;  // one letter per request above: y allowed, n refused
  } peers[] = {
      {"root", 0, 0, {}, kBob, "yyyyyyyyyyyy"},
      {"a supplementary member of the sign-in group", kWeb, kWeb, {kSignin}, kBob, "yyyyyyyyyyyy"},
      {"a member by its primary group", kGate, kSignin, {}, kBob, "yyyyyyyyyyyy"},
      {"an ordinary user for itself", kAlice, kAlice, {}, kAlice, "yynynnnnnnnn"},
      {"an ordinary user for another", kAlice, kAlice, {}, kBob, "ynnnnnnnnnnn"},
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

TEST_P(DaemonStartTest, OneDaemonServesAndAStaleSocketDoesNotStopTheNext) {
  start(GetParam());
  struct stat st;
  ASSERT_EQ(stat(daemon_->socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(path("/run/peltovarnex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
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
  EXPECT_EQ(client().status(nullptr), Status::unreachable);
}

INSTANTIATE_TEST_SUITE_P(Starts, DaemonStartTest,
                         ::testing::Values(vtest::Daemon::Start::plain,
                                           vtest::Daemon::Start::activated),
                         [](const auto &test) {
                           return test.param == vtest::Daemon::Start::plain ? "Plain" : "Activated";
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
    // Within 10x, with a floor for a quiet median of a fraction of a ms.
    EXPECT_LT(m, std::max(10 * base, 20.0));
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
  EXPECT_LT(p99(times), 50.0);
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
  r = vtest::run_program({VARNEXCTL_PATH, "factors", "--user", "2001"}, env, "",
                         [] { return setgid(kBob) == 0 && setuid(kBob) == 0; });
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refused"));
}

}  // namespace
