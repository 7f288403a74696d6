// SPDX-License-Identifier: MIT
// A writer killed with SIGKILL at random points of a loop of failed sign-ins,
// token issues, settings and feature-switch writes. The writer acknowledges
// each call that returned 0 through a pipe before it goes on; after every
// kill the database is sound, every acknowledged record is there, the
// settings file is whole, and the next writer leaves no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "reliability.h"

namespace vtest {
namespace {

constexpr int kKills = 100;
constexpr char kSettingsFile[] = "/etc/peltoinfo.conf";

// What the writer acknowledged, accumulated over every kill.
struct Acks {
  long failures = 0;
  std::vector<std::string> tokens;
  long last_minutes = 0;  // the last lock length acknowledged
};

class Crash : public Reliability {
 protected:
  // The writer's loop: each record acknowledged as one write to out.
  [[noreturn]] void writer(int out, long first_minutes) {
    VarnexContext *ctx = open_context();
    if (ctx == nullptr) _exit(1);
    auto ack = [&](const std::string &what) {
      if (write(out, what.data(), what.size()) != static_cast<ssize_t>(what.size())) _exit(1);
    };
    for (long minutes = first_minutes;; ++minutes) {
      if (fail_account(ctx, kCarol) == 0) ack("F\n");
      int rc = -1;
      std::string token = issue(ctx, kAlice, &rc);
      if (rc == 0) ack("T" + token + "\n");
      if (VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, static_cast<uint32_t>(minutes)) ==
          0)
        ack("C" + std::to_string(minutes) + "\n");
      VarnexConfigSet(ctx, VARNEX_CONFIG_ENABLE, static_cast<uint32_t>(minutes % 2));
    }
  }

  // Runs a writer until it has acknowledged at least `after` records and a
  // little more time has passed, kills it, and adds what it acknowledged.
  void run_and_kill(size_t after, std::chrono::microseconds extra, Acks &acks) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      writer(pipe_fds[1], acks.last_minutes + 1);
    }
    close(pipe_fds[1]);
    std::string got;
    char buf[4096];
    size_t lines = 0;
    while (lines < after) {
      ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      lines = static_cast<size_t>(std::count(got.begin(), got.end(), '\n'));
    }
    std::this_thread::sleep_for(extra);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);

    // Only whole lines were acknowledged; a cut last line is not.
    std::istringstream in(got.substr(0, got.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
      if (line == "F")
        ++acks.failures;
      else if (line[0] == 'T')
        acks.tokens.push_back(line.substr(1));
      else if (line[0] == 'C')
        acks.last_minutes = std::stol(line.substr(1));
    }
  }

  void check(const Acks &acks) {
    EXPECT_EQ(database_faults(), "ok");
    std::string settings = read_file(kSettingsFile);
    EXPECT_TRUE(settings == "# host settings\nvarnex=\"yes\"\nother=\"kept\"\n" ||
                settings == "# host settings\nother=\"kept\"\nvarnex=\"yes\"\n" ||
                settings == "# host settings\nother=\"kept\"\n")
        << settings;

    VarnexContext *ctx = open_context();
    ASSERT_NE(ctx, nullptr);
    for (const auto &token : acks.tokens) {
      EXPECT_EQ(VarnexIsValidToken(ctx, token.data(), token.size()), 1);
      EXPECT_EQ(VarnexIsTrusted(ctx, kAlice, token.data(), token.size()), 1) << token;
    }
    EXPECT_GE(scalar("SELECT count(*) FROM ufail WHERE uid = " + std::to_string(kCarol)),
              acks.failures);
    uint32_t minutes = 0;
    ASSERT_EQ(VarnexConfigGet(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &minutes), 0);
    // The write in flight at the kill may have landed too.
    EXPECT_TRUE(minutes == acks.last_minutes || minutes == acks.last_minutes + 1) << minutes;

    // The next writer of the settings file leaves no temporary file.
    EXPECT_EQ(VarnexConfigSet(ctx, VARNEX_CONFIG_ENABLE, 1), 0);
    for (const auto &entry : std::filesystem::directory_iterator(path("/etc"))) {
      std::string name = entry.path().filename();
      EXPECT_TRUE(name == "peltoinfo.conf" || name == "peltoinfo.conf.lock" ||
                  name == "peltovarnex")
          << name;
    }
    EXPECT_EQ(VarnexFinalize(ctx), 0);
  }
};

TEST_F(Crash, KilledWriterLosesNothingAcknowledged) {
  configure(VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 999);
  configure(VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, 100);
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Acks acks;
  acks.last_minutes = 100;
  for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
    size_t after = std::uniform_int_distribution<size_t>(0, 12)(random);
    std::chrono::microseconds extra(std::uniform_int_distribution<int>(0, 3000)(random));
    ASSERT_NO_FATAL_FAILURE(run_and_kill(after, extra, acks));
    SCOPED_TRACE("after kill " + std::to_string(kill + 1));
    ASSERT_NO_FATAL_FAILURE(check(acks));
  }
  EXPECT_GT(acks.tokens.size(), 0u);
}

}  // namespace
}  // namespace vtest
