// SPDX-License-Identifier: MIT
#include "listing.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec.h"

// Reads pages of rows from prepared statements and hands each row to a callback. listing_entries
// calls listing_start, which can first run listing_count for the size of the whole set, then binds
// the page statement and leaves it in its context slot. listing_entries steps it from there,
// turning column 0 into a key through column_token_id, a text copy or a decimal uid. The statement
// belongs to the context, so one page of a listing must end and be reset before the next starts.
bool column_token_id(Statement *stmt, int col, char *key, size_t cap, size_t *len) {
  size_t n = 0;
  auto nonce = static_cast<const unsigned char *>(stmt->column_blob(col, &n));
  int written = encode_base64(nonce, n, key, cap);
  // Unpadded base64 of n bytes takes (4n + 2) / 3 characters, so 16 bytes give 22; any other count
  // fails the row.
  if (written < 0 || static_cast<size_t>(written) != (4 * n + 2) / 3) return false;
  *len = static_cast<size_t>(written);
  return true;
}

bool listing_count(VarnexContext *ctx, const Listing &listing, const int *uid, int64_t *total,
                   const CallSite &site) {
  Statement *count = stmt_prepare(ctx, listing.count, site);
  if (count == nullptr) return false;
  StmtReset reset(count);
  if (uid != nullptr && !bind_uid(count, 1, static_cast<uid_t>(*uid), site)) return false;
  if (!stmt_row(count)) {
    log_at(site, "stmt_row(%s) error", slot_name(listing.count.slot));
    return false;
  }
  *total = count->column_int64(0);
  return true;
}

bool listing_start(VarnexContext *ctx, const Listing &listing, const int *uid, int64_t offset,
                   int64_t limit, int64_t *total, const CallSite &site, int64_t window_seconds) {
  // A callback that starts the listing it is called from must not rebind
  // the statement the outer listing steps: that one would start over.
  Statement *running = ctx->*listing.list.slot;
  if (running != nullptr && running->busy()) {
    log_at(site, "%s already running", slot_name(listing.list.slot));
    return false;
  }
  // The total is stored before the page is prepared, so it may be set even when this returns
  // false.
  if (total != nullptr && !listing_count(ctx, listing, uid, total, site)) return false;
  Statement *list = stmt_prepare(ctx, listing.list, site);
  if (list == nullptr) return false;
  int next = 1;
  // next advances past ?1 only when a uid is bound: limit, offset and window are ?2 to ?4 with a
  // uid, ?1 to ?3 without.
  if ((uid == nullptr || bind_uid(list, next++, static_cast<uid_t>(*uid), site)) &&
      bind_int64(list, next++, limit, "limit", site) &&
      bind_int64(list, next++, offset, "offset", site) &&
      (window_seconds < 0 || bind_int64(list, next, window_seconds, "minute", site)))
    return true;
  // The caller resets the statement only after true, so a failed bind must reset it here.
  list->reset();
  return false;
}

bool listing_entries(VarnexContext *ctx, const Listing &listing, const int *uid, int64_t offset,
                     int64_t limit, int64_t *total, EntryKey key, void *data,
                     VarnexEntryCallback cb, int64_t window_seconds, const CallSite &site) {
  if (!listing_start(ctx, listing, uid, offset, limit, total, site, window_seconds)) return false;
  Statement *stmt = ctx->*listing.list.slot;
  StmtReset reset(stmt);
  Step rc;
  while ((rc = stmt_step(stmt)) == Step::row) {
    char text[kListKeyCap];
    VarnexEntry entry{};
    if (key == EntryKey::token_id) {
      // A skipped row still uses up a place in the page's limit, so cb may run fewer times than
      // limit.
      if (!column_token_id(stmt, 0, text, sizeof text, &entry.key_len)) continue;
    } else if (key == EntryKey::text) {
      size_t len = 0;
      const char *held = column_text(stmt, 0, &len);
      if (held == nullptr || len >= sizeof text) continue;
      std::memcpy(text, held, len);
      entry.key_len = len;
    } else {
      // uids are stored by their 32 bits as signed integers; show them unsigned.
      auto value = static_cast<unsigned>(static_cast<int>(stmt->column_int64(0)));
      entry.key_len = static_cast<size_t>(std::snprintf(text, 21, "%u", value));
    }
    // The key points into this iteration's buffer and may lack a terminator: cb must go by key_len
    // and copy what it keeps.
    entry.key = text;
    entry.time = static_cast<time_t>(stmt->column_int64(1));
    entry.ip = column_text(stmt, 2, &entry.ip_len);
    entry.agent = column_text(stmt, 3, &entry.agent_len);
    if (window_seconds >= 0) {
      int64_t failures = stmt->column_int64(4);
      entry.failures = static_cast<uint32_t>(failures < UINT32_MAX ? failures : UINT32_MAX);
    }
    cb(data, &entry);
  }
  // A page cut short by a failed step is a failure; its rows stay handed out.
  return rc == Step::done;
}
