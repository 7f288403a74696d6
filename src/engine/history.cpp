// SPDX-License-Identifier: MIT
// The sign-in history: who tried, from where, through which service, and
// how it went.
#include "history.h"

#include <algorithm>
#include <cstring>

#include "config.h"
#include "helper.h"
#include "peltoplatform.h"

namespace {
// Keeps a table of sign-in attempts through three prepared statements held in the context: one
// inserts, one lists, one deletes by age. Each is prepared on first use, then bound, stepped and
// reset on the way out. Recording and pruning run in a write transaction and count only once it
// commits; listing opens none and hands over rows as it steps. Text is cut to a bound on the way
// in and copied out of the statement on the way back.
constexpr char kLogUnit[] = "history";

// The uid goes in as a signed number, and NULLIF turns -1 into NULL, which history_list reads back
// as kNoUid.
constexpr StmtSlot kAdd = {
    &VarnexContext::stmt_history_add,
    "INSERT INTO history VALUES (strftime('%s','now'), NULLIF(?1, -1), ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "SELECT * FROM " VARNEX_PG_SCHEMA
    ".history_add($1::bigint, $2::bytea, $3::bytea, $4::bytea, $5::bytea, $6::bytea, $7::bytea, "
    "$8::bigint)"};
// ?1 uid (-1, no account's, any), ?2 name (NULL any), ?3 address (NULL any), ?4 since,
// ?5 limit. Each filter is a column of an index that also orders by time.
constexpr StmtSlot kList = {
    &VarnexContext::stmt_history_list,
    "SELECT time, uid, name, rhost, service, ruser, tty, host, outcome FROM history "
    "WHERE (?1 = -1 OR uid = ?1) AND (?2 IS NULL OR name = ?2) AND (?3 IS NULL OR rhost = ?3) "
    "AND time >= ?4 ORDER BY time DESC, rowid DESC LIMIT ?5",
    "SELECT time, uid, name, rhost, service, ruser, tty, host, outcome FROM " VARNEX_PG_SCHEMA
    ".history WHERE ($1::bigint = -1 OR uid = $1::bigint) AND ($2::bytea IS NULL OR name = "
    "$2::bytea) AND ($3::bytea IS NULL OR rhost = $3::bytea) AND time >= $4::bigint "
    "ORDER BY time DESC, id DESC " PG_PAGE("$5", "0")};
// RETURNING 1 yields one row per deletion, which is how history_prune counts. On the server, SKIP
// LOCKED passes over rows another transaction holds, so a batch can come back short while old rows
// remain.
constexpr StmtSlot kPrune = {
    &VarnexContext::stmt_history_prune,
    "DELETE FROM history WHERE rowid IN (SELECT rowid FROM history WHERE time < "
    "strftime('%s','now') - ?1 ORDER BY time LIMIT ?2) RETURNING 1",
    "DELETE FROM " VARNEX_PG_SCHEMA
    ".history WHERE id = ANY (ARRAY(SELECT id FROM " VARNEX_PG_SCHEMA
    ".history WHERE time < " PG_NOW
    " - $1::bigint ORDER BY time LIMIT $2::bigint FOR UPDATE SKIP "
    "LOCKED)) RETURNING 1"};

// A caller's text as kept: at most the bound, never a partial character
// at the cut, and empty for null.
int kept_length(const char *text) {
  if (text == nullptr) return 0;
  // Looking one byte past the bound tells a text that just fits from one that must be cut, without
  // scanning all of a long one.
  size_t n = strnlen(text, VARNEX_HISTORY_TEXT_MAX + 1);
  if (n <= VARNEX_HISTORY_TEXT_MAX) return static_cast<int>(n);
  // text[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back,
  // so a three-byte character starting at the bound minus 1 is left out whole.
  n = VARNEX_HISTORY_TEXT_MAX;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return static_cast<int>(n);
}

bool bind_kept(Statement *st, int index, const char *text, const char *what) {
  return bind_text(st, index, text != nullptr ? text : "", kept_length(text), what);
}

// The copy outlives the column's own buffer, but only until keep is assigned again, so each column
// of a row needs its own string.
const char *text_column(Statement *st, int col, std::string *keep) {
  size_t len = 0;
  const char *text = st->column_text(col, &len);
  keep->assign(text != nullptr ? text : "", text != nullptr ? len : 0);
  return keep->c_str();
}
}  // namespace

bool history_record(VarnexContext *ctx, const VarnexHistoryEntry &e) {
  char host[64] = "localhost";
  if (PELTOLnxGetHostname(host) < 0) std::strcpy(host, "localhost");
  host[sizeof host - 1] = '\0';
  Transaction tx(ctx);
  if (!tx.ok()) return false;
  Statement *st = stmt_prepare(ctx, kAdd);
  if (st == nullptr) return false;
  // Destroyed before tx, so on an early return the statement is reset before the rollback.
  StmtReset reset(st);
  bool bound = bind_uid(st, 1, e.uid) && bind_kept(st, 2, e.user, "name") &&
               bind_kept(st, 3, e.rhost, "rhost") && bind_kept(st, 4, e.service, "service") &&
               bind_kept(st, 5, e.ruser, "ruser") && bind_kept(st, 6, e.tty, "tty") &&
               bind_kept(st, 7, host, "host") && bind_int64(st, 8, e.outcome, "outcome");
  if (!bound) return false;
  if (!stmt_done(st)) {
    VLOG("stmt_done(%s) error", slot_name(kAdd.slot));
    return false;
  }
  return tx.commit();
}

bool history_list(VarnexContext *ctx, const VarnexHistoryFilter &f, void *data,
                  VarnexHistoryCallback cb) {
  Statement *st = stmt_prepare(ctx, kList);
  if (st == nullptr) return false;
  StmtReset reset(st);
  bool bound = bind_uid(st, 1, f.uid) && bind_text(st, 2, f.user, -1, "name") &&
               bind_text(st, 3, f.rhost, -1, "rhost") &&
               bind_int64(st, 4, std::max<int64_t>(f.since, 0), "since") &&
               bind_int64(st, 5, f.limit, "limit");
  if (!bound) return false;
  std::string user, rhost, service, ruser, tty, host;
  for (;;) {
    switch (stmt_step(st)) {
      case Step::done:
        return true;
      case Step::error:
        VLOG("stmt_step(%s) error", slot_name(kList.slot));
        return false;
      case Step::row:
        break;
    }
    VarnexHistoryEntry e{};
    e.time = st->column_int64(0);
    // The cast undoes the signed form bind_uid stores: -1294967296 becomes uid 3000000000 again.
    e.uid = st->column_is_null(1) ? kNoUid : static_cast<uid_t>(st->column_int64(1));
    e.user = text_column(st, 2, &user);
    e.rhost = text_column(st, 3, &rhost);
    e.service = text_column(st, 4, &service);
    e.ruser = text_column(st, 5, &ruser);
    e.tty = text_column(st, 6, &tty);
    e.host = text_column(st, 7, &host);
    e.outcome = static_cast<int>(st->column_int64(8));
    // The entry's texts are overwritten by the next row, so cb must copy what it wants to keep.
    if (cb(data, &e) != 0) return true;
  }
}

int64_t history_prune(VarnexContext *ctx, uint32_t days, int64_t batch) {
  Transaction tx(ctx);
  if (!tx.ok()) return -1;
  Statement *st = stmt_prepare(ctx, kPrune);
  if (st == nullptr) return -1;
  StmtReset reset(st);
  // Widened before multiplying: in 32 bits the seconds would wrap from 49711 days on.
  if (!bind_int64(st, 1, int64_t{days} * 86400, "age") || !bind_int64(st, 2, batch, "batch"))
    return -1;
  int64_t gone = 0;
  for (;;) {
    const Step step = stmt_step(st);
    if (step == Step::row) {
      ++gone;
      continue;
    }
    if (step == Step::error) {
      VLOG("stmt_step(%s) error", slot_name(kPrune.slot));
      return -1;
    }
    break;
  }
  return tx.commit() ? gone : -1;
}

bool history_prune_all(VarnexContext *ctx, uint32_t days) {
  for (int i = 0; i < kHistoryPruneBatches; ++i) {
    const int64_t gone = history_prune(ctx, days, kHistoryPruneBatch);
    if (gone < 0) return false;
    // With 12000 old rows the batches delete 5000, 5000 and 2000, and the third ends the sweep.
    // Batches already committed stay deleted if a later one fails.
    if (gone < kHistoryPruneBatch) return true;
  }
  return true;  // the next sweep takes up the rest
}
