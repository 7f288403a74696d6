// ==== trusted-token listing, sweep, uid lookup (issue5) ====
#include <pwd.h>

#include <cerrno>
#include <cstdlib>

#include "helper.h"
#include "peltoplatform.h"
#include "untrusted.h"
#include "user.h"

namespace {
constexpr char kLogUnit[] = "user";

constexpr Listing kTrustListing = {
    &VarnexContext::stmt_trust_count, "stmt_trust_count",
    "SELECT count(1) FROM trust WHERE uid = ?1", &VarnexContext::stmt_trust_get_all,
    "stmt_trust_get_all",
    "SELECT nonce, time, ip, agent FROM trust WHERE uid = ?1 ORDER BY time LIMIT ?2 OFFSET ?3"};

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
    int rc = sqlite3_bind_int(del, 1, uid);
    if (rc != SQLITE_OK) {
      VLOG("bind uid failed: %s", sqlite3_errstr(rc));
      return 0;
    }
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
  if (!stmt_init(ctx, "BEGIN", &ctx->stmt_begin)) {
    VLOG("stmt_init(stmt_begin) error");
    return -1;
  }
  if (!stmt_init(ctx, "COMMIT", &ctx->stmt_commit)) {
    VLOG("stmt_init(stmt_commit) error");
    return -1;
  }
  if (!stmt_init(ctx,
                 "SELECT uid FROM token UNION SELECT uid FROM trust UNION SELECT uid FROM ujail",
                 &ctx->stmt_list_user)) {
    VLOG("stmt_init(stmt_list_user) error");
    return -1;
  }
  if (!stmt_init(ctx, "DELETE FROM token WHERE uid = ?1", &ctx->stmt_token_del_user)) {
    VLOG("stmt_init(stmt_token_del_user) error");
    return -1;
  }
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
