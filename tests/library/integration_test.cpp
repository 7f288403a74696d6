// SPDX-License-Identifier: MIT
// The shared library with its real platform layer, through the public
// header only, against a temporary root: an account locked by failed
// sign-ins is announced in the notification log and by mail.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descendants.h"
#include "nss_files.h"
#include "peltovarnex.h"

namespace {

constexpr uid_t kCarol = 4711;
constexpr uid_t kDave = 4712;  // has no mail address

[[maybe_unused]] auto *const kNssFiles = ::testing::AddGlobalTestEnvironment(
    new vtest::NssFiles("carol:x:4711:4711:Carol:/home/carol:/bin/sh\n"
                        "dave:x:4712:4712:Dave:/home/dave:/bin/sh\n",
                        "carol:x:4711:\ndave:x:4712:\n"));

class RealPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnex-integration-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VARNEX_ROOT", root_.c_str(), 1);
    // The host name too: nss_wrapper's way to the real one does not work
    // under the sanitizer.
    setenv("NSS_WRAPPER_HOSTNAME", "lockhost.example", 1);
    write("/etc/peltovarnex/mail.conf", "carol=\"carol@example.org\"\n");
    // The stand-in records its arguments, then the message, renamed into
    // place so that a reader never sees half of it.
    write("/usr/sbin/sendmail",
          "#!/bin/sh\n"
          "out=\"" +
              root_ +
              "/mailbox\"\n"
              "printf '%s\\n' \"$*\" > \"$out.args\"\n"
              "cat > \"$out.part\" && mv \"$out.part\" \"$out\"\n",
          0755);
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
  }
  void TearDown() override {
    if (ctx_ != nullptr) {
      EXPECT_EQ(VarnexFinalize(ctx_), 0);
    }
    unsetenv("VARNEX_ROOT");
    unsetenv("NSS_WRAPPER_HOSTNAME");
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  void write(const std::string &abs, const std::string &content, mode_t mode = 0644) {
    std::string full = root_ + abs;
    std::string cmd = "mkdir -p \"$(dirname '" + full + "')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(full.c_str(), mode), 0);
  }
  std::string read(const std::string &rel) const {
    std::ifstream in(root_ + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mail hands over without waiting: once whatever the calls forked off
  // has ended, what it wrote is there.
  bool wait_for(const std::string &rel) const {
    vtest::Adopter::wait_all();
    struct stat st;
    return stat((root_ + rel).c_str(), &st) == 0;
  }
  int fail(uid_t uid) { return VarnexUntrustedFailed(ctx_, uid, "192.0.2.1", -1, "agent", -1); }

  vtest::Adopter adopter_;
  std::string root_;
  VarnexContext *ctx_ = nullptr;
};

// A context reads the switch once and again only when the settings file is
// replaced: while an administrator holds the settings lock, a context that
// has read it answers at once, and sees the change made under the lock.
TEST_F(RealPlatform, AContextReadsTheSwitchAgainOnlyWhenTheFileChanges) {
  ASSERT_EQ(VarnexSetEnabled(1), 0);
  uint32_t on = 9;
  ASSERT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &on), 0);
  EXPECT_EQ(on, 1u);
  int lock = open((root_ + "/etc/peltoinfo.conf.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // A read under the lock would give up after its 5 s with -1.
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &on), 0);
  EXPECT_EQ(on, 1u);
  ASSERT_EQ(flock(lock, LOCK_UN), 0);
  close(lock);
  ASSERT_EQ(VarnexSetEnabled(0), 0);
  EXPECT_EQ(VarnexConfigGet(ctx_, VARNEX_CONFIG_ENABLE, &on), 0);
  EXPECT_EQ(on, 0u);
}

TEST_F(RealPlatform, LockIsAnnouncedInTheLogAndByMail) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fail(kCarol), 0);
  EXPECT_EQ(read("/var/log/peltonotify.log"), "");
  ASSERT_EQ(fail(kCarol), 0);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kCarol), 1);

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string log = read("/var/log/peltonotify.log");
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.back(), '\n');
  ASSERT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
  auto line = nlohmann::json::parse(log);
  EXPECT_EQ(line.at("tag"), "VarnexUntrustLock");
  EXPECT_TRUE(line.at("time").is_number_integer());
  const auto &vars = line.at("vars");
  // The eleven the templates use, and the outbox key that keeps a notice
  // retried after a crash from being logged twice.
  EXPECT_EQ(vars.size(), 12u);
  const std::string key = vars.at("%VARNEX_NOTICE%");
  EXPECT_EQ(key.find_first_not_of("0123456789."), std::string::npos) << key;
  EXPECT_NE(key.find('.'), std::string::npos) << key;
  EXPECT_EQ(vars.at("%USERNAME%"), "carol");
  EXPECT_EQ(vars.at("%VARNEX_FAILED%"), "5 failed sign-ins");
  EXPECT_EQ(vars.at("%VARNEX_WINDOW%"), "1 minute");
  EXPECT_EQ(vars.at("%VARNEX_RHOST%"), "192.0.2.1");
  EXPECT_EQ(vars.at("%VARNEX_LOCK_MIN%"), "30");
  EXPECT_EQ(vars.at("%VARNEX_ESCALATED%"), "no");
  EXPECT_EQ(vars.at("%VARNEX_ATTEMPTS%"), "5");
  EXPECT_EQ(vars.at("%VARNEX_ATTEMPT_MIN%"), "1");
  EXPECT_EQ(vars.at("%HOSTNAME%"), host);
  std::string until = vars.at("%VARNEX_TIME%");
  // Local time with its zone, ending no line.
  EXPECT_THAT(until, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [A-Z+0-9-]+"));
  std::string text = line.at("text");
  EXPECT_NE(text.find(host), std::string::npos) << text;
  EXPECT_NE(text.find(until), std::string::npos) << text;

  ASSERT_TRUE(wait_for("/mailbox")) << "sendmail was not run";
  EXPECT_EQ(read("/mailbox.args"), "-t -oi\n");
  std::string mail = read("/mailbox");
  EXPECT_NE(mail.find("To: carol@example.org\n"), std::string::npos) << mail;
  auto subject = mail.find("Subject: ");
  ASSERT_NE(subject, std::string::npos) << mail;
  auto headers_end = mail.find("\n\n");
  ASSERT_NE(headers_end, std::string::npos) << mail;
  EXPECT_LT(subject, headers_end);
  std::string body = mail.substr(headers_end + 2);
  EXPECT_NE(body.find(host), std::string::npos) << mail;
  EXPECT_NE(body.find("until " + until + ".\n"), std::string::npos) << mail;

  VarnexUntrustedUnlock(ctx_, kCarol);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, kCarol), 0);
}

// A device's notices through the real platform: its issue, then its lock,
// each one log line and one mail to the account, with the device named;
// trusting it again and the lock's renewals add nothing.
TEST_F(RealPlatform, ADevicesIssueAndLockAreMailedOnceEach) {
  char token[86];
  ASSERT_EQ(VarnexCreateToken(ctx_, kCarol, "192.0.2.9", -1, "Phone/2", -1, token, sizeof token),
            0);
  ASSERT_EQ(VarnexTrust(ctx_, kCarol, token, sizeof token, "192.0.2.9", -1, "Phone/2", -1), 0);
  char id[43];
  ASSERT_EQ(VarnexTokenToId(ctx_, token, sizeof token, id, sizeof id), 0);
  const std::string id8(id, 8);
  auto records = [this] {
    std::vector<nlohmann::json> out;
    std::istringstream log(read("/var/log/peltonotify.log"));
    for (std::string line; std::getline(log, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  };
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("tag"), "VarnexNewDevice");
  EXPECT_EQ(lines[0].at("vars").at("%VARNEX_DEVICE_EVENT%"), "issued");
  ASSERT_TRUE(wait_for("/mailbox"));
  std::string mail = read("/mailbox");
  EXPECT_THAT(mail, ::testing::HasSubstr("To: carol@example.org\n"));
  EXPECT_THAT(mail, ::testing::HasSubstr("a new device " + id8 + " was issued for your account"));
  EXPECT_THAT(mail, ::testing::HasSubstr("from 192.0.2.9 (Phone/2)"));
  ASSERT_EQ(std::remove((root_ + "/mailbox").c_str()), 0);

  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(VarnexTrustedFailed(ctx_, token, sizeof token, "198.51.100.3", -1, "Bot", -1), 0);
  EXPECT_EQ(VarnexIsTrustedLocked(ctx_, token, sizeof token), 1);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(VarnexTrustedFailed(ctx_, token, sizeof token, "198.51.100.3", -1, "Bot", -1), 0);
  lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("tag"), "VarnexTrustLock");
  const std::string until = lines[1].at("vars").at("%VARNEX_TIME%");
  ASSERT_TRUE(wait_for("/mailbox"));
  mail = read("/mailbox");
  EXPECT_THAT(mail, ::testing::HasSubstr("Subject: A device of carol on lockhost.example locked"));
  EXPECT_THAT(mail, ::testing::HasSubstr("your trusted device " + id8 + " for the account carol"));
  EXPECT_THAT(mail, ::testing::HasSubstr("after 10 failed sign-ins within 1 minute"));
  EXPECT_THAT(mail, ::testing::HasSubstr("198.51.100.3"));
  EXPECT_THAT(mail, ::testing::HasSubstr(until));
  EXPECT_THAT(mail, ::testing::HasSubstr("forget the device"));
}

TEST_F(RealPlatform, WithoutAnAddressOnlyTheNotificationGoesOut) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fail(kDave), 0);
  ASSERT_EQ(fail(kDave), 0);
  auto line = nlohmann::json::parse(read("/var/log/peltonotify.log"));
  EXPECT_EQ(line.at("vars").at("%USERNAME%"), "dave");
  // A mail would have been forked off before the call returned; once all
  // that was forked off has ended, nothing more can arrive.
  vtest::Adopter::wait_all();
  EXPECT_EQ(read("/mailbox.args"), "");
}

TEST_F(RealPlatform, AnAccountTheHostDoesNotHaveIsLockedUntold) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(fail(4999), 0);
  EXPECT_EQ(fail(4999), -1);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, 4999), 1);
  EXPECT_EQ(read("/var/log/peltonotify.log"), "");
}

// The shared objects mapped into this process, by file name.
std::set<std::string> mapped_objects() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    if (name.find(".so") != std::string::npos) out.insert(name);
  }
  return out;
}

bool maps_one_of(const std::set<std::string> &objects, std::initializer_list<const char *> names) {
  for (const std::string &o : objects)
    for (const char *n : names)
      if (o.rfind(n, 0) == 0) return true;
  return false;
}

// A host on its SQLite file maps the library, SQLite, libsodium and the C++
// runtime, and no server code; a host whose store.conf names a server loads
// the PostgreSQL module, libpq behind it, when it reads that file.
TEST(Loading, OnlyAServerHostLoadsTheServerModule) {
  char tmpl[] = "/tmp/varnex-loading-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  setenv("VARNEX_ROOT", root.c_str(), 1);
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/etc/peltovarnex' '" + root + "/var/log'").c_str()),
            0);
  std::ofstream(root + "/etc/peltoinfo.conf") << "varnex=\"yes\"\n";
  const std::set<std::string> before = mapped_objects();
  const auto server_code = {"libpq.", "varnex_pg.", "libssl.", "libkrb5.", "libldap", "libgnutls."};
  EXPECT_FALSE(maps_one_of(before, server_code));
  EXPECT_TRUE(maps_one_of(before, {"libsqlite3."}));
  VarnexContext *ctx = nullptr;
  ASSERT_EQ(VarnexInitialize(&ctx), 0);
  EXPECT_EQ(VarnexUntrustedFailed(ctx, kCarol, "192.0.2.1", -1, "x", -1), 0);
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx, kCarol), 0);
  EXPECT_EQ(VarnexFinalize(ctx), 0);
  EXPECT_EQ(mapped_objects(), before);  // nothing loaded to open the file

  std::ofstream(root + "/etc/peltovarnex/store.conf")
      << "backend=\"postgresql\"\nconninfo=\"host=" << root << " dbname=x\"\n";
  ASSERT_EQ(chmod((root + "/etc/peltovarnex/store.conf").c_str(), 0600), 0);
  std::string name;
  EXPECT_EQ(VarnexStoreName(&name, [](void *d, const char *t,
                                      size_t n) { static_cast<std::string *>(d)->assign(t, n); }),
            0);
  EXPECT_EQ(name, "postgresql host=" + root + " dbname=x");
  const std::set<std::string> after = mapped_objects();
  EXPECT_TRUE(maps_one_of(after, {"varnex_pg."}));
  EXPECT_TRUE(maps_one_of(after, {"libpq."}));
  unsetenv("VARNEX_ROOT");
  EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
