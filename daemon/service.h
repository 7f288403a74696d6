// SPDX-License-Identifier: MIT
// The daemon's one library context and the answers it gives: each request
// is one or a few library calls, made as a sign-in service makes them. The
// context is opened by the first request that needs it (or, while the
// switch is off, made at once to keep the switch); one that cannot be
// opened is tried again by the next.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "peltovarnex.h"
#include "protocol.h"

namespace varnexd {

// The daemon's own PAM service through which it checks a password.
inline constexpr char kVerifyService[] = "peltovarnexd-verify";

// Whether password is uid's, by the verify service's stack; the password
// is handed to that stack only.
bool verify_password(uid_t uid, std::string_view password);

class Service {
 public:
  Service() = default;
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // The answer (lines with their LF) to one request. verify_password: a
  // success counts only with the password the request carries, checked
  // through the daemon's own PAM service; else it is refused and forgets
  // nothing.
  std::string answer(const wire::Request &req, bool verify_password = false);
  // The answers to failed attempts that arrived together, in their order,
  // each exactly what answer() would have given it alone; but those whose
  // skip_if_locked is set are not recorded while their account is locked
  // already (answered with its state, lock_began=0), and a request's rhost
  // is counted as its source only where sources says so (none left out).
  std::vector<std::string> answer_failures(const std::vector<const wire::Request *> &reqs,
                                           const std::vector<bool> &skip_if_locked = {},
                                           const std::vector<bool> &sources = {});

 private:
  // The context, made when there is none yet; null when it cannot be.
  VarnexContext *context();
  // The feature switch, as the context keeps it.
  bool enabled();
  // answer_failures() once the switch is on.
  // sources: whether each request's rhost is counted as its source.
  std::vector<std::string> record_failures(const std::vector<const wire::Request *> &reqs,
                                           const std::vector<bool> &sources);
  std::vector<std::string> record_unless_locked(const std::vector<const wire::Request *> &reqs,
                                                const std::vector<bool> &skip_if_locked,
                                                const std::vector<bool> &sources);
  // The host's name for uid ("" for none), looked up at most once a minute:
  // each history entry names it, and one look-up through the host's user
  // databases costs more than the entry's write on a host of many sources.
  const std::string &user_name(uid_t uid);
  VarnexContext *ctx_ = nullptr;
  struct Name {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<uid_t, Name> names_;
};

}  // namespace varnexd
