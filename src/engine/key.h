// SPDX-License-Identifier: MIT
// The signing key that tags device tokens, the wrapping key that seals it,
// and the statements on table token.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "context.h"

inline constexpr size_t kSigningKeyBytes = 64;
inline constexpr size_t kWrapKeyBytes = 32;
inline constexpr size_t kTagBytes = 32;
// The wrapping key's host path (host.h); VARNEX_ROOT places it elsewhere.
inline constexpr const char *kWrapKeyDir = varnex::kConfigDir;
using varnex::kWrapKeyFile;

// Key material in libsodium's guarded memory. Wiped and freed when the
// guard ends (or at wipe()), on every path; never copied.
class GuardedKey {
 public:
  explicit GuardedKey(size_t size);
  // Takes over memory from get_key.
  GuardedKey(unsigned char *key, size_t size) : key_(key), size_(size) {}
  ~GuardedKey() { wipe(); }
  GuardedKey(const GuardedKey &) = delete;
  GuardedKey &operator=(const GuardedKey &) = delete;

  unsigned char *get() const { return key_; }
  bool ok() const { return key_ != nullptr; }
  int readonly();
  // Makes the memory writable, zeroes it and frees it now.
  void wipe();
  // Hands the memory over without wiping it (get_key's result).
  unsigned char *release();

 private:
  unsigned char *key_;
  size_t size_;
};

// Wipes and frees the context's copy of the wrapping key. A context reads
// the key file on its first use of the key and keeps it, but a kept key
// never decides alone: when a sealed signing key does not open with it, and
// before a new signing key is sealed, the file is read again (a re-keying
// by another process or the administrator).
void forget_wrap_key(VarnexContext *ctx);
// Wipes and frees the context's unsealed signing key.
void forget_signing_key(VarnexContext *ctx);

// What table sig holds: exactly one row, none or several, or it could not
// be read: only none may lead to a new key.
enum class KeyRows { one, none, failed };
KeyRows key_exist(VarnexContext *ctx);
// What looking for the signing key found: no key (sig holds no row or
// several), or a row that could not be read or unsealed (logged, apart from
// a box that does not open).
enum class KeyLoad { ok, none, failed };
// Unseals the one signing key into *out (kSigningKeyBytes, read-only
// guarded memory, the caller's to wipe) on ok; *out is null otherwise. One
// statement: a tag needs no separate look at whether the key exists.
KeyLoad load_signing_key(VarnexContext *ctx, unsigned char **out);
// The unsealed signing key (kSigningKeyBytes) in read-only guarded memory,
// or null. The caller wipes and frees it at once after its one use
// (GuardedKey does).
unsigned char *get_key(VarnexContext *ctx);
// Stores a new sealed signing key in place of the old one and deletes every
// token, in one transaction. Unless replace, a key another process stored
// meanwhile is kept instead (the first token of a fresh database).
bool key_create(VarnexContext *ctx, bool replace);

// Fills bytes (kTokenBytes) with a fresh nonce and its tag.
bool token_mint(VarnexContext *ctx, unsigned char *bytes);
// Writes the row of a minted token (kTokenBytes) for uid.
bool token_add(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
               int agent_len, const unsigned char *bytes);
// True when a signing key exists and the tag of the decoded token
// (kTokenBytes) matches it; false without a key, silently.
bool token_check(VarnexContext *ctx, const unsigned char *bytes);
// Calls cb once with the row of the nonce, reported under id (kIdLen
// characters); true when the row was found and cb called.
bool token_get(VarnexContext *ctx, const unsigned char *nonce, const char *id, void *data,
               VarnexTokenInfoCallback cb);
// What a look-up of one row found.
enum class Lookup { found, none, failed };
// The uid of the nonce's row into *owner when found.
Lookup token_owner(VarnexContext *ctx, const unsigned char *nonce, uid_t *owner);
// Deletes the row of the nonce (with its cascaded rows).
bool token_del(VarnexContext *ctx, const unsigned char *nonce);
// Gives the token's row to uid with the current time, ip and agent; true
// when the update ran (also when no row has the nonce).
bool token_touch(VarnexContext *ctx, const unsigned char *nonce, uid_t uid, const char *ip,
                 int ip_len, const char *agent, int agent_len);

// Writes the id (kIdLen characters) of a token text (kTokenLen); needs no
// context.
bool token_to_id(const char *token, size_t len, char *id);
// Issues a token for uid into token (kTokenLen characters), creating the
// signing key on a database's first token; uid trusts it at once. Expects
// an open database, as do the calls below.
bool token_issue(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
                 int agent_len, char *token);
// Calls cb once with the row of the decoded token (kTokenBytes); false
// (logged) when there is none.
bool token_info(VarnexContext *ctx, const unsigned char *bytes, void *data,
                VarnexTokenInfoCallback cb);
// Deletes the token row of the nonce with its trust, failures and lock;
// true when both deletes succeeded.
bool token_destroy(VarnexContext *ctx, const unsigned char *nonce);
// Replaces the signing key and forgets every trust row.
bool token_rekey(VarnexContext *ctx);
// A page of every token, least recently used first, handed to cb.
bool token_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                VarnexTokenInfoCallback cb);
