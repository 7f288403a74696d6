// SPDX-License-Identifier: MIT
#include "sign_in_pool.h"

#include <string.h>

namespace varnexweb {
namespace {

// Runs slow password checks on a fixed set of threads while the calling request waits for a
// limited time. check copies the request into a shared Job and queues it; work runs the inner
// check without holding mu_, then stores the result under it and wakes the waiters. mu_ also
// guards the queue, the counts and the stopping flag.
void wipe(std::string &s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

struct SignInPool::Job {
  SignInRequest req;
  SignInResult result;
  bool done = false;
};

SignInPool::SignInPool(std::unique_ptr<SignIn> inner, SignInLimits limits)
    : inner_(std::move(inner)), limits_(limits) {
  for (int i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { work(); });
}

SignInPool::~SignInPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto &t : threads_) t.join();
  for (auto &j : queue_) wipe(j->req.password), wipe(j->req.token);
}

std::optional<SignInResult> SignInPool::check(SignInRequest &req) {
  auto job = std::make_shared<Job>();
  std::unique_lock<std::mutex> lock(mu_);
  // Running checks count as well as queued ones: with 4 threads and a queue of 8, a thirteenth is
  // refused.
  const bool room = !stopping_ && under_way_ < limits_.threads + limits_.queue &&
                    per_address_[req.rhost] < limits_.per_address;
  if (!room) {
    if (per_address_[req.rhost] == 0) per_address_.erase(req.rhost);
    lock.unlock();
    wipe(req.password);
    wipe(req.token);
    return std::nullopt;
  }
  job->req = req;
  wipe(req.password);
  wipe(req.token);
  ++under_way_;
  ++per_address_[req.rhost];
  queue_.push_back(job);
  work_cv_.notify_one();
  // After a timeout the worker still shares ownership of the job, so it can finish and release the
  // counts.
  if (!done_cv_.wait_for(lock, limits_.wait, [&] { return job->done; })) return std::nullopt;
  return std::move(job->result);
}

void SignInPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    SignInResult r = inner_->check(job->req);
    if (!r.ok) std::this_thread::sleep_until(began + limits_.fail_delay);
    lock.lock();
    job->result = std::move(r);
    job->done = true;
    --under_way_;
    if (--per_address_[job->req.rhost] <= 0) per_address_.erase(job->req.rhost);
    done_cv_.notify_all();
  }
}

}  // namespace varnexweb
