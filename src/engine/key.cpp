// SPDX-License-Identifier: MIT
// The signing key: sealed in table sig under the wrapping key, which lives
// in a file of its own, and unsealed into guarded memory for one tag at a
// time. Also the statements on table token.
#include "key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "codec.h"
#include "common.h"
#include "helper.h"
#include "listing.h"
#include "mail.h"
#include "state.h"
#include "user.h"

namespace {
constexpr char kLogUnit[] = "key";

constexpr size_t kSealedBytes = crypto_secretbox_MACBYTES + kSigningKeyBytes;
constexpr size_t kBoxNonceBytes = crypto_secretbox_NONCEBYTES;
static_assert(kSealedBytes == 80 && kBoxNonceBytes == 24);
static_assert(crypto_secretbox_KEYBYTES == kWrapKeyBytes);

// ---- the wrapping key file ----

enum class WrapRead { ok, missing, bad };

// Reads the key file into key. A missing file is reported as missing (and
// logged unless the caller may create it); anything else that keeps the key
// from being exactly kWrapKeyBytes is logged, never the bytes.
WrapRead read_wrap_key(const char *path, unsigned char *key, bool may_create) {
  // Only a private file of root's, in directories no one else may change.
  varnex::UniqueFd guard(varnex::open_state(path, O_RDONLY, varnex::Access::secret));
  const int fd = guard.fd;
  if (fd < 0) {
    bool missing = errno == ENOENT;
    if (!missing || !may_create) VLOG("cannot read wrap key %s: %m", path);
    return missing ? WrapRead::missing : WrapRead::bad;
  }
  ssize_t got = varnex::read_full(fd, key, kWrapKeyBytes);
  unsigned char extra = 0;
  ssize_t more = got < 0 ? 0 : varnex::read_full(fd, &extra, 1);
  sodium_memzero(&extra, sizeof extra);
  WrapRead result = WrapRead::ok;
  if (got < 0 || more < 0) {
    VLOG("cannot read wrap key %s: %m", path);
    result = WrapRead::bad;
  } else if (got != static_cast<ssize_t>(kWrapKeyBytes) || more != 0) {
    struct stat st {};
    fstat(fd, &st);
    VLOG("wrap key %s holds %lld bytes, not %zu", path, static_cast<long long>(st.st_size),
         kWrapKeyBytes);
    result = WrapRead::bad;
  }
  return result;
}

// Creates the key file from the random source. The file appears complete or
// not at all (written, synced, then linked into place without replacing
// anything), so of two processes that start together the one that loses the
// race reads the winner's key. key then holds the file's key; 1 on success.
int create_wrap_key(const char *dir, const char *path, unsigned char *key) {
  varnex::make_parent_dirs(dir);
  // The directory also holds the mail map for others to read; the key
  // file's own mode protects the key.
  if (mkdir(dir, 0755) == 0) {
    chmod(dir, 0755);
  } else if (errno != EEXIST) {
    VLOG("cannot create wrap key %s: %m", path);
    return 0;
  }
  char tmp[PATH_MAX];
  int n = std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    VLOG("cannot create wrap key %s: path too long", path);
    return 0;
  }
  int fd = mkstemp(tmp);
  if (fd < 0) {
    VLOG("cannot create wrap key %s: %m", path);
    return 0;
  }
  randombytes_buf(key, kWrapKeyBytes);
  int ok = fchmod(fd, 0600) == 0 && varnex::write_all(fd, key, kWrapKeyBytes) && fsync(fd) == 0;
  int saved = errno;
  close(fd);
  if (ok) {
    ok = link(tmp, path) == 0;
    saved = errno;
  }
  unlink(tmp);
  if (ok) {
    varnex::fsync_dir(dir);
    return 1;
  }
  sodium_memzero(key, kWrapKeyBytes);
  if (saved == EEXIST) return read_wrap_key(path, key, false) == WrapRead::ok;
  errno = saved;
  VLOG("cannot create wrap key %s: %m", path);
  return 0;
}

// Loads the wrapping key into key (guarded, kWrapKeyBytes) and makes it
// read-only. Only sealing may create the file: were opening to create one,
// a deleted key file would silently strand the sealed signing key.
int load_wrap_key(GuardedKey &key, bool may_create) {
  char dir[PATH_MAX];
  char path[PATH_MAX];
  if (varnex_root_path(kWrapKeyDir, dir, sizeof dir) != 0 ||
      varnex_root_path(kWrapKeyFile, path, sizeof path) != 0) {
    VLOG("cannot read wrap key %s: path too long", kWrapKeyFile);
    return 0;
  }
  if (!key.ok()) {
    VLOG("sodium_malloc failed.");
    return 0;
  }
  WrapRead read = read_wrap_key(path, key.get(), may_create);
  int ok = read == WrapRead::ok;
  if (read == WrapRead::missing && may_create) ok = create_wrap_key(dir, path, key.get());
  return ok && key.readonly();
}

// One use of the context's wrapping key: read from the file on the first
// use (only sealing may create the file), then kept in its guarded page,
// which is readable while a use holds it and inaccessible between uses.
class WrapKeyUse {
 public:
  WrapKeyUse(VarnexContext *ctx, bool may_create) {
    if (ctx->wrap_key == nullptr) {
      GuardedKey fresh(kWrapKeyBytes);
      if (!load_wrap_key(fresh, may_create)) return;  // loaded read-only
      ctx->wrap_key = fresh.release();
    } else if (sodium_mprotect_readonly(ctx->wrap_key) != 0) {
      VLOG("sodium_mprotect_readonly failed: %m");
      return;
    }
    key_ = ctx->wrap_key;
  }
  ~WrapKeyUse() {
    if (key_ != nullptr) sodium_mprotect_noaccess(key_);
  }
  WrapKeyUse(const WrapKeyUse &) = delete;
  WrapKeyUse &operator=(const WrapKeyUse &) = delete;

  const unsigned char *get() const { return key_; }

 private:
  unsigned char *key_ = nullptr;
};

// ---- the signing key in table sig ----

// The number of rows in sig; -1 (logged) when it cannot be read.
int sig_rows(VarnexContext *ctx) {
  Statement *st =
      stmt_prepare(ctx, {&VarnexContext::stmt_sig_exist, "SELECT count(1) FROM sig LIMIT 1",
                         "SELECT count(1) FROM " VARNEX_PG_SCHEMA ".signing_key()"});
  if (st == nullptr) return -1;
  StmtReset reset(st);
  if (!stmt_row(st)) return -1;
  return static_cast<int>(st->column_int64(0));
}

// Stores the bound stmt_sig_set in place of every row sig holds and deletes
// every token (cascading to trust, tfail and tjail), all in one write
// transaction. Another party may have left more than one row (NULLs in x
// never conflict under UNIQUE, so REPLACE alone would keep them). Unless
// replace, a key that another process stored since the caller looked is
// kept and nothing is written. 1 on success.
int sig_store(VarnexContext *ctx, bool replace) {
  Statement *clear =
      stmt_prepare(ctx, {&VarnexContext::stmt_sig_del, "DELETE FROM sig", "DELETE FROM sig"});
  Statement *clean = stmt_prepare(
      ctx, {&VarnexContext::stmt_token_clean, "DELETE FROM token", "DELETE FROM token"});
  if (clear == nullptr || clean == nullptr) return 0;
  StmtReset reset_clear(clear);
  StmtReset reset_clean(clean);
  Transaction tx(ctx, WriterKind::signing_key);
  if (!tx.ok()) return 0;
  if (!replace) {
    int rows = sig_rows(ctx);
    if (rows < 0) return 0;
    if (rows == 1) return 1;  // the rollback ends the read-only transaction
  }
  return stmt_done(clear) && stmt_done(ctx->stmt_sig_set) && stmt_done(clean) && tx.commit();
}

// The one row of sig into row (the sealed key, then its box nonce); none
// when sig holds no row or several. One statement: a tag needs no separate
// look at whether the key exists.
KeyLoad read_sig_row(VarnexContext *ctx, unsigned char *row) {
  Statement *st =
      stmt_prepare(ctx, {&VarnexContext::stmt_sig_get, "SELECT key, nonce FROM sig LIMIT 2",
                         "SELECT key, nonce FROM " VARNEX_PG_SCHEMA ".signing_key()"});
  if (st == nullptr) return KeyLoad::failed;
  StmtReset reset(st);
  Step rc = stmt_step(st);
  if (rc == Step::done) return KeyLoad::none;
  if (rc != Step::row) return KeyLoad::failed;
  // The row is copied out, for the step that makes sure it is the only one.
  size_t sealed_len = 0;
  size_t box_nonce_len = 0;
  const void *sealed_col = st->column_blob(0, &sealed_len);
  const void *box_nonce_col = st->column_blob(1, &box_nonce_len);
  bool sized = sealed_len == kSealedBytes && box_nonce_len == kBoxNonceBytes;
  if (sized) {
    std::memcpy(row, sealed_col, kSealedBytes);
    std::memcpy(row + kSealedBytes, box_nonce_col, kBoxNonceBytes);
  }
  rc = stmt_step(st);
  if (rc == Step::row) return KeyLoad::none;  // several rows are no key
  if (rc != Step::done) return KeyLoad::failed;
  if (!sized) {
    VLOG("size mismatch: except %zu %zu, got %zu %zu", kSealedBytes, kBoxNonceBytes, sealed_len,
         box_nonce_len);
    return KeyLoad::failed;
  }
  return KeyLoad::ok;
}

// Opens the sealed signing key into key (kSigningKeyBytes, writable). A
// box that does not open under a kept wrapping key is tried once more with
// the file read again: the host may have been re-keyed since. A box that
// does not open (another wrapping key, altered data) is silent: the caller
// reports the failed load.
bool unseal(VarnexContext *ctx, const unsigned char *sealed, const unsigned char *box_nonce,
            unsigned char *key) {
  const bool kept = ctx->wrap_key != nullptr;
  for (int attempt = 0; attempt < (kept ? 2 : 1); ++attempt) {
    if (attempt > 0) forget_wrap_key(ctx);
    WrapKeyUse wrap(ctx, false);
    if (wrap.get() == nullptr) return false;
    if (crypto_secretbox_open_easy(key, sealed, kSealedBytes, box_nonce, wrap.get()) == 0)
      return true;
  }
  return false;
}

// One use of the context's signing key: the row in sig is read; while it
// is the row the kept key came from, the kept page is made readable, else
// the row is unsealed into a new page that replaces it. The page is
// inaccessible again when the use ends.
class SigningKeyUse {
 public:
  explicit SigningKeyUse(VarnexContext *ctx) {
    unsigned char row[kSealedBytes + kBoxNonceBytes];
    load_ = read_sig_row(ctx, row);
    if (load_ != KeyLoad::ok) return;
    if (ctx->signing_key != nullptr && sodium_memcmp(row, ctx->signing_row, sizeof row) == 0) {
      if (sodium_mprotect_readonly(ctx->signing_key) != 0) {
        VLOG("sodium_mprotect_readonly failed: %m");
        load_ = KeyLoad::failed;
        return;
      }
      key_ = ctx->signing_key;
      return;
    }
    GuardedKey fresh(kSigningKeyBytes);
    if (!fresh.ok()) {
      VLOG("sodium_malloc failed.");
      load_ = KeyLoad::failed;
      return;
    }
    if (!unseal(ctx, row, row + kSealedBytes, fresh.get()) || !fresh.readonly()) {
      load_ = KeyLoad::failed;
      return;
    }
    forget_signing_key(ctx);
    ctx->signing_key = fresh.release();
    std::memcpy(ctx->signing_row, row, sizeof row);
    key_ = ctx->signing_key;
  }
  ~SigningKeyUse() {
    if (key_ != nullptr) sodium_mprotect_noaccess(key_);
  }
  SigningKeyUse(const SigningKeyUse &) = delete;
  SigningKeyUse &operator=(const SigningKeyUse &) = delete;

  KeyLoad load() const { return load_; }
  const unsigned char *get() const { return key_; }

 private:
  KeyLoad load_ = KeyLoad::failed;
  unsigned char *key_ = nullptr;
};

enum class Tag { ok, no_key, hash_failed };

// The tag of a token: keyed BLAKE2b with the nonce as the key and the
// signing key as the message. Without a key (no row in sig, or several)
// nothing is tagged, silently.
Tag compute_tag(VarnexContext *ctx, const unsigned char *nonce, unsigned char *tag) {
  SigningKeyUse key(ctx);
  if (key.load() == KeyLoad::none) return Tag::no_key;
  if (key.load() != KeyLoad::ok) {
    VLOG("get_key failed");
    return Tag::no_key;
  }
  int rc = crypto_generichash(tag, kTagBytes, key.get(), kSigningKeyBytes, nonce, kNonceBytes);
  return rc == 0 ? Tag::ok : Tag::hash_failed;
}

// Binds ?1 nonce, ?2 uid, ?3 ip, ?4 agent, in that order; 1 when all four
// are bound.
int bind_owner(Statement *st, const unsigned char *nonce, uid_t uid, const char *ip, int ip_len,
               const char *agent, int agent_len) {
  return bind_blob(st, 1, nonce, kNonceBytes, "nonce") && bind_uid(st, 2, uid) &&
         bind_text(st, 3, ip, ip_len, "ip") && bind_text(st, 4, agent, agent_len, "agent");
}
}  // namespace

GuardedKey::GuardedKey(size_t size)
    : key_(static_cast<unsigned char *>(sodium_malloc(size))), size_(size) {}

int GuardedKey::readonly() { return key_ != nullptr && sodium_mprotect_readonly(key_) == 0; }

void GuardedKey::wipe() {
  if (key_ == nullptr) return;
  sodium_mprotect_readwrite(key_);
  sodium_memzero(key_, size_);
  sodium_free(key_);
  key_ = nullptr;
}

unsigned char *GuardedKey::release() {
  unsigned char *key = key_;
  key_ = nullptr;
  return key;
}

void forget_wrap_key(VarnexContext *ctx) {
  GuardedKey key(ctx->wrap_key, kWrapKeyBytes);  // wiped and freed here
  ctx->wrap_key = nullptr;
}

void forget_signing_key(VarnexContext *ctx) {
  GuardedKey key(ctx->signing_key, kSigningKeyBytes);  // wiped and freed here
  ctx->signing_key = nullptr;
}

KeyRows key_exist(VarnexContext *ctx) {
  int rows = sig_rows(ctx);
  if (rows < 0) return KeyRows::failed;
  return rows == 1 ? KeyRows::one : KeyRows::none;
}

KeyLoad load_signing_key(VarnexContext *ctx, unsigned char **out) {
  *out = nullptr;
  unsigned char row[kSealedBytes + kBoxNonceBytes];
  KeyLoad load = read_sig_row(ctx, row);
  if (load != KeyLoad::ok) return load;
  GuardedKey key(kSigningKeyBytes);
  if (!key.ok()) {
    VLOG("sodium_malloc failed.");
    return KeyLoad::failed;
  }
  if (!unseal(ctx, row, row + kSealedBytes, key.get()) || !key.readonly()) return KeyLoad::failed;
  *out = key.release();
  return KeyLoad::ok;
}

unsigned char *get_key(VarnexContext *ctx) {
  unsigned char *key = nullptr;
  load_signing_key(ctx, &key);
  return key;
}

bool key_create(VarnexContext *ctx, bool replace) {
  unsigned char box_nonce[kBoxNonceBytes];
  unsigned char sealed[kSealedBytes];
  randombytes_buf(box_nonce, sizeof box_nonce);
  {
    GuardedKey key(kSigningKeyBytes);
    if (!key.ok()) return false;
    randombytes_buf(key.get(), kSigningKeyBytes);
    if (!key.readonly()) return false;
    // The key file as it is now, not as this context first read it: a key
    // sealed under a replaced wrapping key would open for no other context.
    forget_wrap_key(ctx);
    WrapKeyUse wrap(ctx, true);
    if (wrap.get() == nullptr) return false;
    if (crypto_secretbox_easy(sealed, key.get(), kSigningKeyBytes, box_nonce, wrap.get()) != 0)
      return false;
  }  // the signing key is wiped here: from now on only the sealed form exists
  Statement *set =
      stmt_prepare(ctx, {&VarnexContext::stmt_sig_set, "INSERT INTO sig VALUES (?1, ?2, NULL)",
                         "INSERT INTO sig VALUES ($1::bytea, $2::bytea, NULL)"});
  if (set == nullptr) return false;
  StmtReset reset_set(set);
  if (!bind_blob(set, 1, sealed, sizeof sealed, "cipher") ||
      !bind_blob(set, 2, box_nonce, sizeof box_nonce, "nonce"))
    return false;
  return sig_store(ctx, replace) != 0;
}

bool token_mint(VarnexContext *ctx, unsigned char *bytes) {
  randombytes_buf(bytes, kNonceBytes);
  switch (compute_tag(ctx, bytes, bytes + kNonceBytes)) {
    case Tag::ok:
      return true;
    case Tag::no_key:
      return false;
    case Tag::hash_failed:
      VLOG("crypto_generichash failed");
      return false;
  }
  return false;
}

bool token_add(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
               int agent_len, const unsigned char *bytes) {
  Statement *&st = ctx->stmt_token_add;
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_token_add,
                          "REPLACE INTO token VALUES (?1, strftime('%s','now'), ?2, "
                          "strftime('%s','now'), ?3, ?4)",
                          "SELECT * FROM " VARNEX_PG_SCHEMA
                          ".token_issue($1::bytea, $2::bigint, $3::bytea, $4::bytea)"}))
    return false;
  StmtReset reset(st);
  if (!bind_owner(st, bytes, uid, ip, ip_len, agent, agent_len)) return false;
  return stmt_done(st);
}

bool token_check(VarnexContext *ctx, const unsigned char *bytes) {
  unsigned char tag[kTagBytes];
  if (compute_tag(ctx, bytes, tag) != Tag::ok) return false;
  return sodium_memcmp(tag, bytes + kNonceBytes, kTagBytes) == 0;
}

bool token_get(VarnexContext *ctx, const unsigned char *nonce, const char *id, void *data,
               VarnexTokenInfoCallback cb) {
  Statement *&st = ctx->stmt_token_get;
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_token_get,
                          "SELECT ctime, atime, ip, agent, uid FROM token WHERE nonce = ?1 LIMIT 1",
                          "SELECT ctime, atime, ip, agent, uid FROM " VARNEX_PG_SCHEMA
                          ".token_get($1::bytea)"}))
    return false;
  // A callback asking for the same record again would reset the row its
  // outer call still hands out.
  if (st->busy()) {
    VLOG("stmt_token_get already running");
    return false;
  }
  StmtReset reset(st);
  if (!bind_blob(st, 1, nonce, kNonceBytes, "nonce")) return false;
  if (stmt_step(st) != Step::row) return false;
  VarnexTokenInfo info{};
  // 64-bit reads: a 32-bit one is wrong for every second after 2038.
  info.ctime = static_cast<time_t>(st->column_int64(0));
  info.atime = static_cast<time_t>(st->column_int64(1));
  info.id = id;
  info.id_len = kIdLen;
  info.ip = column_text(st, 2, &info.ip_len);
  info.agent = column_text(st, 3, &info.agent_len);
  // Stored by its 32 bits as a signed integer.
  info.uid = static_cast<uid_t>(static_cast<int>(st->column_int64(4)));
  cb(data, &info);
  return true;
}

Lookup token_owner(VarnexContext *ctx, const unsigned char *nonce, uid_t *owner) {
  Statement *&st = ctx->stmt_token_owner;
  if (!stmt_prepare(
          ctx, {&VarnexContext::stmt_token_owner, "SELECT uid FROM token WHERE nonce = ?1 LIMIT 1",
                "SELECT uid FROM " VARNEX_PG_SCHEMA ".token_get($1::bytea)"}))
    return Lookup::failed;
  StmtReset reset(st);
  if (!bind_blob(st, 1, nonce, kNonceBytes, "nonce")) return Lookup::failed;
  switch (stmt_step(st)) {
    case Step::row:
      // Stored by its 32 bits as a signed integer.
      *owner = static_cast<uid_t>(static_cast<int>(st->column_int64(0)));
      return Lookup::found;
    case Step::done:
      return Lookup::none;
    default:
      return Lookup::failed;
  }
}

bool token_del(VarnexContext *ctx, const unsigned char *nonce) {
  Statement *&st = ctx->stmt_token_del;
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_token_del, "DELETE FROM token WHERE nonce = ?1",
                          "DELETE FROM token WHERE nonce = $1::bytea"}))
    return false;
  StmtReset reset(st);
  return bind_blob(st, 1, nonce, kNonceBytes, "nonce") && stmt_done(st);
}

bool token_touch(VarnexContext *ctx, const unsigned char *nonce, uid_t uid, const char *ip,
                 int ip_len, const char *agent, int agent_len) {
  Statement *&st = ctx->stmt_token_touch;
  if (!stmt_prepare(ctx,
                    {&VarnexContext::stmt_token_touch,
                     "UPDATE token SET uid = ?2, atime = strftime('%s','now'), ip = ?3, agent = ?4 "
                     "WHERE nonce = ?1",
                     "SELECT * FROM " VARNEX_PG_SCHEMA
                     ".token_touch($1::bytea, $2::bigint, $3::bytea, $4::bytea)"}))
    return false;
  StmtReset reset(st);
  return bind_owner(st, nonce, uid, ip, ip_len, agent, agent_len) && stmt_done(st);
}

namespace {

// Ties in atime go by rowid, so that a page can continue after its
// predecessor's last row and find exactly the rows the offset would give.
constexpr Listing kTokenListing = {
    StmtSlot{&VarnexContext::stmt_token_count, "SELECT count(1) FROM token",
             "SELECT count(1) FROM token"},
    StmtSlot{&VarnexContext::stmt_token_get_all,
             "SELECT nonce, ctime, atime, ip, agent, rowid, uid FROM token ORDER BY atime, rowid "
             "LIMIT ?1 OFFSET ?2",
             "SELECT nonce, ctime, atime, ip, agent, rowid, uid FROM token ORDER BY atime, "
             "rowid " PG_PAGE("$1", "$2")},
};
constexpr StmtSlot kTokenNextPage = {
    &VarnexContext::stmt_token_next,
    "SELECT nonce, ctime, atime, ip, agent, rowid, uid FROM token WHERE (atime, rowid) > (?1, ?2) "
    "ORDER BY atime, rowid LIMIT ?3",
    "SELECT nonce, ctime, atime, ip, agent, rowid, uid FROM token WHERE (atime, rowid) > "
    "($1::bigint, $2::bigint) ORDER BY atime, rowid LIMIT CASE WHEN $3::bigint < 0 THEN "
    "NULL ELSE $3::bigint END"};

// Where a page starts: a negative offset is no offset, as SQL has it.
int64_t page_start(int64_t offset) { return offset < 0 ? 0 : offset; }

// The page after the last one, when offset asks for it: prepared and bound
// to continue after its last row; else null.
Statement *next_page(VarnexContext *ctx, int64_t offset, int64_t limit) {
  const TokenPageEnd &end = ctx->token_page;
  if (!end.valid || end.next_offset != page_start(offset) || end.data_version == 0) return nullptr;
  Statement *st = stmt_prepare(ctx, kTokenNextPage);
  if (st == nullptr) return nullptr;
  if (bind_int64(st, 1, end.atime, "atime") && bind_int64(st, 2, end.rowid, "rowid") &&
      bind_int64(st, 3, limit, "limit"))
    return st;
  st->reset();
  return nullptr;
}

// Every token, least recently used first. A walk through the pages in
// order reads each row once: a page that starts where the last one ended
// continues from its last row, and takes its total, unless the database
// changed in between (the page's first step makes the data version
// current); otherwise the page takes its offset and counts afresh, in the
// page's own snapshot.
}  // namespace

bool token_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                VarnexTokenInfoCallback cb) {
  // A callback must not restart the continuation the outer page steps.
  if (ctx->stmt_token_next != nullptr && ctx->stmt_token_next->busy()) {
    VLOG("%s already running", slot_name(&VarnexContext::stmt_token_get_all));
    return false;
  }
  if (!listing_start(ctx, kTokenListing, nullptr, offset, limit, nullptr)) return false;
  TokenPageEnd &end = ctx->token_page;
  Statement *st = ctx->stmt_token_get_all;
  Statement *next = next_page(ctx, offset, limit);
  StmtReset reset(st);
  StmtReset reset_next(next);
  bool unchanged = false;
  Step rc = Step::done;
  if (next != nullptr) {
    rc = stmt_step(next);
    unchanged = data_version(ctx) == end.data_version;
    if (unchanged)
      st = next;
    else
      next->reset();
  }
  if (!unchanged) rc = stmt_step(st);
  // The snapshot the page reads; a write made meanwhile, by a callback too,
  // changes the version the next page compares.
  const unsigned snapshot = data_version(ctx);
  end.valid = false;
  // The last page's total stands as long as its rows do.
  if (!unchanged) end.counted = false;
  if (total != nullptr && !end.counted) {
    if (!listing_count(ctx, kTokenListing, nullptr, &end.total)) return false;
    end.counted = true;
  }
  if (total != nullptr) *total = end.total;
  int64_t rows = 0;
  bool integer_atime = true;
  for (; rc == Step::row; rc = stmt_step(st)) {
    ++rows;
    end.atime = st->column_int64(2);
    end.rowid = st->column_int64(5);
    integer_atime = st->column_is_integer(2);
    char id[kListKeyCap];
    VarnexTokenInfo info{};
    if (!column_token_id(st, 0, id, sizeof id, &info.id_len)) continue;
    info.id = id;
    info.ctime = static_cast<time_t>(st->column_int64(1));
    info.atime = static_cast<time_t>(end.atime);
    info.ip = column_text(st, 3, &info.ip_len);
    info.agent = column_text(st, 4, &info.agent_len);
    info.uid = static_cast<uid_t>(static_cast<int>(st->column_int64(6)));
    cb(data, &info);
  }
  if (rc != Step::done) return false;
  // A row whose atime is not an integer (another party's) would compare
  // otherwise than it sorts: the next page then takes the offset.
  end.valid = rows > 0 && integer_atime;
  end.next_offset = page_start(offset) + rows;
  end.data_version = snapshot;
  return true;
}

bool token_to_id(const char *token, size_t len, char *id) {
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, len, bytes, sizeof bytes)) return false;
  int n = encode_base64(bytes, kNonceBytes, id, kIdLen);
  if (n == static_cast<int>(kIdLen)) return true;
  VLOG("encode_base64 return %zu, except %zu", static_cast<size_t>(n), kIdLen);
  return false;
}

bool token_issue(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
                 int agent_len, char *token) {
  // The first token of a database creates its signing key; a key that
  // could not be read is never taken for a missing one, which would destroy
  // every token.
  KeyRows have_key = key_exist(ctx);
  if (have_key == KeyRows::failed || (have_key == KeyRows::none && !key_create(ctx, false)))
    return false;
  unsigned char bytes[kTokenBytes];
  if (!token_mint(ctx, bytes)) return false;
  // The issuing account trusts its new token at once. The two rows commit
  // together: one commit, and never a token without its trust row.
  {
    Transaction tx(ctx);
    if (!tx.ok() || !token_add(ctx, uid, ip, ip_len, agent, agent_len, bytes) ||
        !trust_add(ctx, uid, bytes, ip, ip_len, agent, agent_len) ||
        !device_new_queue(ctx, DeviceEvent::issued, uid, bytes, ip, ip_len, agent, agent_len) ||
        !tx.commit())
      return false;
  }
  notices_send(ctx);
  int n = encode_base64(bytes, sizeof bytes, token, kTokenLen);
  if (n == static_cast<int>(kTokenLen)) return true;
  VLOG("encode_base64 return %zu, except %zu", static_cast<size_t>(n), kTokenLen);
  return false;
}

bool token_info(VarnexContext *ctx, const unsigned char *bytes, void *data,
                VarnexTokenInfoCallback cb) {
  char id[kIdLen] = {};
  if (encode_base64(bytes, kNonceBytes, id, sizeof id) == static_cast<int>(kIdLen) &&
      token_get(ctx, bytes, id, data, cb))
    return true;
  VLOG("no info founded for token %.*s!", static_cast<int>(kIdLen), id);
  return false;
}

bool token_destroy(VarnexContext *ctx, const unsigned char *nonce) {
  // The cascade already takes the trust, failure and lock rows with the
  // token row; the explicit trust delete also runs when the first one failed.
  bool ok = token_del(ctx, nonce);
  return trust_del_nonce(ctx, nonce) && ok;
}

bool token_rekey(VarnexContext *ctx) {
  // A new signing key invalidates every token issued so far.
  return key_create(ctx, true) && trust_clean(ctx);
}
