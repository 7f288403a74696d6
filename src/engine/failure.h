// SPDX-License-Identifier: MIT
// The failure path both lockouts share: failed attempts recorded in one
// write transaction, the owners notified after its commit.
#pragma once

#include <cstddef>

#include "helper.h"
#include "peltovarnex.h"

// Records the n attempts (attempts non-null when n > 0) in one write and
// fills out[0..n-1] with their results; false when nothing was recorded
// (every out[i] then failed). A transaction that cannot begin or commit is
// logged under the caller's unit and line. May throw (out of memory): the
// caller's entry guard answers for it.
// With sources, each attempt also counts for its address's source, and one
// at a name the host does not know (uid kNoUid, no token) counts there
// alone.
bool record_failures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                     VarnexFailure *out, bool sources = false,
                     const CallSite &site = CallSite::current());
// One attempt as record_failures records it; true when its result is 0.
bool record_failure(VarnexContext *ctx, const VarnexAttempt &attempt,
                    const CallSite &site = CallSite::current());
// Sets every out[0..n-1] to a failure.
void fail_all(VarnexFailure *out, size_t n);
