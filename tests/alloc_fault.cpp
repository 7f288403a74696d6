// Replaces the global operator new and delete of the test binary. Until
// armed they are malloc and free.
#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_fired{false};
}  // namespace

namespace alloc_fault {
void fail_nth(long n) {
  // Cleared before arming, so that a failure on another thread right after arming is not wiped
  // out.
  g_fired = false;
  g_countdown = n;
}
bool fired() { return g_fired; }
void disarm() { g_countdown = -1; }
}  // namespace alloc_fault

void *operator new(std::size_t n) {
  if (g_countdown.load() >= 0 && g_countdown.fetch_sub(1) == 0) {
    g_fired = true;
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
