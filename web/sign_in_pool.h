// SPDX-License-Identifier: MIT
// Sign-ins on threads of their own: a PAM stack may take seconds (a fail
// delay, a directory that answers slowly), and those seconds must not be
// taken from the requests that only check a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sign_in.h"

namespace varnexweb {

struct SignInLimits {
  int threads = 4;      // checks running at once
  int queue = 8;        // checks that may wait for a thread
  int per_address = 2;  // checks running or waiting for one client address
  // How long a request waits for its answer; the check itself goes on and
  // holds its place in the limits until the stack returns.
  std::chrono::milliseconds wait{30'000};
  // A failed check holds its thread until this long after it began, so that
  // a locked account (refused at once) and a wrong password (after the
  // password module's delay) answer alike; on the pool, those waits count
  // against its limits and never take a thread that checks sessions.
  std::chrono::milliseconds fail_delay{0};
};

class SignInPool {
 public:
  SignInPool(std::unique_ptr<SignIn> inner, SignInLimits limits);
  ~SignInPool();
  SignInPool(const SignInPool &) = delete;
  SignInPool &operator=(const SignInPool &) = delete;

  // The check's result; nullopt when the pool is full, the address has as
  // many checks under way as it may, or the answer took longer than the
  // wait. Clears the password and the token in req before returning.
  std::optional<SignInResult> check(SignInRequest &req);

 private:
  struct Job;
  void work();

  std::unique_ptr<SignIn> inner_;
  SignInLimits limits_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, int> per_address_;
  int under_way_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace varnexweb
