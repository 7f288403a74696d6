// Exported entry points of the lifecycle and the token texts.
#include <sodium.h>
#include <sqlite3.h>

#include <climits>
#include <cstdlib>

#include "config.h"
#include "context.h"
#include "helper.h"
#include "key.h"
#include "peltovarnex_internal.h"
#include "user.h"

namespace {
constexpr char kLogUnit[] = "peltovarnex";
}  // namespace

int destroy_nonce(VarnexContext *ctx, const unsigned char *nonce) {
  // The cascade already takes the trust, failure and lock rows with the
  // token row; the explicit trust delete also runs when the first one failed.
  int ok = token_del(ctx, nonce);
  ok &= trust_del_nonce(ctx, nonce);
  return ok;
}

int decode_text(const char *text, size_t len, unsigned char *out, size_t need) {
  size_t got = decode_base64(text, len, out, need);
  if (got == need) return 1;
  VLOG("decode_base64 return %zu, except %zu", got, len);
  return 0;
}

extern "C" {

int VarnexInitialize(VarnexContext **out) try {
  if (out == nullptr) return -1;
  // sodium_init is idempotent and thread-safe (1 when libsodium was already
  // started) and starts its random source; like SQLite, libsodium is never
  // closed down again, as the host may use it too.
  if (sodium_init() < 0) {
    VLOG("sodium_init error: %m");
    return -1;
  }
  // Idempotent; SQLite is never shut down again: that is process-wide and
  // would pull it from under the host's own connections.
  if (sqlite3_initialize() != SQLITE_OK) {
    VLOG("sqlite3_initialize error: %m");
    return -1;
  }
  VarnexContext *ctx = context_alloc();
  if (ctx == nullptr) return -1;
  if (config_switch(ctx) && !open_database(ctx)) {
    context_free(ctx);
    return -1;
  }
  *out = ctx;
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexFinalize(VarnexContext *ctx) try {
  if (ctx == nullptr) return -1;
  return context_free(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexTokenToId(VarnexContext *, const char *token, size_t token_len, char *id,
                    size_t id_len) try {
  if (token == nullptr || token_len != kTokenLen || id == nullptr || id_len != kIdLen) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  int n = encode_base64(bytes, kNonceBytes, id, kIdLen);
  if (n != static_cast<int>(kIdLen)) {
    VLOG("encode_base64 return %zu, except %zu", static_cast<size_t>(n), kIdLen);
    return -1;
  }
  return 0;
} catch (...) {
  return entry_failed(-1);
}

size_t VarnexTokenSize(void) { return kTokenLen; }
size_t VarnexIdSize(void) { return kIdLen; }

int VarnexCreateToken(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
                      int agent_len, char *token, size_t token_len) try {
  if (uid == kNoUid || ctx == nullptr || token == nullptr || token_len != kTokenLen ||
      ip == nullptr || agent == nullptr)
    return -1;
  if (!open_database(ctx)) return -1;
  // The first token of a database creates its signing key; a key that
  // could not be read is never taken for a missing one, which would destroy
  // every token.
  int have_key = key_exist(ctx);
  if (have_key < 0 || (have_key == 0 && !key_create(ctx, false))) return -1;
  unsigned char bytes[kTokenBytes];
  if (!token_mint(ctx, bytes)) return -1;
  // The issuing account trusts its new token at once. The two rows commit
  // together: one commit, and never a token without its trust row.
  {
    Transaction tx(ctx);
    if (!tx.ok() || !token_add(ctx, uid, ip, ip_len, agent, agent_len, bytes) ||
        !trust_add(ctx, uid, bytes, ip, ip_len, agent, agent_len) || !tx.commit())
      return -1;
  }
  int n = encode_base64(bytes, sizeof bytes, token, kTokenLen);
  if (n != static_cast<int>(kTokenLen)) {
    VLOG("encode_base64 return %zu, except %zu", static_cast<size_t>(n), kTokenLen);
    return -1;
  }
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexCreateTokenAlloc(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                           const char *agent, int agent_len, char **token) try {
  if (token == nullptr) return -1;
  char *buf = static_cast<char *>(std::malloc(kTokenLen));
  if (buf == nullptr) {
    VLOG("no memory");
    return -1;
  }
  int rc = VarnexCreateToken(ctx, uid, ip, ip_len, agent, agent_len, buf, kTokenLen);
  if (rc != 0) {
    std::free(buf);
    return rc;
  }
  *token = buf;
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexIsValidToken(VarnexContext *ctx, const char *token, size_t token_len) try {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  // Only the tag counts, not the row: a destroyed token still validates.
  // Validation never creates a key: without one no token is valid.
  return token_check(ctx, bytes);
} catch (...) {
  return entry_failed(0);
}

int VarnexGetInfo(VarnexContext *ctx, const char *token, size_t token_len, void *data,
                  VarnexTokenInfoCallback cb) try {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen || cb == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  char id[kIdLen] = {};
  if (encode_base64(bytes, kNonceBytes, id, sizeof id) == static_cast<int>(kIdLen) &&
      token_get(ctx, bytes, id, data, cb))
    return 0;
  VLOG("no info founded for token %.*s!", static_cast<int>(kIdLen), id);
  return -1;
} catch (...) {
  return entry_failed(-1);
}

void VarnexDestroyToken(VarnexContext *ctx, const char *token, size_t token_len) try {
  if (ctx == nullptr || token == nullptr || token_len != kTokenLen) return;
  if (!open_database(ctx)) return;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return;
  destroy_nonce(ctx, bytes);
} catch (...) {
  entry_failed();
}

int VarnexDestroyAllToken(VarnexContext *ctx) try {
  if (ctx == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  // A new signing key invalidates every token issued so far.
  if (!key_create(ctx, true)) return -1;
  return trust_clean(ctx) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

const char *VarnexVersion(void) { return VARNEX_VERSION_STRING; }

int VarnexGetTokenOwner(VarnexContext *ctx, const char *id, size_t id_len, uid_t *owner) try {
  if (ctx == nullptr || id == nullptr || id_len != kIdLen || owner == nullptr) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  int opened = open_existing_database(ctx);
  if (opened <= 0) return opened;  // no database: no such token
  return token_owner(ctx, nonce, owner);
} catch (...) {
  return entry_failed(-1);
}

int VarnexDestroyTokenById(VarnexContext *ctx, const char *id, size_t id_len) try {
  if (ctx == nullptr || id == nullptr || id_len != kIdLen) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  int opened = open_existing_database(ctx);
  if (opened <= 0) return opened;  // no database: nothing to destroy
  return destroy_nonce(ctx, nonce) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
