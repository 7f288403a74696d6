// SPDX-License-Identifier: MIT
// A fault switch for C++ allocations: the test binary's operator new fails
// one chosen allocation with std::bad_alloc, as running out of memory would.
#pragma once

namespace alloc_fault {

// The nth operator new from now (0: the next one, on any thread) throws.
void fail_nth(long n);
// Whether the armed allocation was reached and failed.
bool fired();
void disarm();

}  // namespace alloc_fault
