// SPDX-License-Identifier: MIT
// The gateway's server over real sockets, in process: connections that say
// nothing, a burst of checks, a second gateway on the port, sign-ins whose
// password checks take seconds, and what a client sends that only the
// server layer sees (header escapes, its own address). A scripted password
// check stands in for PAM, whose 2 s fail delay it copies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "gateway.h"
#include "text.h"

namespace varnexweb {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kAlice = 5001;

// The right password passes at once; a wrong one fails after pam_unix's delay.
class SlowSignIn final : public SignIn {
 public:
  std::mutex mu;
  std::vector<std::string> rhosts;
  int running = 0, most_running = 0;

  SignInResult check(SignInRequest &req) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      rhosts.push_back(req.rhost);
      most_running = std::max(most_running, ++running);
    }
    SignInResult r;
    r.ok = req.password == "right";
    if (!r.ok) std::this_thread::sleep_for(milliseconds(2000));
    r.user = req.user;
    r.uid = kAlice;
    r.outcome = r.ok ? "Success" : "Authentication failure";
    req.password.clear();
    std::lock_guard<std::mutex> lock(mu);
    --running;
    return r;
  }
};

class NoDevices final : public Devices {
 public:
  std::optional<std::vector<Device>> list(uid_t) override { return std::vector<Device>{}; }
  bool untrust(uid_t, const std::string &) override { return false; }
  std::string name() const override { return "none"; }
};

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  ::close(s);
  if (!ok) return 0;
  return ntohs(a.sin_port);
}

// A connection to the gateway, from the loopback address from.
int connect_to(int port, const char *from = "127.0.0.1") {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether the gateway closes s within ms (after what it may answer).
bool closed_within(int s, int ms) {
  const auto end = Clock::now() + milliseconds(ms);
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{s, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return n == 0;
  }
}

// Sends a whole request (Connection: close) and reads the answer to its end.
std::string round_trip(int port, const std::string &request, const char *from = "127.0.0.1") {
  const int s = connect_to(port, from);
  if (s < 0) return "";
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

int status_of(const std::string &answer) {
  return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3))
                                                                 : 0;
}

std::string get(const std::string &path, const std::string &headers) {
  return "GET " + path + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" + headers + "\r\n";
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnex-web-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 5 + 3);
    config_.state_dir = dir_;
    // No daemon here: the second factor, which asks it, stays out of these.
    config_.second_factor = FactorMode::off;
    port_ = free_port();
    config_.listen = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (gateway_) gateway_->stop();
    if (serving_.joinable()) serving_.join();
    std::filesystem::remove_all(dir_);
  }

  void start() {
    auto slow = std::make_unique<SlowSignIn>();
    sign_in_ = slow.get();
    gateway_ = std::make_unique<Gateway>(
        config_, key_, std::move(slow), std::make_unique<NoDevices>(),
        [] { return static_cast<int64_t>(::time(nullptr)); },
        [](uid_t, const std::string &) { return std::optional<bool>(true); });
    serving_ = std::thread([this] {
      std::string why;
      served_ = gateway_->serve(*parse_listen(config_.listen, &why), &why);
    });
    for (int i = 0; i < 200; ++i) {
      const int s = connect_to(port_);
      if (s >= 0) return (void)::close(s);
      std::this_thread::sleep_for(milliseconds(10));
    }
    FAIL() << "the gateway did not listen";
  }

  std::string session_header() {
    const auto now = static_cast<int64_t>(::time(nullptr));
    return std::string("Cookie: ") + kSessionCookie + "=" +
           encode_session(key_, Session{"sid", kAlice, "alice", now, now, ""}) + "\r\n";
  }

  // One auth check with a valid session: its status, and how long it took.
  std::pair<int, double> check() {
    const auto t0 = Clock::now();
    const int st = status_of(round_trip(port_, get("/_varnex/auth", session_header())));
    return {st, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
  }

  std::vector<double> checks(int n, int pause_ms) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      const auto [st, t] = check();
      EXPECT_EQ(st, 200) << "check " << i;
      ms.push_back(t);
      std::this_thread::sleep_for(milliseconds(pause_ms));
    }
    return ms;
  }

  // The sign-in form's pre-sign-in cookie and CSRF token, then the form sent.
  int post_sign_in(const std::string &password, const std::string &real_ip,
                   const char *from = "127.0.0.1") {
    const std::string form = round_trip(port_, get("/_varnex/sign-in", ""), from);
    std::smatch pre, csrf;
    if (!std::regex_search(form, pre, std::regex("varnex_pre=([^;]*)")) ||
        !std::regex_search(form, csrf, std::regex("name=\"csrf\" value=\"([^\"]*)\"")))
      return 0;
    const std::string body =
        "csrf=" + url_encode(csrf[1].str()) + "&username=alice&password=" + password;
    return status_of(
        round_trip(port_,
                   "POST /_varnex/sign-in HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n"
                   "Cookie: varnex_pre=" +
                       pre[1].str() + "\r\nX-Real-IP: " + real_ip +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   from));
  }

  std::string dir_;
  Key key_{};
  Config config_;
  int port_ = 0;
  SlowSignIn *sign_in_ = nullptr;
  std::unique_ptr<Gateway> gateway_;
  std::thread serving_;
  std::atomic<bool> served_{false};
};

// Connections that send nothing take no thread: checks beside them are
// answered as at idle, and the gateway closes them after its first-byte
// timeout (one that stops halfway through a request, after the request's).
TEST_F(ServerTest, SilentConnectionsHoldNothing) {
  start();
  const double idle = median_ms(checks(10, 0));
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connect_to(port_));
  const int halfway = connect_to(port_);
  ::send(halfway, "GET /_varnex/auth HTTP/1.1\r\nHo", 30, MSG_NOSIGNAL);
  const auto beside = checks(10, 0);
  for (double t : beside) EXPECT_LT(t, 500) << "a check waited";
  std::printf("checks: idle median %.2f ms, beside 64 silent connections %.2f ms\n", idle,
              median_ms(beside));
  for (int s : silent) {
    EXPECT_TRUE(closed_within(s, 4000));
    ::close(s);
  }
  EXPECT_TRUE(closed_within(halfway, 6000));
  ::close(halfway);
}

// A burst larger than cpp-httplib's listen backlog of 5 is all answered.
TEST_F(ServerTest, BurstOfChecksIsAllAnswered) {
  start();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  std::vector<double> ms(128);
  for (size_t i = 0; i < ms.size(); ++i)
    clients.emplace_back([&, i] {
      const auto [st, t] = check();
      ok += st == 200;
      ms[i] = t;
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(ok, 128);
  std::sort(ms.begin(), ms.end());
  std::printf("128 concurrent checks: median %.2f ms, slowest %.2f ms\n", ms[64], ms.back());
  EXPECT_LT(ms.back(), 900) << "a connection was dropped and retried";
}

TEST_F(ServerTest, SecondGatewayOnThePortFailsToStart) {
  start();
  Gateway second(config_, key_, std::make_unique<SlowSignIn>(), std::make_unique<NoDevices>(),
                 [] { return int64_t{0}; });
  std::string why;
  EXPECT_FALSE(second.serve(*parse_listen(config_.listen, &why), &why));
  EXPECT_NE(why.find("in use"), std::string::npos) << why;
  EXPECT_EQ(check().first, 200) << "the first one still serves";
}

// 40 clients posting wrong passwords, each check taking 2 s: PAM's threads
// are full, the rest are asked to try again, and a signed-in user's checks
// are answered as at idle.
TEST_F(ServerTest, SlowSignInsLeaveChecksFast) {
  start();
  const double idle = median_ms(checks(20, 20));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, busy{0}, other{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 40; ++i)
    posters.emplace_back([&, i] {
      const std::string ip = "192.0.2." + std::to_string(i + 1);
      while (!stop) {
        const int st = post_sign_in("wrong", ip);
        (st == 401 ? refused : st == 503 ? busy : other)++;
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  std::this_thread::sleep_for(milliseconds(500));
  const auto during = checks(20, 100);
  stop = true;
  for (auto &t : posters) t.join();
  const double busy_median = median_ms(during);
  std::printf(
      "checks: idle median %.2f ms, beside 40 slow sign-ins %.2f ms (slowest %.2f); "
      "sign-ins failed %d, asked to try again %d\n",
      idle, busy_median, *std::max_element(during.begin(), during.end()), refused.load(),
      busy.load());
  // Checks that waited on PAM would wait out its 2 s fail delay; the ratio
  // to idle is the benchmark's to measure, not a loaded machine's test.
  EXPECT_LT(busy_median, 250.0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(other, 0);
  EXPECT_LE(sign_in_->most_running, config_.sign_in_threads);
}

// cpp-httplib decodes %3B%20 in header values; the gateway reads the Cookie
// header as sent, so a cookie cannot carry a session inside its value.
TEST_F(ServerTest, SmuggledSessionCookieIsRefused) {
  start();
  const std::string valid = session_header().substr(8);  // "NAME=VALUE\r\n"
  EXPECT_EQ(status_of(round_trip(port_, get("/_varnex/auth", "Cookie: lang=en%3B%20" + valid))),
            401);
  EXPECT_EQ(status_of(round_trip(port_, get("/_varnex/auth", "Cookie: " + valid))), 200);
}

TEST_F(ServerTest, ForwardedAddressOnlyFromTheProxy) {
  config_.trusted_proxies = {"127.0.0.1"};
  start();
  EXPECT_EQ(post_sign_in("right", "192.0.2.9", "127.0.0.2"), 303);
  EXPECT_EQ(post_sign_in("right", "192.0.2.9", "127.0.0.1"), 303);
  std::lock_guard<std::mutex> lock(sign_in_->mu);
  EXPECT_EQ(sign_in_->rhosts, (std::vector<std::string>{"127.0.0.2", "192.0.2.9"}));
}

}  // namespace
}  // namespace varnexweb
