// The trust registry: which accounts trust which device tokens.
#include "user.h"

#include "helper.h"
#include "key.h"
#include "peltovarnex_internal.h"

namespace {
constexpr char kLogUnit[] = "user";

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
}  // namespace

int trust_add(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, const char *ip,
              int ip_len, const char *agent, int agent_len) {
  sqlite3_stmt *&st = ctx->stmt_trust_add;
  if (!stmt_init(ctx, "INSERT OR REPLACE INTO trust VALUES (?1, ?2, strftime('%s','now'), ?3, ?4)",
                 &st)) {
    VLOG("stmt_init(stmt_trust_add) error");
    return 0;
  }
  StmtReset reset(st);
  return BIND_UID(st, 1, uid) && BIND_BLOB(st, 2, nonce, kNonceBytes, "nonce") &&
         BIND_TEXT(st, 3, ip, ip_len, "ip") && BIND_TEXT(st, 4, agent, agent_len, "agent") &&
         stmt_done(st);
}

int trust_del_nonce(VarnexContext *ctx, const unsigned char *nonce) {
  sqlite3_stmt *&st = ctx->stmt_trust_del_nonce;
  if (!stmt_init(ctx, "DELETE FROM trust WHERE nonce = ?1", &st)) {
    VLOG("stmt_init(stmt_trust_del_nonce) error");
    return 0;
  }
  StmtReset reset(st);
  return BIND_BLOB(st, 1, nonce, kNonceBytes, "nonce") && stmt_done(st);
}

int trust_clean(VarnexContext *ctx) {
  if (!stmt_init(ctx, "DELETE FROM trust", &ctx->stmt_trust_clean)) {
    VLOG("stmt_init(stmt_trust_clean) error");
    return 0;
  }
  StmtReset reset(ctx->stmt_trust_clean);
  return stmt_done(ctx->stmt_trust_clean);
}

extern "C" {

int VarnexTrust(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len,
                const char *ip, int ip_len, const char *agent, int agent_len) {
  if (uid == kNoUid || ctx == nullptr || token == nullptr || token_len != kTokenLen) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  // No transaction: a failed trust_add leaves the touched row as it is.
  if (!token_touch(ctx, bytes, uid, ip, ip_len, agent, agent_len)) return -1;
  return trust_add(ctx, uid, bytes, ip, ip_len, agent, agent_len) ? 0 : -1;
}

int VarnexUntrust(VarnexContext *ctx, uid_t uid, const char *id, size_t id_len) {
  if (uid == kNoUid || ctx == nullptr || id == nullptr || id_len != kIdLen) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  sqlite3_stmt *&st = ctx->stmt_trust_del;
  if (!stmt_init(ctx, "DELETE FROM trust WHERE uid = ?1 AND nonce = ?2", &st)) {
    VLOG("stmt_init(stmt_trust_del) error");
    return -1;
  }
  StmtReset reset(st);
  return BIND_UID(st, 1, uid) && BIND_BLOB(st, 2, nonce, sizeof nonce, "nonce") && stmt_done(st)
             ? 0
             : -1;
}

int VarnexUntrustAll(VarnexContext *ctx, uid_t uid) {
  if (uid == kNoUid || ctx == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  sqlite3_stmt *&st = ctx->stmt_trust_del_uid;
  if (!stmt_init(ctx, "DELETE FROM trust WHERE uid = ?1", &st)) {
    VLOG("stmt_init(stmt_trust_del_uid) error");
    return -1;
  }
  StmtReset reset(st);
  return BIND_UID(st, 1, uid) && stmt_done(st) ? 0 : -1;
}

int VarnexIsTrusted(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len) {
  if (uid == kNoUid || ctx == nullptr || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  sqlite3_stmt *&st = ctx->stmt_trust_in;
  if (!stmt_init(ctx, "SELECT count(1) FROM trust WHERE uid = ?1 AND nonce = ?2", &st)) {
    VLOG("stmt_init(stmt_trust_in) error");
    return 0;
  }
  StmtReset reset(st);
  if (!BIND_UID(st, 1, uid) || !BIND_BLOB(st, 2, bytes, kNonceBytes, "nonce")) return 0;
  return stmt_row(st) && sqlite3_column_int(st, 0) == 1;
}

}  // extern "C"
