// The trust registry: which accounts trust which device tokens; the listing
// of an account's trusted tokens and the sweep of vanished accounts.
#include "user.h"

#include <pwd.h>

#include <cerrno>
#include <cstdlib>

#include "helper.h"
#include "key.h"
#include "peltoplatform.h"
#include "peltovarnex_internal.h"
#include "untrusted.h"

namespace {
constexpr char kLogUnit[] = "user";

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
}  // namespace

int trust_add(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, const char *ip,
              int ip_len, const char *agent, int agent_len) {
  sqlite3_stmt *&st = ctx->stmt_trust_add;
  if (!STMT_INIT(ctx, stmt_trust_add,
                 "INSERT OR REPLACE INTO trust VALUES (?1, ?2, strftime('%s','now'), ?3, ?4)"))
    return 0;
  StmtReset reset(st);
  return BIND_UID(st, 1, uid) && BIND_BLOB(st, 2, nonce, kNonceBytes, "nonce") &&
         BIND_TEXT(st, 3, ip, ip_len, "ip") && BIND_TEXT(st, 4, agent, agent_len, "agent") &&
         stmt_done(st);
}

int trust_del_nonce(VarnexContext *ctx, const unsigned char *nonce) {
  sqlite3_stmt *&st = ctx->stmt_trust_del_nonce;
  if (!STMT_INIT(ctx, stmt_trust_del_nonce, "DELETE FROM trust WHERE nonce = ?1")) return 0;
  StmtReset reset(st);
  return BIND_BLOB(st, 1, nonce, kNonceBytes, "nonce") && stmt_done(st);
}

int trust_clean(VarnexContext *ctx) {
  if (!STMT_INIT(ctx, stmt_trust_clean, "DELETE FROM trust")) return 0;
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
  // Only a genuine token is trusted: ids are public, and a text made of an
  // id and any tag must not become another account's trusted device.
  if (!token_genuine(ctx, bytes)) return -1;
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
  if (!STMT_INIT(ctx, stmt_trust_del, "DELETE FROM trust WHERE uid = ?1 AND nonce = ?2")) return -1;
  StmtReset reset(st);
  return BIND_UID(st, 1, uid) && BIND_BLOB(st, 2, nonce, sizeof nonce, "nonce") && stmt_done(st)
             ? 0
             : -1;
}

int VarnexUntrustAll(VarnexContext *ctx, uid_t uid) {
  if (uid == kNoUid || ctx == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  sqlite3_stmt *&st = ctx->stmt_trust_del_uid;
  if (!STMT_INIT(ctx, stmt_trust_del_uid, "DELETE FROM trust WHERE uid = ?1")) return -1;
  StmtReset reset(st);
  return BIND_UID(st, 1, uid) && stmt_done(st) ? 0 : -1;
}

int VarnexIsTrusted(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len) {
  if (uid == kNoUid || ctx == nullptr || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  sqlite3_stmt *&st = ctx->stmt_trust_in;
  if (!STMT_INIT(ctx, stmt_trust_in, "SELECT count(1) FROM trust WHERE uid = ?1 AND nonce = ?2"))
    return 0;
  StmtReset reset(st);
  if (!BIND_UID(st, 1, uid) || !BIND_BLOB(st, 2, bytes, kNonceBytes, "nonce")) return 0;
  if (!stmt_row(st) || sqlite3_column_int(st, 0) != 1) return 0;
  // The row names the token by its nonce alone; a forged tag is not trusted.
  return token_genuine(ctx, bytes);
}

}  // extern "C"

namespace {

constexpr Listing kTrustListing = {
    STMT_SLOT(stmt_trust_count, "SELECT count(1) FROM trust WHERE uid = ?1"),
    STMT_SLOT(
        stmt_trust_get_all,
        "SELECT nonce, time, ip, agent FROM trust WHERE uid = ?1 ORDER BY time LIMIT ?2 OFFSET ?3"),
};

// The tokens one account trusts, oldest trust first.
int trust_get_all(VarnexContext *ctx, uid_t uid, int64_t offset, int64_t limit, int64_t *total,
                  void *data, VarnexEntryCallback cb) {
  const int bound = static_cast<int>(uid);
  return LISTING_ENTRIES(ctx, kTrustListing, &bound, offset, limit, total, EntryKey::token_id,
                         data, cb);
}

// A commit that fails (say, busy past the handler's waits) is retried this
// many times with the whole sweep before the sweep gives up.
constexpr int kSweepAttempts = 3;

enum class Account { exists, vanished, unknown };

// The user service tells a missing account from its own failure; only a
// missing one is swept, so an outage of the service cannot wipe every record.
Account lookup_account(uid_t uid) {
  PELTOUser *user = nullptr;
  int rc = PELTOUserGetByUID(uid, &user);
  if (rc == 0 && user != nullptr) {
    PELTOUserFree(user);
    return Account::exists;
  }
  return rc < 0 ? Account::unknown : Account::vanished;
}

// Ends whatever transaction a failed sweep left open on the connection, so
// later writes through the context are not silently swallowed by it.
void end_transaction(VarnexContext *ctx) {
  if (!sqlite3_get_autocommit(ctx->db)) sqlite3_exec(ctx->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// BEGIN, then the tokens and account lock of every vanished uid. 1 when the
// transaction is ready to commit.
int sweep_once(VarnexContext *ctx) {
  StmtReset reset_begin(ctx->stmt_begin);
  if (!stmt_done(ctx->stmt_begin)) return 0;
  sqlite3_stmt *list = ctx->stmt_list_user;
  StmtReset reset_list(list);
  while (stmt_step(list) == SQLITE_ROW) {
    int uid = sqlite3_column_int(list, 0);
    if (lookup_account(static_cast<uid_t>(uid)) != Account::vanished) continue;
    sqlite3_stmt *del = ctx->stmt_token_del_user;
    StmtReset reset_del(del);
    if (!BIND_UID(del, 1, static_cast<uid_t>(uid))) return 0;
    if (!stmt_done(del)) {
      VLOG("stmt_token_del_user error");
      return 0;
    }
    if (!untrusted_unlock(ctx, static_cast<uid_t>(uid))) {
      VLOG("untrusted_unlock %d error", uid);
      return 0;
    }
  }
  return 1;
}
}  // namespace

extern "C" {

int VarnexEnumTrustedTokensLimited(VarnexContext *ctx, uid_t uid, int64_t offset, int64_t limit,
                                   int64_t *total, void *data, VarnexEntryCallback cb) {
  if (ctx == nullptr || cb == nullptr || uid == static_cast<uid_t>(-1) || !open_database(ctx))
    return -1;
  return trust_get_all(ctx, uid, offset, limit, total, data, cb) ? 0 : -1;
}

int VarnexEnumTrustedTokens(VarnexContext *ctx, uid_t uid, void *data, VarnexEntryCallback cb) {
  return VarnexEnumTrustedTokensLimited(ctx, uid, 0, -1, nullptr, data, cb);
}

int VarnexStripUsers(VarnexContext *ctx) {
  if (ctx == nullptr || !open_database(ctx)) return -1;
  if (!STMT_INIT(ctx, stmt_begin, "BEGIN")) return -1;
  if (!STMT_INIT(ctx, stmt_commit, "COMMIT")) return -1;
  if (!STMT_INIT(ctx, stmt_list_user,
                 "SELECT uid FROM token UNION SELECT uid FROM trust UNION SELECT uid FROM ujail"))
    return -1;
  if (!STMT_INIT(ctx, stmt_token_del_user, "DELETE FROM token WHERE uid = ?1")) return -1;
  for (int attempt = 0; attempt < kSweepAttempts; ++attempt) {
    if (!sweep_once(ctx)) break;
    StmtReset reset_commit(ctx->stmt_commit);
    if (stmt_done(ctx->stmt_commit)) return 0;
    VLOG("stmt_commit error");
    end_transaction(ctx);
  }
  end_transaction(ctx);
  return -1;
}

uid_t VarnexGetUid(const char *name) {
  if (name == nullptr) return static_cast<uid_t>(-1);
  for (size_t size = 1024;; size *= 2) {
    char *buf = static_cast<char *>(std::malloc(size));
    if (buf == nullptr) return static_cast<uid_t>(-1);
    struct passwd pw {};
    struct passwd *found = nullptr;
    errno = 0;
    int rc = getpwnam_r(name, &pw, buf, size, &found);
    std::free(buf);
    if (rc == 0) return found != nullptr ? pw.pw_uid : static_cast<uid_t>(-1);
    // getpwnam_r reports a short buffer by its result, not always by errno.
    if (rc != ERANGE) return static_cast<uid_t>(-1);
  }
}

}  // extern "C"
