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
// (each sweep takes one batch, so no sweep holds the writers long); true
// when the delete ran.
bool history_prune(VarnexContext *ctx, uint32_t days, int64_t batch);
// What the sweep keeps, in days, and how many rows one of its writes drops.
inline constexpr uint32_t kHistoryDays = 30;
inline constexpr int64_t kHistoryPruneBatch = 5000;
