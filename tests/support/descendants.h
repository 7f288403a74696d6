// What a call forks off and lets go (a double fork's grandchild, as the lock
// mail's sendmail is) becomes this process's child while an Adopter lives,
// so that a test can wait for all of it to end: the event after which
// nothing more of it can arrive, where a sleep would only guess.
#pragma once

#include <errno.h>
#include <sys/prctl.h>
#include <sys/wait.h>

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
  // Returns once no child, own or adopted, is left.
  static void wait_all() {
    for (;;) {
      if (waitpid(-1, nullptr, 0) > 0) continue;
      if (errno != EINTR) return;
    }
  }
};

}  // namespace vtest
