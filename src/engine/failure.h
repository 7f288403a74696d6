// The failure path both lockouts share: failed attempts recorded in one
// write transaction, the owners notified after its commit.
#pragma once

#include <cstddef>

#include "helper.h"
#include "peltovarnex.h"

// VarnexRecordFailures' work (see the header); a transaction that cannot
// begin or commit is logged under the caller's unit and line. May throw
// (out of memory): the caller's entry guard answers for it.
int record_failures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n, VarnexFailure *out,
                    const CallSite &site = CallSite::current());
