// SPDX-License-Identifier: MIT
// What a call forks off and lets go (a double fork's grandchild, as the lock
// mail's sendmail is) becomes this process's child while an Adopter lives,
// so that a test can wait for all of it to end: the event after which
// nothing more of it can arrive, where a sleep would only guess.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vtest {

class Adopter {
 public:
  Adopter() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Adopter() {
    wait_all();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Adopter(const Adopter &) = delete;
  Adopter &operator=(const Adopter &) = delete;
  // Returns once no child, own or adopted, is left; after a minute, names
  // and kills those still running rather than hang the test.
  static void wait_all() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const pid_t got = waitpid(-1, nullptr, WNOHANG);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;  // none left
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::fprintf(stderr, "descendant %s (pid %d) still running after 60 s: killed\n",
                     name.c_str(), pid);
        kill(pid, SIGKILL);
      }
    }
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
};

}  // namespace vtest
