// SPDX-License-Identifier: MIT
// Replaces every global operator new and delete of the test binary (the
// sanitizers bring their own otherwise, which would not match ours). Until
// armed they are malloc, aligned_alloc and free.
#include "alloc_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Fails one chosen C++ allocation by means of a countdown that all threads share. Every form of
// operator new ends in allocate, which counts down while armed; the throwing forms turn its null
// into std::bad_alloc, the nothrow forms hand it on. A test arms with fail_nth, runs the code
// under test, then asks fired and disarms. A negative countdown means disarmed.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_fired{false};

// Null when the armed allocation is this one, or when memory is out.
void *allocate(std::size_t n, std::size_t align = 0) {
  // After fail_nth(2) two allocations succeed, the third finds 0 and fails, and the countdown
  // rests at -1. fetch_sub returns the old value, so just one of several racing threads sees the
  // 0.
  if (g_countdown.load() >= 0 && g_countdown.fetch_sub(1) == 0) {
    g_fired = true;
    return nullptr;
  }
  // operator new must return a non-null pointer even for size 0, whereas malloc(0) may return
  // null, which would look like a failure here.
  if (n == 0) n = 1;
  if (align == 0) return std::malloc(n);
  // Rounds the size up to a multiple of the alignment, as C11 aligned_alloc asks: 20 bytes at
  // alignment 16 become 32.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void *allocate_or_throw(std::size_t n, std::size_t align = 0) {
  if (void *p = allocate(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace alloc_fault {
void fail_nth(long n) {
  // Cleared before arming; in the other order another thread's failure could be erased.
  g_fired = false;
  g_countdown = n;
}
bool fired() { return g_fired; }
// Leaves g_fired as it is, so fired() still answers afterwards.
void disarm() { g_countdown = -1; }
}  // namespace alloc_fault

void *operator new(std::size_t n) { return allocate_or_throw(n); }
void *operator new[](std::size_t n) { return allocate_or_throw(n); }
// Calls allocate directly, since an exception leaving a noexcept function would end the process.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}

// free suits both malloc and aligned_alloc memory, so every form of delete may ignore size and
// alignment.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
