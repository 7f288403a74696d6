// ==== token listing (issue5) ====
#include "helper.h"

namespace {
constexpr char kLogUnit[] = "key";

// token_get_all reads the page query's columns by position, 0 for nonce to 4 for agent, so a
// change to the SELECT list must be matched there.
constexpr Listing kTokenListing = {
    &VarnexContext::stmt_token_count, "stmt_token_count", "SELECT count(1) FROM token",
    &VarnexContext::stmt_token_get_all, "stmt_token_get_all",
    "SELECT nonce, ctime, atime, ip, agent FROM token ORDER BY atime LIMIT ?1 OFFSET ?2"};

// Every token, least recently used first.
int token_get_all(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                  VarnexTokenInfoCallback cb) {
  if (!LISTING_START(ctx, kTokenListing, nullptr, offset, limit, total)) return 0;
  sqlite3_stmt *st = ctx->stmt_token_get_all;
  StmtReset reset(st);
  while (stmt_step(st) == SQLITE_ROW) {
    // The id buffer belongs to one pass of the loop, and ip and agent point into the statement's
    // current row, so what the callback receives lasts only until it returns.
    char id[kListKeyCap];
    VarnexTokenInfo info{};
    // A row whose nonce yields no id is passed over, yet count(1) still includes it, so total can
    // exceed the number of callbacks.
    if (!column_token_id(st, 0, id, sizeof id, &info.id_len)) continue;
    info.id = id;
    info.ctime = static_cast<time_t>(sqlite3_column_int64(st, 1));
    info.atime = static_cast<time_t>(sqlite3_column_int64(st, 2));
    info.ip = column_text(st, 3, &info.ip_len);
    info.agent = column_text(st, 4, &info.agent_len);
    cb(data, &info);
  }
  return 1;
}
}  // namespace

extern "C" {

int VarnexEnumTokensLimited(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total,
                            void *data, VarnexTokenInfoCallback cb) {
  if (ctx == nullptr || cb == nullptr || !open_database(ctx)) return -1;
  // The internal 1 or 0 becomes the public 0 or -1.
  return token_get_all(ctx, offset, limit, total, data, cb) ? 0 : -1;
}

int VarnexEnumTokens(VarnexContext *ctx, void *data, VarnexTokenInfoCallback cb) {
  return VarnexEnumTokensLimited(ctx, 0, -1, nullptr, data, cb);
}

}  // extern "C"
