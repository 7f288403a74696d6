// SPDX-License-Identifier: MIT
// The listing engine: a page of rows handed to the caller's callback, with
// the size of the whole set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "helper.h"

// Room for the token id of any nonce blob a listing can show.
inline constexpr size_t kListKeyCap = 128;
// Encodes a row's nonce blob as its token id into key; false when it does
// not fit (the row is then passed over).
bool column_token_id(Statement *stmt, int col, char *key, size_t cap, size_t *len);

// The two statements of one listing: the count of the whole set and the
// page. When uid is set it is bound to ?1 of both; limit and offset follow.
struct Listing {
  StmtSlot count;
  StmtSlot list;
};

// Stores the set's size into *total; true on success.
bool listing_count(VarnexContext *ctx, const Listing &listing, const int *uid, int64_t *total,
                   const CallSite &site = CallSite::current());
// Stores the set's size into *total when total is non-null, then prepares
// and binds the page statement, which the caller steps and resets. Logs
// under the caller's unit and line; true on success, false also when the
// page statement is still being stepped (a callback starting its own listing).
bool listing_start(VarnexContext *ctx, const Listing &listing, const int *uid, int64_t offset,
                   int64_t limit, int64_t *total, const CallSite &site = CallSite::current(),
                   int64_t window_seconds = -1);

// How an entry listing names its rows: by the token id of a nonce blob, by
// a uid shown in decimal, or by the text it holds (a source).
enum class EntryKey { token_id, uid, text };
// Starts the listing and hands each (key, time, ip, agent) row of the page
// to cb; a row whose key cannot be shown is passed over. True when the page
// ran to its end; a failed step ends it early with false.
// With window_seconds 0 or more, it is bound after limit and offset and the
// page's fifth column (a count of failures in that window) goes to each
// entry's failures.
bool listing_entries(VarnexContext *ctx, const Listing &listing, const int *uid, int64_t offset,
                     int64_t limit, int64_t *total, EntryKey key, void *data,
                     VarnexEntryCallback cb, int64_t window_seconds = -1,
                     const CallSite &site = CallSite::current());
