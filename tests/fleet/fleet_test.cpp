// SPDX-License-Identifier: MIT
// A fleet: five hosts, each with a root of its own (its own feature switch,
// settings file and notification log, the same wrap.key), sharing one
// PostgreSQL database. Each host is varnexctl, or the shared library in a
// process of its own, run with that host's root and host name.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peltovarnex.h"
#include "pg_support.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr int kHosts = 5;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct CtlRun {
  int status = -1;
  std::string out;
  json doc() const { return json::parse(out, nullptr, false); }
};

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = vtest::pg_fresh_database();
    if (conninfo_.empty()) GTEST_SKIP() << "no test server";
    char tmpl[] = "/tmp/varnex-fleet-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    put(dir_ + "/nss/passwd",
        "root:x:0:0:root:/root:/bin/sh\nalice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
        "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n");
    put(dir_ + "/nss/group", "root:x:0:\nalice:x:2001:\nbob:x:2002:\n");
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
    key_ = key;
    for (int h = 0; h < kHosts; ++h) make_host(h, conninfo_);
  }
  void make_host(int h, const std::string &conninfo) {
    put(root(h) + "/etc/peltoinfo.conf", "varnex=\"yes\"\n");
    put(root(h) + "/etc/peltovarnex/store.conf",
        "backend=\"postgresql\"\nconninfo=\"" + conninfo + "\"\n", 0600);
    put(root(h) + "/etc/peltovarnex/wrap.key", key_, 0600);
    put(root(h) + "/var/log/.keep", "");
  }
  // The lock notifications a host sent (one line each).
  size_t notifications(int host) {
    std::string log = slurp(root(host) + "/var/log/peltonotify.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The host's notifications of one tag.
  size_t tagged(int host, const std::string &tag) {
    const std::string log = slurp(root(host) + "/var/log/peltonotify.log");
    const std::string mark = "\"tag\":\"" + tag + "\"";
    size_t n = 0;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }

  std::string root(int host) const { return dir_ + "/host" + std::to_string(host); }
  std::string env(int host) const {
    return "VARNEX_ROOT='" + root(host) + "' NSS_WRAPPER_PASSWD='" + dir_ +
           "/nss/passwd' NSS_WRAPPER_GROUP='" + dir_ + "/nss/group' NSS_WRAPPER_HOSTNAME=host" +
           std::to_string(host) + ".example";
  }
  // varnexctl on one host, with input on its standard input and the
  // caller's variables before the host's.
  CtlRun ctl(int host, const std::string &args, const std::string &input = "",
             const std::string &caller_env = "") {
    std::string cmd = "printf '%s' '" + input + "' | " + caller_env + " " + env(host) +
                      " " VARNEXCTL_PATH " " + args + " 2>&1";
    CtlRun r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int ws = pclose(p);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
  }
  json ok(int host, const std::string &args, const std::string &input = "") {
    CtlRun r = ctl(host, args + " --json", input);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.doc();
  }
  size_t locked_accounts(int host) {
    return ok(host, "locked accounts")["accounts"]["entries"].size();
  }

  std::string conninfo_;
  std::string dir_;
  std::string key_;
};

// One failed attempt of uid on the host at root, in a context of its own.
int fail_once_on(const std::string &root, uid_t uid) {
  setenv("VARNEX_ROOT", root.c_str(), 1);
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) return 2;
  int rc = VarnexUntrustedFailed(ctx, uid, "203.0.113.9", -1, "brute", -1);
  VarnexFinalize(ctx);
  return rc == 0 ? 0 : 1;
}

// Ten hosts of four processes fail one account at once, the threshold
// being their number: each failure is counted, exactly one meets the
// threshold, and exactly one host tells the owner.
TEST_F(Fleet, CountingIsExactAtTheThresholdWithTenHostsOfFourProcesses) {
  constexpr int kManyHosts = 10, kPerHost = 4, kAll = kManyHosts * kPerHost;
  for (int h = kHosts; h < kManyHosts; ++h) make_host(h, conninfo_);
  ok(0, "config untrusted-attempts " + std::to_string(kAll));
  vtest::PgSide side(conninfo_);
  size_t told = 0;
  // Two rounds, two accounts: a race shows in one more often than not.
  for (const char *user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(vtest::run_together(kAll,
                                  [&](int i) {
                                    return ctl(i % kManyHosts, std::string("fail --user ") + user +
                                                                   " --ip 203.0.113.9 --agent x")
                                        .status;
                                  }),
              kAll);
    const std::string uid = user == std::string("alice") ? "2001" : "2002";
    EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = " + uid), kAll);
    EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.ujail WHERE uid = " + uid), 1);
    size_t now_told = 0;
    for (int h = 0; h < kManyHosts; ++h) now_told += notifications(h);
    EXPECT_EQ(now_told - told, 1u);
    told = now_told;
  }
}

// A session that stopped while it held an account's attempt (its advisory
// lock and rows) holds up that account only. (The waiting attempt runs in a
// process of the test's own, uid 3001 having no user to notify.)
TEST_F(Fleet, AStuckSessionHoldsUpOnlyItsOwnAccount) {
  ok(0, "store check");  // the schema
  vtest::PgSide stuck(conninfo_);
  stuck.exec(
      "BEGIN; SELECT pg_advisory_xact_lock(1885695087, 3001);"
      "INSERT INTO peltovarnex.ujail VALUES (3001, 0, '', '')");
  // Bob's sign-ins go on: a wait for alice's lock would end in a failure
  // after the call's 30 seconds.
  ok(1, "fail --user bob --ip 192.0.2.1 --agent x");
  EXPECT_EQ(ok(2, "status --user bob")["lock"]["failures"], 1);
  ok(3, "token issue --user bob --ip 192.0.2.1 --agent x");
  // Alice's attempt waits for the stuck one, and goes on once it ends.
  pid_t pid = fork();
  if (pid == 0) _exit(fail_once_on(root(4), 3001));
  vtest::PgSide watch(conninfo_);
  long long waiting = 0;
  for (int i = 0; i < 500 && waiting == 0; ++i) {
    waiting = watch.scalar(
        "SELECT count(1) FROM pg_stat_activity WHERE application_name = "
        "'peltovarnex' AND wait_event_type = 'Lock' AND datname = current_database()");
    if (waiting == 0) usleep(10000);
  }
  EXPECT_EQ(waiting, 1);
  stuck.exec("ROLLBACK");
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_EQ(watch.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = 3001"), 1);
}

TEST_F(Fleet, StatusNamesTheServerAndTheCheckPasses) {
  CtlRun status = ctl(0, "status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_THAT(status.out, HasSubstr("postgresql host=" + vtest::pg_host()));
  EXPECT_EQ(ok(1, "status")["store"],
            "postgresql host=" + vtest::pg_host() + " dbname=" +
                conninfo_.substr(conninfo_.find("dbname=") + 7,
                                 conninfo_.find(" user") - conninfo_.find("dbname=") - 7) +
                " user=postgres");
  CtlRun check = ctl(2, "store check");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_THAT(check.out, HasSubstr("ok"));
  // A host whose server cannot be reached says so and fails.
  put(root(3) + "/etc/peltovarnex/store.conf",
      "backend=\"postgresql\"\nconninfo=\"host=" + dir_ + " dbname=x user=postgres\"\n", 0600);
  check = ctl(3, "store check -v");
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, HasSubstr("cannot connect to postgresql host=" + dir_));
  // Any command names the server it could not open, never the SQLite file.
  CtlRun status3 = ctl(3, "tokens");
  EXPECT_EQ(status3.status, 1);
  EXPECT_THAT(status3.out, HasSubstr("cannot open the library (store postgresql host=" + dir_ +
                                     " dbname=x user=postgres)"));
}

TEST_F(Fleet, FailuresSpreadOverTheHostsLockTheAccountOnce) {
  // The default threshold is five failures: one on each host.
  for (int h = 0; h < kHosts - 1; ++h) {
    ok(h, "fail --user alice --ip 203.0.113.9 --agent brute");
    EXPECT_EQ(locked_accounts((h + 1) % kHosts), 0u) << "after host " << h;
  }
  ok(kHosts - 1, "fail --user alice --ip 203.0.113.9 --agent brute");
  for (int h = 0; h < kHosts; ++h) EXPECT_EQ(locked_accounts(h), 1u) << "host " << h;
  // The host that set the lock told the owner, naming itself; no other did.
  std::string log = slurp(root(kHosts - 1) + "/var/log/peltonotify.log");
  EXPECT_THAT(log, HasSubstr("host4.example"));
  for (int h = 0; h < kHosts - 1; ++h)
    EXPECT_EQ(slurp(root(h) + "/var/log/peltonotify.log"), "") << "host " << h;

  // An unlock on one host is seen by all.
  ok(2, "unlock --user alice");
  for (int h = 0; h < kHosts; ++h) EXPECT_EQ(locked_accounts(h), 0u) << "host " << h;
}

// A caller who sets libpq's variables, a home of their own and a service
// there does not move the store: store.conf alone says where it is.
TEST_F(Fleet, TheCallersEnvironmentDoesNotSteerTheStore) {
  const std::string home = dir_ + "/mallory";
  const std::string steer =
      "hostaddr=127.0.0.1\nport=1\nreplication=database\n"
      "options=-c default_transaction_read_only=on\n";
  put(home + "/.pg_service.conf", "[evil]\n" + steer);
  put(home + "/evil_service.conf", "[evil]\n" + steer);
  put(home + "/.postgresql/root.crt", "not a certificate\n");
  const std::string hostile =
      "HOME='" + home + "' PGSERVICE=evil PGSERVICEFILE='" + home +
      "/evil_service.conf' PGSYSCONFDIR='" + home +
      "' PGHOSTADDR=127.0.0.1 PGPORT=1 PGHOST=/nonexistent PGDATABASE=evil PGUSER=mallory "
      "PGOPTIONS='-c default_transaction_read_only=on' PGSSLROOTCERT='" +
      home +
      "/.postgresql/root.crt' PGSSLMODE=verify-full PGTARGETSESSIONATTRS=read-only "
      "PGREQUIREPEER=mallory PGGSSENCMODE=require PGPASSFILE='" +
      home + "/pgpass'";
  for (int i = 0; i < 5; ++i) {
    CtlRun r = ctl(0, "fail --user alice --ip 203.0.113.9 --agent brute --json", "", hostile);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The failures went to store.conf's server, where the other hosts count.
  EXPECT_EQ(locked_accounts(1), 1u);
  vtest::PgSide side(conninfo_);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = 2001"), 5);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM pg_stat_activity WHERE usename = 'mallory'"), 0);
}

// A password written into conninfo as a bare word makes the string
// unreadable; libpq's reason would quote it, the log never does.
TEST_F(Fleet, AnUnreadableConninfoIsLoggedWithoutItsText) {
  put(root(0) + "/etc/peltovarnex/store.conf",
      "backend=\"postgresql\"\nconninfo=\"" + conninfo_ + " hunter2secret\"\n", 0600);
  const std::string syslog = dir_ + "/syslog";
  const std::string capture =
      "LD_PRELOAD=\"${LD_PRELOAD:-} " SYSLOG_CAPTURE_PATH "\" VARNEX_TEST_SYSLOG='" + syslog + "'";
  CtlRun quiet = ctl(0, "store check", "", capture);
  CtlRun verbose = ctl(0, "store check -v", "", capture);
  EXPECT_EQ(quiet.status, 1) << quiet.out;
  EXPECT_EQ(verbose.status, 1) << verbose.out;
  EXPECT_THAT(slurp(syslog), HasSubstr("conninfo is not a libpq connection string"));
  EXPECT_THAT(verbose.out, HasSubstr("conninfo is not a libpq connection string"));
  for (const std::string &text : {slurp(syslog), quiet.out, verbose.out})
    EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2"))) << text;
}

TEST_F(Fleet, ATokenIssuedOnOneHostIsTrustedOnAnother) {
  json issued = ok(0, "token issue --user bob --ip 192.0.2.7 --agent laptop");
  std::string token = issued["text"];
  json info = ok(3, "token info - --user bob", token + "\n");
  EXPECT_EQ(info["token"]["id"], issued["token"]["id"]);
  EXPECT_EQ(info["token"]["owner"]["name"], "bob");
  EXPECT_EQ(info["valid"], true);
  EXPECT_EQ(info["trusted"], true) << info.dump();
  // Settings are the fleet's too.
  ok(1, "config trusted-attempts 3");
  EXPECT_EQ(ok(4, "config trusted-attempts")["value"], 3);
  for (int h = 0; h < 3; ++h)
    ok(h, "fail --user bob --token - --ip 192.0.2.7 --agent laptop", token + "\n");
  EXPECT_EQ(ok(4, "locked tokens")["tokens"]["entries"].size(), 1u);
}

// The database's name in a connection string of the tests.
std::string dbname_of(const std::string &conninfo) {
  size_t at = conninfo.find("dbname=") + 7;
  return conninfo.substr(at, conninfo.find(' ', at) - at);
}

// The sign-in path through one login in the sign-in role, in this process,
// as the daemon walks it: a failure with its source, the account's, the
// source's and the streak's state, the lock check, a history record, a
// success; a token issued, checked, trusted, failed and its lock checked
// and cleared. The calls' results, in that order, as one string.
std::string sign_in_path(const std::string &root, uid_t uid) {
  setenv("VARNEX_ROOT", root.c_str(), 1);
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) return "no context";
  std::string out;
  auto add = [&](int rc) { out += std::to_string(rc) + " "; };
  const char ip[] = "203.0.113.9";
  VarnexAttempt attempt{uid, nullptr, 0, ip, -1, "x", -1};
  VarnexFailure failure{};
  add(VarnexRecordAttempts(ctx, &attempt, 1, &failure));
  add(failure.result);
  add(VarnexIsUntrustedLocked(ctx, uid));
  VarnexLockState st{};
  add(VarnexGetAccountLockState(ctx, uid, &st));
  add(static_cast<int>(st.failures));
  add(VarnexGetSourceLockState(ctx, ip, -1, &st));
  add(static_cast<int>(st.failures));
  VarnexAccountStreak streak{};
  add(VarnexGetAccountStreak(ctx, uid, &st, &streak));
  add(static_cast<int>(streak.consecutive));
  VarnexHistoryEntry entry{};
  entry.uid = uid;
  entry.user = "alice";
  entry.rhost = ip;
  entry.service = "sshd";
  entry.outcome = VARNEX_OUTCOME_FAILED;
  add(VarnexRecordHistory(ctx, &entry));
  add(VarnexResetAccountFailures(ctx, uid));
  VarnexGetAccountLockState(ctx, uid, &st);
  add(static_cast<int>(st.failures));
  const size_t n = VarnexTokenSize();
  std::vector<char> buf(n);
  char *token = buf.data();
  add(VarnexCreateToken(ctx, uid, ip, -1, "x", -1, token, n));
  add(VarnexIsValidToken(ctx, token, n));
  add(VarnexTrust(ctx, uid, token, n, ip, -1, "x", -1));
  add(VarnexIsTrusted(ctx, uid, token, n));
  add(VarnexTrustedFailed(ctx, token, n, ip, -1, "x", -1));
  add(VarnexIsTrustedLocked(ctx, token, n));
  add(VarnexGetTokenLockState(ctx, token, n, &st));
  add(static_cast<int>(st.failures));
  add(VarnexResetTokenFailures(ctx, token, n));
  VarnexGetTokenLockState(ctx, token, n, &st);
  add(static_cast<int>(st.failures));
  VarnexFinalize(ctx);
  return out;
}

// The roles a fleet is given. The owner makes and migrates the schema; a
// host's login in the sign-in role reaches no table, yet every sign-in call
// works through the schema's functions; the administrator's login unlocks
// and changes settings, and neither role writes the settings or the
// version by hand, nor may any other login call a function.
TEST_F(Fleet, TheSignInRoleReachesNoTableAndTheSignInPathWorksThroughIt) {
  const std::string db = dbname_of(conninfo_), owner = db + "_owner", host = db + "_host",
                    admin = db + "_admin", stranger = db + "_stranger";
  vtest::PgSide super(conninfo_);
  super.exec("CREATE ROLE " + owner + " LOGIN CREATEROLE; CREATE ROLE " + host +
             " LOGIN; CREATE ROLE " + admin + " LOGIN; CREATE ROLE " + stranger +
             " LOGIN; GRANT CREATE ON DATABASE " + db + " TO " + owner);
  auto as = [&](const std::string &role) {
    return "host=" + vtest::pg_host() + " dbname=" + db + " user=" + role;
  };
  make_host(0, as(owner));
  ok(0, "store check");  // the owner creates the schema and the grants
  super.exec("GRANT peltovarnex_signin TO " + host + "; GRANT peltovarnex_admin TO " + admin);
  make_host(1, as(admin));
  for (int h = 2; h < kHosts; ++h) make_host(h, as(host));
  // The administrator sees where the fleet stands: the schema this library
  // made, between the batch's layout (step 10) and the next.
  json checked = ok(1, "store check");
  EXPECT_EQ(checked["schema"]["works_with"]["oldest"], 10);
  EXPECT_EQ(checked["schema"]["works_with"]["newest"], checked["schema"]["version"].get<int>() + 1);
  // The signing key is made once, by the administrator.
  ok(1, "token issue --user bob --ip 192.0.2.7 --agent laptop");

  setenv("NSS_WRAPPER_PASSWD", (dir_ + "/nss/passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir_ + "/nss/group").c_str(), 1);
  EXPECT_EQ(sign_in_path(root(2), 2001), "0 0 0 0 1 0 1 0 1 0 0 0 0 1 0 1 0 0 0 1 0 0 ");
  EXPECT_EQ(super.scalar("SELECT count(1) FROM peltovarnex.history WHERE uid = 2001"), 1);
  EXPECT_EQ(super.scalar("SELECT count(1) FROM peltovarnex.sfail"), 1);
  // A lock and its notice, which a sign-in host takes from the outbox and
  // sends.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail_once_on(root(2 + i % 3), 2001), 0);
  EXPECT_EQ(locked_accounts(1), 1u);
  EXPECT_EQ(super.scalar("SELECT count(1) FROM peltovarnex.notice"), 0);
  // With the sign-in path's new device (issued, then trusted again: one
  // notice), through the devices' outbox the sign-in role may also use.
  EXPECT_EQ(notifications(2) + notifications(3) + notifications(4), 2u);
  EXPECT_EQ(tagged(2, "VarnexNewDevice"), 1u);
  EXPECT_EQ(tagged(2, "VarnexUntrustLock") + tagged(3, "VarnexUntrustLock") +
                tagged(4, "VarnexUntrustLock"),
            1u);
  EXPECT_EQ(super.scalar("SELECT count(1) FROM peltovarnex.dnotice"), 0);
  EXPECT_EQ(ok(4, "config untrusted-attempts")["value"], 5);

  // What needs the administrator says so, and changes nothing.
  for (const char *args : {"unlock --user alice", "config untrusted-attempts 999"}) {
    CtlRun r = ctl(2, args);
    EXPECT_EQ(r.status, 1) << args << ": " << r.out;
    EXPECT_THAT(r.out, HasSubstr("needs a login in role peltovarnex_admin")) << args;
  }
  EXPECT_EQ(locked_accounts(1), 1u);
  EXPECT_EQ(ok(1, "config untrusted-attempts")["value"], 5);
  ok(1, "unlock --user alice");
  ok(1, "config untrusted-attempts 7");
  EXPECT_EQ(ok(2, "config untrusted-attempts")["value"], 7);
  EXPECT_EQ(locked_accounts(1), 0u);

  struct Refused {
    const std::string *who;
    const char *sql;
  };
  const Refused refused[] = {
      {&host, "SELECT nonce, uid, ip, agent FROM peltovarnex.token"},
      {&host, "SELECT key, nonce FROM peltovarnex.sig"},
      {&host, "SELECT * FROM peltovarnex.trust"},
      {&host, "SELECT * FROM peltovarnex.ufail"},
      {&host, "SELECT * FROM peltovarnex.history"},
      {&host, "SELECT * FROM peltovarnex.notice"},
      {&host, "SELECT * FROM peltovarnex.sjail"},
      {&host, "INSERT INTO peltovarnex.sjail VALUES ('10.0.0.0/8', 0, '', '')"},
      {&host, "DELETE FROM peltovarnex.ustreak"},
      {&host, "DELETE FROM peltovarnex.history"},
      {&host, "UPDATE peltovarnex.config SET value = 1000000000"},
      {&host, "INSERT INTO peltovarnex.config VALUES (1, 1000000000)"},
      {&host, "UPDATE peltovarnex.version SET version = 99"},
      {&host, "INSERT INTO peltovarnex.ujail SELECT g, 0, '', '' FROM generate_series(1, 9) g"},
      {&host, "INSERT INTO peltovarnex.trust VALUES (2001, '\\x00', 0, '', '')"},
      {&host, "DELETE FROM peltovarnex.trust"},
      {&host, "DELETE FROM peltovarnex.ujail"},
      {&host, "SELECT peltovarnex.config_put(1, 1000000000)"},
      {&host, "DROP SCHEMA peltovarnex CASCADE"},
      {&host, "CREATE TABLE peltovarnex.extra(i int)"},
      {&host, "DROP FUNCTION peltovarnex.account_failed(bigint, bytea, bytea)"},
      {&host, "TRUNCATE peltovarnex.version"},
      {&admin, "UPDATE peltovarnex.config SET value = 1000000000"},
      {&admin, "INSERT INTO peltovarnex.config VALUES (1, 1000000000)"},
      {&admin, "UPDATE peltovarnex.version SET version = 99"},
      {&stranger, "SELECT * FROM peltovarnex.account_failed(2001, '', '')"},
      {&stranger, "SELECT peltovarnex.schema_version()"},
  };
  for (const Refused &r : refused) {
    vtest::PgSide side(as(*r.who));
    std::string error;
    EXPECT_FALSE(side.try_exec(r.sql, &error)) << *r.who << ": " << r.sql;
    EXPECT_THAT(error, ::testing::AnyOf(HasSubstr("must be owner"), HasSubstr("permission denied")))
        << *r.who << ": " << r.sql;
  }
  EXPECT_EQ(super.scalar("SELECT value FROM peltovarnex.config WHERE key = 1"), 7);
  EXPECT_EQ(super.scalar("SELECT count(1) FROM peltovarnex.ujail"), 0);
}

// Two hosts record batches naming the same two accounts in opposite
// orders, round after round, each batch meeting the other: the server takes
// every subject's lock in one order, so neither waits for the other in a
// circle (which the server would break by failing one after a second).
// Every attempt is recorded, and no call takes that second.
TEST_F(Fleet, BatchesNamingTheSameAccountsInOppositeOrdersNeverDeadlock) {
  ok(0, "config untrusted-attempts 999");
  ok(0, "config source-attempts 999");
  setenv("NSS_WRAPPER_PASSWD", (dir_ + "/nss/passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir_ + "/nss/group").c_str(), 1);
  constexpr int kRounds = 20, kBatch = 10;
  VarnexContext *ctx[2] = {};
  for (int h = 0; h < 2; ++h) {
    setenv("VARNEX_ROOT", root(1 + h).c_str(), 1);
    ASSERT_EQ(VarnexInitialize(&ctx[h]), 0);
  }
  std::atomic<int> ready{0};
  std::vector<double> slowest(2, 0);
  std::vector<int> recorded(2, 0);
  auto host = [&](int h) {
    // [a, b, a, b, ...] on one host, [b, a, b, a, ...] on the other, each
    // attempt from a source of its own (a source both named would order
    // the batches by itself).
    std::vector<std::string> ips;
    std::vector<VarnexAttempt> batch;
    for (int i = 0; i < kBatch; ++i)
      ips.push_back("198.51.100." + std::to_string(h * kBatch + i + 1));
    for (int i = 0; i < kBatch; ++i)
      batch.push_back(
          {static_cast<uid_t>(2001 + (i + h) % 2), nullptr, 0, ips[i].c_str(), -1, "batch", -1});
    std::vector<VarnexFailure> out(kBatch);
    for (int round = 0; round < kRounds; ++round) {
      // Both batches start together.
      ++ready;
      while (ready.load() < 2 * (round + 1)) std::this_thread::yield();
      const auto start = std::chrono::steady_clock::now();
      const int rc = VarnexRecordAttempts(ctx[h], batch.data(), batch.size(), out.data());
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      slowest[h] = std::max(slowest[h], took.count());
      for (const VarnexFailure &f : out) recorded[h] += rc == 0 && f.result == 0;
    }
  };
  std::thread one(host, 0), other(host, 1);
  one.join();
  other.join();
  for (VarnexContext *c : ctx) VarnexFinalize(c);
  vtest::PgSide side(conninfo_);
  for (int h = 0; h < 2; ++h) {
    EXPECT_EQ(recorded[h], kRounds * kBatch) << "host " << h;
    EXPECT_LT(slowest[h], 1.0) << "host " << h;
  }
  EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.ufail"), 2 * kRounds * kBatch);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.sfail"), 2 * kRounds * kBatch);
}

// A host whose library is newer than the schema (the last step, the lock
// states in one statement, not yet made by the owner) works on it: it
// reads the states statement by statement, as the previous library does.
// The host signs in with a login of the sign-in role, which cannot migrate,
// so the layout stays the older one and a call of the missing function
// would fail the read.
TEST_F(Fleet, ALibraryOneStepNewerWorksOnTheOlderLayout) {
  ok(0, "store check");
  const std::string db = dbname_of(conninfo_), login = db + "_signin";
  vtest::PgSide side(conninfo_);
  side.exec("CREATE ROLE " + login +
            " LOGIN IN ROLE peltovarnex_signin; DROP FUNCTION peltovarnex.lock_states; UPDATE "
            "peltovarnex.version SET version = version - 1");
  const long long layout = side.scalar("SELECT max(version) FROM peltovarnex.version");
  make_host(1, "host=" + vtest::pg_host() + " dbname=" + db + " user=" + login);
  setenv("NSS_WRAPPER_PASSWD", (dir_ + "/nss/passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir_ + "/nss/group").c_str(), 1);
  setenv("VARNEX_ROOT", root(1).c_str(), 1);
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  const VarnexAttempt batch[] = {{2001, nullptr, 0, "198.51.100.1", -1, "x", -1},
                                 {2002, nullptr, 0, "198.51.100.1", -1, "x", -1}};
  VarnexFailure out[2] = {};
  EXPECT_EQ(VarnexRecordAttempts(ctx, batch, 2, out), 0);
  EXPECT_EQ(out[0].result, 0);
  EXPECT_EQ(out[1].result, 0);
  VarnexLockState account{}, source{};
  EXPECT_EQ(VarnexGetSignInLockState(ctx, 2002, "198.51.100.1", -1, &account, &source), 0);
  EXPECT_EQ(account.failures, 1u);
  EXPECT_EQ(source.failures, 2u);
  VarnexFinalize(ctx);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.ufail"), 2);
  // Still the older layout: what passed above ran without lock_states.
  EXPECT_EQ(side.scalar("SELECT max(version) FROM peltovarnex.version"), layout);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n "
                        "ON n.oid = p.pronamespace WHERE n.nspname = 'peltovarnex' AND p.proname = "
                        "'lock_states'"),
            0);
}

// An honest sign-in as the daemon makes it, its preauth (the account's
// and the source's state) and its success (the failures forgotten), is two
// statements on the server once a context has prepared them: counted in the
// server's log of a login that logs every statement.
TEST_F(Fleet, AnHonestSignInIsTwoStatements) {
  ok(0, "store check");
  const std::string db = dbname_of(conninfo_), login = db + "_counted";
  vtest::PgSide super(conninfo_);
  super.exec("CREATE ROLE " + login + " LOGIN IN ROLE peltovarnex_signin; ALTER ROLE " + login +
             " SET log_statement = 'all'");
  const std::string as_login = "host=" + vtest::pg_host() + " dbname=" + db + " user=" + login;
  make_host(1, as_login);
  setenv("NSS_WRAPPER_PASSWD", (dir_ + "/nss/passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir_ + "/nss/group").c_str(), 1);
  setenv("VARNEX_ROOT", root(1).c_str(), 1);
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  auto sign_in = [&] {
    VarnexLockState account{}, source{};
    const int state = VarnexGetSignInLockState(ctx, 2001, "198.51.100.7", -1, &account, &source);
    return state == 0 && VarnexResetAccountFailures(ctx, 2001) == 0;
  };
  ASSERT_TRUE(sign_in());
  const std::string log_file = vtest::pg_host() + "/log";
  vtest::PgSide marker(as_login);
  marker.exec("SELECT 'varnex-count-begin'");
  EXPECT_TRUE(sign_in());
  marker.exec("SELECT 'varnex-count-end'");
  std::string log;
  for (int i = 0; i < 100 && log.find("varnex-count-end") == std::string::npos; ++i) {
    usleep(100000);
    log = slurp(log_file);
  }
  // From the line after the first marker's to the line before the second's.
  const size_t begin = log.find('\n', log.rfind("varnex-count-begin")),
               end = log.rfind('\n', log.rfind("varnex-count-end"));
  ASSERT_NE(log.rfind("varnex-count-end"), std::string::npos) << "the server logged no marker";
  ASSERT_LE(begin, end);
  std::istringstream between(log.substr(begin, end - begin));
  std::vector<std::string> statements;
  for (std::string line; std::getline(between, line);)
    if (line.find("LOG:  execute") != std::string::npos ||
        line.find("LOG:  statement:") != std::string::npos)
      statements.push_back(line);
  EXPECT_EQ(statements.size(), 2u) << ::testing::PrintToString(statements);
  VarnexFinalize(ctx);
}

// A sign-in host's library on the layout before the devices' outbox (its
// owner has not migrated it yet) issues, trusts and locks tokens as before,
// and tells no one of them.
TEST_F(Fleet, OnTheLayoutBeforeTheDevicesOutboxDevicesWorkUntold) {
  const std::string db = dbname_of(conninfo_), owner = db + "_owner", host = db + "_host";
  vtest::PgSide super(conninfo_);
  super.exec("CREATE ROLE " + owner + " LOGIN CREATEROLE; CREATE ROLE " + host +
             " LOGIN; GRANT CREATE ON DATABASE " + db + " TO " + owner);
  auto as = [&](const std::string &role) {
    return "host=" + vtest::pg_host() + " dbname=" + db + " user=" + role;
  };
  make_host(0, as(owner));
  ok(0, "store check");
  ok(0, "token issue --user bob --ip 192.0.2.7 --agent laptop");  // the signing key
  super.exec("GRANT peltovarnex_signin TO " + host +
             "; DROP TABLE peltovarnex.dnotice; DROP FUNCTION peltovarnex.token_failed_told, "
             "peltovarnex.device_notice_add, peltovarnex.device_notice_any, "
             "peltovarnex.device_notice_take, peltovarnex.lock_states; UPDATE peltovarnex.version "
             "SET version = version - 2");
  const long long layout = super.scalar("SELECT max(version) FROM peltovarnex.version");
  make_host(2, as(host));
  setenv("NSS_WRAPPER_PASSWD", (dir_ + "/nss/passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir_ + "/nss/group").c_str(), 1);
  setenv("VARNEX_ROOT", root(2).c_str(), 1);
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  std::vector<char> token(VarnexTokenSize());
  ASSERT_EQ(VarnexCreateToken(ctx, 2001, "192.0.2.8", -1, "phone", -1, token.data(), token.size()),
            0);
  EXPECT_EQ(VarnexTrust(ctx, 2002, token.data(), token.size(), "192.0.2.8", -1, "phone", -1), 0);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(VarnexTrustedFailed(ctx, token.data(), token.size(), "198.51.100.2", -1, "x", -1), 0);
  EXPECT_EQ(VarnexIsTrustedLocked(ctx, token.data(), token.size()), 1);
  VarnexFinalize(ctx);
  EXPECT_EQ(notifications(2), 0u);
  EXPECT_EQ(super.scalar("SELECT max(version) FROM peltovarnex.version"), layout);
}

// Every host goes through pgbouncer with two server connections: in
// session mode and in transaction mode, where each transaction may meet
// another server connection, the store is one and whole.
class FleetPooler : public Fleet, public ::testing::WithParamInterface<const char *> {};

TEST_P(FleetPooler, OneStoreWhicheverServerConnectionATransactionMeets) {
  vtest::PgBouncer bouncer(GetParam());
  const std::string pooled =
      "host=" + bouncer.host() + " dbname=" + dbname_of(conninfo_) + " user=postgres";
  for (int h = 0; h < kHosts; ++h) make_host(h, pooled);
  constexpr int kProcesses = 8;
  EXPECT_EQ(vtest::run_together(
                kProcesses,
                [&](int i) {
                  int a = ctl(i % kHosts, "fail --user alice --ip 203.0.113.9 --agent x").status;
                  int b = ctl((i + 1) % kHosts, "locked accounts").status;
                  return a | b;
                }),
            kProcesses);
  std::string token = ok(0, "token issue --user bob --ip 192.0.2.7 --agent laptop")["text"];
  EXPECT_EQ(ok(3, "token info - --user bob", token + "\n")["trusted"], true);
  ok(1, "config trusted-attempts 3");
  EXPECT_EQ(ok(4, "config trusted-attempts")["value"], 3);
  EXPECT_EQ(locked_accounts(2), 1u);
  vtest::PgSide side(conninfo_);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = 2001"), kProcesses);
  EXPECT_EQ(side.scalar("SELECT count(1) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                        "c.relnamespace WHERE n.nspname NOT IN ('peltovarnex', 'pg_catalog', "
                        "'information_schema', 'pg_toast')"),
            0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FleetPooler, ::testing::Values("session", "transaction"),
                         [](const auto &test) { return std::string(test.param); });

// A host's sign-ins in a process of its own: n failures of its own account,
// each call's result written to out as one character, '0' or 'F'.
// n failed attempts of one host, each answer ('0' done, 'F' failed) written
// to out. After the first quarter and after the first half it waits for a
// byte on go: the test stops the server at the first wait and brings it back
// at the second, so the second quarter meets the outage and the second half
// the server again, however fast the machine.
void failing_host(const std::string &root, uid_t uid, int n, int out, int go) {
  setenv("VARNEX_ROOT", root.c_str(), 1);
  VarnexContext *ctx = nullptr;
  for (int i = 0; i < n; ++i) {
    char byte = 0;
    if ((i == n / 4 || i == n / 2) && read(go, &byte, 1) != 1) _exit(4);
    if (ctx == nullptr && VarnexInitialize(&ctx) != 0) ctx = nullptr;
    int rc = ctx != nullptr ? VarnexUntrustedFailed(ctx, uid, "192.0.2.1", -1, "load", -1) : -1;
    char c = rc == 0 ? '0' : 'F';
    if (write(out, &c, 1) != 1) _exit(3);
    // A service that meets an outage retries more slowly.
    usleep(rc == 0 ? 2000 : 20000);
  }
  if (ctx != nullptr) VarnexFinalize(ctx);
  _exit(0);
}

// kHosts hosts under dir on one store, each a process of failing_host for uid
// base + h, that the test lets past their two waits.
class FailingHosts {
 public:
  void start(const std::string &dir, const std::string &conninfo, uid_t base, int calls) {
    base_ = base;
    calls_ = calls;
    for (int h = 0; h < kHosts; ++h) {
      std::string root = dir + "/host" + std::to_string(h);
      put(root + "/etc/peltoinfo.conf", "varnex=\"yes\"\n");
      put(root + "/etc/peltovarnex/store.conf",
          "backend=\"postgresql\"\nconninfo=\"" + conninfo + "\"\n", 0600);
      put(root + "/var/log/.keep", "");
    }
    {
      // No lock gets in the way of counting: the threshold is the largest.
      setenv("VARNEX_ROOT", (dir + "/host0").c_str(), 1);
      VarnexContext *ctx = nullptr;
      ASSERT_EQ(VarnexInitialize(&ctx), 0);
      ASSERT_EQ(VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 999), 0);
      VarnexFinalize(ctx);
      unsetenv("VARNEX_ROOT");
    }
    for (int h = 0; h < kHosts; ++h) {
      int fds[2], go[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(pipe(go), 0);
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        close(go[1]);
        failing_host(dir + "/host" + std::to_string(h), base + static_cast<uid_t>(h), calls, fds[1],
                     go[0]);
      }
      close(fds[1]);
      close(go[0]);
      pids_.push_back(pid);
      pipes_.push_back(fds[0]);
      gos_.push_back(go[1]);
    }
  }
  // Each host's answers until it has given want of them (or stops).
  void read_some(size_t want) {
    for (int h = 0; h < kHosts; ++h) {
      char buf[512];
      while (results_[h].size() < want) {
        ssize_t n = read(pipes_[h], buf, std::min(sizeof buf, want - results_[h].size()));
        if (n <= 0) break;
        results_[h].append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Each host past its wait.
  void release() {
    for (int go : gos_) EXPECT_EQ(write(go, "g", 1), 1);
  }
  // The rest of the answers, and every host's clean exit.
  void finish() {
    for (int go : gos_) close(go);
    read_some(static_cast<size_t>(calls_));
    for (int h = 0; h < kHosts; ++h) {
      int ws = 0;
      ASSERT_EQ(waitpid(pids_[h], &ws, 0), pids_[h]);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
      close(pipes_[h]);
    }
  }
  // Every call answered, the last ones (on a server again) worked, and each
  // acknowledged failure is recorded on side's server (a lost answer may
  // count one twice). The calls that failed, in all.
  int check(vtest::PgSide &side) const {
    int failed = 0;
    for (int h = 0; h < kHosts; ++h) {
      const std::string &r = results_[h];
      EXPECT_EQ(r.size(), static_cast<size_t>(calls_)) << "host " << h;
      if (r.size() != static_cast<size_t>(calls_)) continue;
      long long acknowledged = std::count(r.begin(), r.end(), '0');
      failed += static_cast<int>(calls_ - acknowledged);
      EXPECT_EQ(r.substr(r.size() - 20), std::string(20, '0')) << "host " << h << ": " << r;
      EXPECT_GE(side.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = " +
                            std::to_string(base_ + static_cast<uid_t>(h))),
                acknowledged)
          << "host " << h;
    }
    return failed;
  }

 private:
  uid_t base_ = 0;
  int calls_ = 0;
  std::vector<pid_t> pids_;
  std::vector<int> pipes_, gos_;
  std::array<std::string, kHosts> results_;
};

TEST(FleetRestart, CallsFailWhileTheServerIsDownAndNothingAcknowledgedIsLost) {
  if (vtest::pg_host().empty()) GTEST_SKIP() << "no test server";
  vtest::PgServer server;
  char tmpl[] = "/tmp/varnex-fleet-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  constexpr int kCalls = 400;
  FailingHosts hosts;
  ASSERT_NO_FATAL_FAILURE(hosts.start(dir, server.conninfo(), 3000, kCalls));
  // The server goes down in the middle of the load and comes back.
  hosts.read_some(kCalls / 4);  // each host then waits
  ASSERT_TRUE(server.halt());
  hosts.release();
  hosts.read_some(kCalls / 2);  // and waits again
  ASSERT_TRUE(server.resume());
  hosts.release();
  ASSERT_NO_FATAL_FAILURE(hosts.finish());

  vtest::PgSide side(server.conninfo());
  EXPECT_GT(hosts.check(side), 0) << "the server's absence went unnoticed";
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A primary and its synchronous standby: the primary crashes, the standby is
// promoted, and the hosts, whose conninfo names both with
// target_session_attrs=primary, carry on without a restart; every failure
// they were told was recorded is on the new primary.
TEST(FleetFailover, HostsMoveToThePromotedStandbyAndLoseNothingAcknowledged) {
  if (vtest::pg_host().empty()) GTEST_SKIP() << "no test server";
  vtest::PgServer primary;
  vtest::PgServer standby(vtest::PgServer::StandbyOf{primary});
  char tmpl[] = "/tmp/varnex-fleet-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string conninfo = "host=" + primary.host() + "," + standby.host() +
                               " target_session_attrs=primary dbname=postgres user=postgres";
  constexpr int kCalls = 200;
  FailingHosts hosts;
  ASSERT_NO_FATAL_FAILURE(hosts.start(dir, conninfo, 4000, kCalls));
  hosts.read_some(kCalls / 4);
  {
    // A host led to the standby alone does not write there.
    std::string root = dir + "/standby-only";
    put(root + "/etc/peltovarnex/store.conf",
        "backend=\"postgresql\"\nconninfo=\"host=" + standby.host() +
            " dbname=postgres user=postgres\"\n",
        0600);
    FILE *p =
        popen(("VARNEX_ROOT='" + root + "' " VARNEXCTL_PATH " store check -v 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_NE(pclose(p), 0);
    EXPECT_THAT(out, HasSubstr("the server is a standby (in recovery), not a primary"));
  }
  ASSERT_TRUE(primary.halt());  // a crash: the old primary is gone, so fenced
  ASSERT_TRUE(standby.promote());
  hosts.release();
  hosts.read_some(kCalls / 2);
  hosts.release();
  ASSERT_NO_FATAL_FAILURE(hosts.finish());
  vtest::PgSide side("host=" + standby.host() + " dbname=postgres user=postgres");
  hosts.check(side);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Seconds from now until fn gives 0, trying every 100 ms for a minute.
double seconds_until_zero(const std::function<int()> &fn) {
  auto started = std::chrono::steady_clock::now();
  while (fn() != 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
    usleep(100000);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A primary that hangs (stopped, so that it still takes connections and
// never answers) with an asynchronous standby promoted: a context open on
// the old primary and a new one each reach the new primary within the
// timeouts of one answer and one connection. The old primary, back unfenced
// on its old timeline, is refused by a context that saw the new one.
TEST(FleetFailover, AHungPrimaryIsLeftForThePromotedStandby) {
  if (vtest::pg_host().empty()) GTEST_SKIP() << "no test server";
  vtest::PgServer primary;
  vtest::PgServer standby(vtest::PgServer::StandbyOf{primary, false});
  char tmpl[] = "/tmp/varnex-fleet-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, root = dir + "/host";
  put(root + "/etc/peltoinfo.conf", "varnex=\"yes\"\n");
  put(root + "/etc/peltovarnex/store.conf",
      "backend=\"postgresql\"\nconninfo=\"host=" + primary.host() + "," + standby.host() +
          " target_session_attrs=primary dbname=postgres user=postgres\"\n",
      0600);
  put(root + "/var/log/.keep", "");
  setenv("VARNEX_ROOT", root.c_str(), 1);
  auto fail = [](VarnexContext *ctx, uid_t uid) {
    return VarnexUntrustedFailed(ctx, uid, "192.0.2.1", -1, "load", -1);
  };
  VarnexContext *open = nullptr;
  ASSERT_EQ(VarnexInitialize(&open), 0);
  ASSERT_EQ(VarnexConfigSet(open, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 999), 0);
  ASSERT_EQ(fail(open, 5001), 0);
  // The standby is asynchronous, and under load it lags by more than the
  // moments since the schema was created: what it has not replayed when
  // the primary hangs is not on the promoted server, the schema included.
  // Caught up first, it holds the failure above once. The sessions stay
  // open: a backend still exiting at the freeze would be gone by the thaw.
  vtest::PgSide primary_side(primary.conninfo()), standby_side(standby.conninfo());
  const std::string written = primary_side.text("SELECT pg_current_wal_lsn()");
  const std::string replayed = "SELECT pg_last_wal_replay_lsn() >= '" + written + "'";
  for (int i = 0; i < 300 && standby_side.scalar(replayed) != 1; ++i) usleep(100000);
  ASSERT_EQ(standby_side.scalar(replayed), 1) << "the standby did not catch up";
  ASSERT_EQ(standby_side.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = 5001"), 1);

  ASSERT_TRUE(primary.freeze());
  ASSERT_TRUE(standby.promote());
  const double open_s = seconds_until_zero([&] { return fail(open, 5001); });
  VarnexContext *fresh = nullptr;
  const double fresh_s = seconds_until_zero([&] {
    if (fresh == nullptr && VarnexInitialize(&fresh) != 0) fresh = nullptr;
    return fresh != nullptr ? fail(fresh, 5002) : -1;
  });
  std::printf("first success after the hang: open context %.1f s, new context %.1f s\n", open_s,
              fresh_s);
  EXPECT_LT(open_s, 15.0);
  EXPECT_LT(fresh_s, 15.0);
  vtest::PgSide promoted(standby.conninfo());
  EXPECT_EQ(promoted.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = 5002"), 1);
  // The failure from before the hang and the one acknowledged after it.
  EXPECT_GE(promoted.scalar("SELECT count(1) FROM peltovarnex.ufail WHERE uid = 5001"), 2);

  // The old primary comes back still writable, and the new one crashes.
  ASSERT_TRUE(primary.thaw());
  vtest::PgSide old_side(primary.conninfo());
  // What the abandoned sessions had sent before the hang runs now (a lost
  // answer, counted twice); then they see their clients gone.
  for (int i = 0; i < 100 && old_side.scalar("SELECT count(1) FROM pg_stat_activity WHERE "
                                             "application_name = 'peltovarnex'") != 0;
       ++i)
    usleep(100000);
  const long long before = old_side.scalar("SELECT count(1) FROM peltovarnex.ufail");
  ASSERT_TRUE(standby.halt());
  EXPECT_EQ(fail(open, 5001), -1);
  EXPECT_EQ(fail(fresh, 5002), -1);
  EXPECT_EQ(old_side.scalar("SELECT count(1) FROM peltovarnex.ufail"), before);
  VarnexFinalize(fresh);
  VarnexFinalize(open);
  unsetenv("VARNEX_ROOT");
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
