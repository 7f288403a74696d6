// SPDX-License-Identifier: MIT
// The sign-in history: one row per attempt, listed newest first as a stream,
// pruned by age in batches.
#pragma once

#include <cstdint>

#include "context.h"
#include "peltovarnex.h"

// Writes entry with the store's clock and this host's name; true on success.
bool history_record(VarnexContext *ctx, const VarnexHistoryEntry &entry);
// Gives cb the rows filter selects, newest first; true when the listing ran
// to its end or cb stopped it.
bool history_list(VarnexContext *ctx, const VarnexHistoryFilter &filter, void *data,
                  VarnexHistoryCallback cb);
// Deletes up to batch of the oldest rows past days, in one write of its own
// (so that no write holds the others long); the count deleted, -1 when the
// delete failed.
int64_t history_prune(VarnexContext *ctx, uint32_t days, int64_t batch);
// The sweep's prune: batches until one comes back short, at most
// kHistoryPruneBatches of them (the next sweep takes up the rest); true
// when every batch ran.
bool history_prune_all(VarnexContext *ctx, uint32_t days);
// How many rows one of the sweep's writes drops (what it keeps is the
// setting history-days).
inline constexpr int64_t kHistoryPruneBatch = 5000;
inline constexpr int kHistoryPruneBatches = 200;
