// SPDX-License-Identifier: MIT
// Exported entry points of the token texts and the device tokens.
#include <cstdlib>
#include <string>

#include "codec.h"
#include "context.h"
#include "event.h"
#include "helper.h"
#include "key.h"

namespace {
constexpr char kLogUnit[] = "tokens";
}  // namespace

extern "C" {

int VarnexTokenToId(VarnexContext *, const char *token, size_t token_len, char *id,
                    size_t id_len) try {
  if (token == nullptr || token_len != kTokenLen || id == nullptr || id_len != kIdLen) return -1;
  return token_to_id(token, token_len, id) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

size_t VarnexTokenSize(void) { return kTokenLen; }
size_t VarnexIdSize(void) { return kIdLen; }

int VarnexCreateToken(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len, const char *agent,
                      int agent_len, char *token, size_t token_len) try {
  if (uid == kNoUid || !context_ok(ctx) || token == nullptr || token_len != kTokenLen ||
      ip == nullptr || agent == nullptr)
    return -1;
  if (!open_database(ctx)) return -1;
  if (!token_issue(ctx, uid, ip, ip_len, agent, agent_len, token)) return -1;
  unsigned char bytes[kTokenBytes];
  if (decode_text(token, kTokenLen, bytes, sizeof bytes)) {
    EventFacts facts{PELTO_EVENT_TOKEN_ISSUED};
    facts.uid = uid;
    facts.nonce = bytes;
    facts.rhost = ip;
    facts.rhost_len = ip_len;
    event_emit(facts);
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
  if (!context_ok(ctx) || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  // Only the tag counts, not the row: a destroyed token still validates.
  // Validation never creates a key: without one no token is valid.
  return token_check(ctx, bytes) ? 1 : 0;
} catch (...) {
  return entry_failed(0);
}

int VarnexGetInfo(VarnexContext *ctx, const char *token, size_t token_len, void *data,
                  VarnexTokenInfoCallback cb) try {
  if (!context_ok(ctx) || token == nullptr || token_len != kTokenLen || cb == nullptr) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  return token_info(ctx, bytes, data, cb) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

void VarnexDestroyToken(VarnexContext *ctx, const char *token, size_t token_len) try {
  if (!context_ok(ctx) || token == nullptr || token_len != kTokenLen) return;
  if (!open_database(ctx)) return;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return;
  if (!token_destroy(ctx, bytes)) return;
  EventFacts facts{PELTO_EVENT_DESTROYED};
  facts.nonce = bytes;
  event_emit(facts);
} catch (...) {
  entry_failed();
}

int VarnexDestroyAllToken(VarnexContext *ctx) try {
  if (!context_ok(ctx)) return -1;
  if (!open_database(ctx)) return -1;
  if (!token_rekey(ctx)) return -1;
  std::string actor = caller_actor();
  EventFacts facts{PELTO_EVENT_REVOKE_ALL};
  facts.actor = actor.c_str();
  event_emit(facts);
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexGetTokenOwner(VarnexContext *ctx, const char *id, size_t id_len, uid_t *owner) try {
  if (!context_ok(ctx) || id == nullptr || id_len != kIdLen || owner == nullptr) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  switch (open_existing_database(ctx)) {
    case Existing::open:
      break;
    case Existing::none:
      return 0;  // no database: no such token
    case Existing::failed:
      return -1;
  }
  switch (token_owner(ctx, nonce, owner)) {
    case Lookup::found:
      return 1;
    case Lookup::none:
      return 0;
    case Lookup::failed:
      break;
  }
  return -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexDestroyTokenById(VarnexContext *ctx, const char *id, size_t id_len) try {
  if (!context_ok(ctx) || id == nullptr || id_len != kIdLen) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  switch (open_existing_database(ctx)) {
    case Existing::open:
      break;
    case Existing::none:
      return 0;  // no database: nothing to destroy
    case Existing::failed:
      return -1;
  }
  if (!token_destroy(ctx, nonce)) return -1;
  std::string actor = caller_actor();
  EventFacts facts{PELTO_EVENT_DESTROYED};
  facts.nonce = nonce;
  facts.actor = actor.c_str();
  event_emit(facts);
  return 0;
} catch (...) {
  return entry_failed(-1);
}

}  // extern "C"
