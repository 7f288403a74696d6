// SPDX-License-Identifier: MIT
// The PAM module in services that do not run as root, through peltovarnexd:
// real libpam with a service file of a unique name in /etc/pam.d (removed at
// exit), pam_matrix for the passwords, nss_wrapper for the users, and the
// client (pamtester, nginx's PAM basic auth) running as an ordinary user or
// as a member of the sign-in group. The daemon and the records live under a
// temporary root.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "peltovarnex.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kAlice = 2001, kBob = 2002, kWeb = 2010;
constexpr gid_t kSignin = 990;
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
    "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
    "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n"
    "web:x:2010:2010::/var/www:/usr/sbin/nologin\n";
const char kGroup[] =
    "root:x:0:\nwww-data:x:33:\nalice:x:2001:\nbob:x:2002:\nweb:x:2010:\n"
    "peltovarnex:x:990:web,www-data\n";
const char kPassdb[] = "alice:secret:SERVICE\nbob:bobpw:SERVICE\n";

// Service files this process put into /etc/pam.d: removed at exit whatever
// happens to the test.
std::set<std::string> &service_files() {
  static std::set<std::string> files;
  return files;
}
void remove_service_files() {
  for (const std::string &f : service_files()) unlink(f.c_str());
}

class PamDaemonTest : public vtest::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    static const bool registered = std::atexit(remove_service_files) == 0;
    ASSERT_TRUE(registered);
    // libpam looks service names up in lowercase.
    service_ = "varnex-test-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : service_) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    write_file("/nss/passwd", kPasswd);
    write_file("/nss/group", kGroup);
    std::string passdb = kPassdb;
    for (size_t at; (at = passdb.find("SERVICE")) != std::string::npos;)
      passdb.replace(at, 7, service_);
    write_file("/passdb", passdb);
    write_file("/var/lib/.keep", "");
    write_file("/var/log/.keep", "");
    // The clients' syslog lines, which they write as their own users.
    write_file("/client.log", "", 0666);
    enable_switch();
    stack("");
    daemon_ = std::make_unique<vtest::Daemon>(root_, path("/nss/passwd"), path("/nss/group"));
    ASSERT_TRUE(daemon_->start(vtest::Daemon::Start::plain)) << daemon_->log();
  }
  void TearDown() override {
    daemon_.reset();
    const std::string file = "/etc/pam.d/" + service_;
    unlink(file.c_str());
    service_files().erase(file);
    if (ctx_ != nullptr) VarnexFinalize(ctx_);
    TempRoot::TearDown();
  }

  // Debian's common-auth shape around pam_matrix.
  void stack(const std::string &opts) {
    // Loaded by other uids: a copy they reach wherever the build lies.
    const std::string mod = vtest::reachable(PAM_MODULE_PATH), sys = PAM_SYSTEM_MODULE_DIR;
    const std::string file = "/etc/pam.d/" + service_;
    service_files().insert(file);
    std::ofstream(file, std::ios::trunc)
        << "auth requisite " << mod << " preauth " << opts << "\n"
        << "auth [success=2 default=ignore] " PAM_MATRIX_PATH " passdb=" << path("/passdb") << "\n"
        << "auth [default=die] " << mod << " authfail " << opts << "\n"
        << "auth requisite " << sys << "/pam_deny.so\n"
        << "auth required " << sys << "/pam_permit.so\n"
        << "auth required " << mod << " authsucc " << opts << "\n"
        << "account required " << sys << "/pam_permit.so\n";
  }

  std::vector<std::string> client_env() const {
    const std::string sanitizer = SANITIZER_PRELOAD;
    return {"LD_PRELOAD=" + (sanitizer.empty() ? "" : sanitizer + " ") + NSS_WRAPPER_LIB + " " +
                vtest::reachable(SYSLOG_CAPTURE_PATH),
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
            "NSS_WRAPPER_PASSWD=" + path("/nss/passwd"),
            "NSS_WRAPPER_GROUP=" + path("/nss/group"),
            "VARNEX_ROOT=" + root_,
            "VARNEX_TEST_SYSLOG=" + path("/client.log"),
            "TZ=UTC",
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }

  // pamtester run as uid (its own group, and groups), signing in as user.
  vtest::Run pamtester(uid_t uid, const std::vector<gid_t> &groups, const std::string &user,
                       const std::string &password) {
    write_file("/client.log", "", 0666);
    vtest::Run r = vtest::run_program({PAMTESTER_PATH, service_, user, "authenticate"},
                                      client_env(), password + "\n", [uid, groups] {
                                        return setgroups(groups.size(), groups.data()) == 0 &&
                                               setgid(uid) == 0 && setuid(uid) == 0;
                                      });
    r.err += read_file("/client.log");
    return r;
  }

  VarnexContext *ctx() {
    if (ctx_ == nullptr) {
      EXPECT_EQ(VarnexInitialize(&ctx_), 0);
    }
    return ctx_;
  }
  VarnexLockState account(uid_t uid) {
    VarnexLockState st{};
    EXPECT_GE(VarnexGetAccountLockState(ctx(), uid, &st), 0);
    return st;
  }
  // What an administrator runs: varnexctl unlock (also forgets the failures).
  void unlock(const std::string &user) {
    vtest::Run r =
        vtest::run_program({VARNEXCTL_PATH, "unlock", "--user", user}, daemon_->environment());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::string service_;
  std::unique_ptr<vtest::Daemon> daemon_;
  VarnexContext *ctx_ = nullptr;
};

// A screen locker's case: the user's own sign-ins, counted and enforced.
TEST_F(PamDaemonTest, AnOrdinaryUserIsLockedAndUnlockedThroughTheDaemon) {
  for (int i = 0; i < 5; ++i) EXPECT_NE(pamtester(kAlice, {}, "alice", "wrong").status, 0);
  const VarnexLockState st = account(kAlice);
  EXPECT_NE(st.since, 0) << "not locked";
  vtest::Run locked = pamtester(kAlice, {}, "alice", "secret");
  EXPECT_NE(locked.status, 0);
  EXPECT_THAT(locked.out + locked.err, HasSubstr("The account is locked until"));
  unlock("alice");
  vtest::Run ok = pamtester(kAlice, {}, "alice", "secret");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;

  // It may not forget its own failures: a success leaves them counted.
  for (int i = 0; i < 2; ++i) EXPECT_NE(pamtester(kAlice, {}, "alice", "wrong").status, 0);
  vtest::Run again = pamtester(kAlice, {}, "alice", "secret");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.err, HasSubstr("the counted failures stay"));
  EXPECT_EQ(account(kAlice).failures, 2u);
}

// One handle, one connection: the lock check and the failure or success
// that follows go over the connection the handle's first question made,
// which pam_end closes. Counted as the connect calls the client makes
// (traced), and checked as served: the failure is recorded, the success
// forgets it.
TEST_F(PamDaemonTest, AHandleAsksAllItsQuestionsOverOneConnection) {
  const struct {
    const char *password;
    int status;  // pamtester's exit status
    uint32_t failures;
  } cases[] = {{"wrong", 1, 1}, {"bobpw", 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.password);
    // Written by the traced client as its own user.
    write_file("/connects", "", 0666);
    const std::string trace = path("/connects");
    vtest::Run r = vtest::run_program({STRACE_PATH, "-f", "-qq", "-e", "trace=connect", "-o", trace,
                                       PAMTESTER_PATH, service_, "bob", "authenticate", "setcred"},
                                      client_env(), std::string(c.password) + "\n", [] {
                                        const gid_t groups[] = {kSignin};
                                        return setgroups(1, groups) == 0 && setgid(kWeb) == 0 &&
                                               setuid(kWeb) == 0;
                                      });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(account(kBob).failures, c.failures);
    // One connect, to the socket no ordinary user can fill.
    const std::string calls = read_file("/connects");
    size_t connects = 0;
    for (size_t at = 0; (at = calls.find("run/peltovarnex/", at)) != std::string::npos; ++at)
      ++connects;
    EXPECT_EQ(connects, 1u) << calls;
    EXPECT_THAT(calls, HasSubstr("run/peltovarnex/privileged.socket")) << calls;
  }
}

TEST_F(PamDaemonTest, AnOrdinaryUserCannotRecordAFailureForAnotherOrProbeIt) {
  for (const char *password : {"wrong", "wrong", "bobpw"}) {
    SCOPED_TRACE(password);
    vtest::Run r = pamtester(kAlice, {}, "bob", password);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(
        r.err,
        HasSubstr("library failure reading the account's lock (not this service's to read)"));
  }
  EXPECT_EQ(account(kBob).failures, 0u);
  EXPECT_THAT(daemon_->log(), HasSubstr("refused account-state uid=2002 from uid=2001 pid="));
}

TEST_F(PamDaemonTest, ASignInGroupMemberProtectsEveryAccount) {
  for (int i = 0; i < 4; ++i) EXPECT_NE(pamtester(kWeb, {kSignin}, "bob", "wrong").status, 0);
  vtest::Run ok = pamtester(kWeb, {kSignin}, "bob", "bobpw");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // Its success forgets them.
  EXPECT_EQ(account(kBob).failures, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(pamtester(kWeb, {kSignin}, "bob", "wrong").status, 0);
  vtest::Run locked = pamtester(kWeb, {kSignin}, "bob", "bobpw");
  EXPECT_NE(locked.status, 0);
  EXPECT_THAT(locked.out + locked.err, HasSubstr("The account is locked until"));
  unlock("bob");
  EXPECT_EQ(pamtester(kWeb, {kSignin}, "bob", "bobpw").status, 0);
}

TEST_F(PamDaemonTest, WithoutADaemonAServiceThatIsNotRootFollowsOnError) {
  daemon_->stop();
  struct Case {
    const char *opts, *password;
    bool admitted;
  } cases[] = {{"", "secret", false},
               {"on_error=ignore", "secret", true},
               {"on_error=ignore", "wrong", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.opts) + " " + c.password);
    stack(c.opts);
    vtest::Run r = pamtester(kAlice, {}, "alice", c.password);
    EXPECT_EQ(r.status == 0, c.admitted) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("library failure reaching the daemon (no answer at " + root_ +
                                 "/run/peltovarnex/socket"));
  }
  // It never loaded the library for want of the daemon.
  EXPECT_FALSE(exists("/var/lib/peltovarnex/db.sqlite"));
}

// A killed daemon leaves its socket: a root service finds nobody there and
// works with the library in its process; any other gets a library failure.
TEST_F(PamDaemonTest, AStaleSocketLeavesARootServiceOnTheLibrary) {
  daemon_->stop(SIGKILL);
  ASSERT_TRUE(exists("/run/peltovarnex/socket"));
  vtest::Run root = pamtester(0, {}, "alice", "wrong");
  EXPECT_NE(root.status, 0);
  EXPECT_THAT(root.err, Not(HasSubstr("library failure")));
  EXPECT_EQ(account(kAlice).failures, 1u);
  vtest::Run user = pamtester(kAlice, {}, "alice", "wrong");
  EXPECT_NE(user.status, 0);
  EXPECT_THAT(user.err, HasSubstr("library failure reading the account's lock"));
  EXPECT_EQ(account(kAlice).failures, 1u);
}

// The daemon stopped while a sign-in waits on it, then killed: the sign-in
// ends at once as a library failure.
TEST_F(PamDaemonTest, ADaemonGoneMidRequestIsALibraryFailureNotAHang) {
  for (const char *opts : {"", "on_error=ignore"}) {
    SCOPED_TRACE(opts);
    stack(opts);
    daemon_->stop(SIGSTOP);
    vtest::Run r;
    std::thread signing_in([&] { r = pamtester(kAlice, {}, "alice", "secret"); });
    // Until the sign-in's connection waits in the daemon's queue.
    const std::string ss = "ss -xlH src " + daemon_->socket() + " | awk '{print $3}'";
    for (int i = 0; i < 1000; ++i) {
      FILE *p = popen(ss.c_str(), "r");
      char queued[32] = {};
      const bool waiting =
          p != nullptr && fgets(queued, sizeof queued, p) != nullptr && atoi(queued) > 0;
      if (p != nullptr) pclose(p);
      if (waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    daemon_->stop(SIGKILL);
    signing_in.join();
    EXPECT_EQ(r.status == 0, std::string(opts) == "on_error=ignore") << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("library failure reading the account's lock (user=alice"));
    ASSERT_TRUE(daemon_->start(vtest::Daemon::Start::plain)) << daemon_->log();
  }
}

// A hung daemon costs a sign-in one timeout, not one per question: once the
// lock check timed out, the module asks it nothing more in that
// transaction, and with on_error=ignore the password alone decides.
TEST_F(PamDaemonTest, AHungDaemonCostsASignInOneTimeout) {
  constexpr long long kTimeoutMs = 10000;  // the module's wait, the client's default
  stack("on_error=ignore");
  daemon_->stop(SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  vtest::Run r = pamtester(kAlice, {}, "alice", "wrong");
  const auto waited = std::chrono::steady_clock::now() - began;
  daemon_->stop(SIGKILL);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  EXPECT_GE(ms, kTimeoutMs - 500) << "the daemon was not waited for";
  EXPECT_LT(ms, kTimeoutMs * 3 / 2) << "waited more than one timeout";
}

// nginx's PAM basic auth, its workers as www-data in the sign-in group.
TEST_F(PamDaemonTest, NginxBasicAuthLocksAfterTheThresholdAndAdmitsAfterUnlock) {
  const std::string dir = path("/nginx");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // What the sign-in lets one see (a "return" would answer before the access phase).
  write_file("/nginx/www/index.html", "in\n");
  // A free port: the kernel's choice for a socket closed at once.
  int port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  std::ofstream(dir + "/nginx.conf")
      << "load_module " NGINX_AUTH_PAM_MODULE ";\n"
      << "daemon on;\npid " << dir << "/nginx.pid;\nuser www-data;\nworker_processes 1;\n"
      << "error_log " << dir << "/error.log;\n"
      << "env NSS_WRAPPER_PASSWD;\nenv NSS_WRAPPER_GROUP;\nenv VARNEX_ROOT;\nenv LD_PRELOAD;\n"
      << "env VARNEX_TEST_SYSLOG;\nenv ASAN_OPTIONS;\nenv TZ;\n"
      << "events { worker_connections 16; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n"
      << "    root " << dir << "/www;\n"
      << "    location / { auth_pam \"realm\"; auth_pam_service_name \"" << service_ << "\"; }\n"
      << "  }\n}\n";
  vtest::Run started =
      vtest::run_program({NGINX_PATH, "-c", dir + "/nginx.conf", "-p", dir}, client_env());
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  auto stop_nginx = [&] {
    std::ifstream pidfile(dir + "/nginx.pid");
    pid_t pid = 0;
    if (pidfile >> pid && pid > 0) kill(pid, SIGQUIT);
  };
  auto curl = [&](const std::string &password) {
    vtest::Run r =
        vtest::run_program({CURL_PATH, "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                            "alice:" + password, "http://127.0.0.1:" + std::to_string(port) + "/"},
                           {"PATH=/usr/bin:/bin"});
    return r.out;
  };
  // nginx answers once its worker is up.
  std::string first;
  for (int i = 0; i < 200 && (first = curl("wrong")) == "000"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first, "401");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(curl("wrong"), "401");
  const VarnexLockState st = account(kAlice);
  EXPECT_NE(st.since, 0) << "not locked after 5 failures; nginx: " << read_file("/nginx/error.log");
  EXPECT_EQ(curl("secret"), "401");
  EXPECT_THAT(read_file("/client.log"), HasSubstr("account locked until"));
  unlock("alice");
  EXPECT_EQ(curl("secret"), "200");
  EXPECT_EQ(account(kAlice).failures, 0u);
  // The workers asked as www-data, a member of the sign-in group: nothing was refused.
  EXPECT_THAT(daemon_->log(), Not(HasSubstr("refused")));
  std::ifstream pidfile(dir + "/nginx.pid");
  pid_t master = 0;
  ASSERT_TRUE(pidfile >> master);
  const vtest::Run worker = vtest::run_program({"/bin/sh", "-c",
                                                "grep -E '^(Uid|Groups):' /proc/$(pgrep -P " +
                                                    std::to_string(master) + " | head -1)/status"},
                                               {"PATH=/usr/bin:/bin"});
  EXPECT_THAT(worker.out, HasSubstr("Uid:\t33\t33\t33\t33"));
  EXPECT_THAT(worker.out, HasSubstr(std::to_string(kSignin)));
  stop_nginx();
}

}  // namespace
