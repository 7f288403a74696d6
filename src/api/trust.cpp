// SPDX-License-Identifier: MIT
// Exported entry points of the trust registry.
#include "codec.h"
#include "context.h"
#include "event.h"
#include "helper.h"
#include "user.h"

extern "C" {

// Entry points that record, withdraw and look up a user's trust in a device token. Arguments are
// checked before the store is opened, and token or id text is decoded to raw bytes before the
// trust functions see it. The three that change trust emit an event only once the change has
// succeeded, so a refused or failed one announces nothing. The function-level try blocks keep C++
// exceptions from crossing into C callers.
int VarnexTrust(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len, const char *ip,
                int ip_len, const char *agent, int agent_len) try {
  if (uid == kNoUid || !context_ok(ctx) || token == nullptr || token_len != kTokenLen) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  if (!trust_token(ctx, uid, bytes, ip, ip_len, agent, agent_len)) return -1;
  EventFacts facts{PELTO_EVENT_TRUSTED};
  facts.uid = uid;
  facts.nonce = bytes;
  facts.rhost = ip;
  facts.rhost_len = ip_len;
  event_emit(facts);
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexUntrust(VarnexContext *ctx, uid_t uid, const char *id, size_t id_len) try {
  if (uid == kNoUid || !context_ok(ctx) || id == nullptr || id_len != kIdLen) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  if (!trust_withdraw(ctx, uid, nonce)) return -1;
  EventFacts facts{PELTO_EVENT_UNTRUSTED};
  facts.uid = uid;
  facts.nonce = nonce;
  event_emit(facts);
  return 0;
} catch (...) {
  return entry_failed(-1);
}

int VarnexUntrustAll(VarnexContext *ctx, uid_t uid) try {
  if (uid == kNoUid || !context_ok(ctx)) return -1;
  if (!open_database(ctx)) return -1;
  if (!trust_withdraw_all(ctx, uid)) return -1;
  // Same event kind as VarnexUntrust, but nonce is left unset because no single token is named.
  EventFacts facts{PELTO_EVENT_UNTRUSTED};
  facts.uid = uid;
  event_emit(facts);
  return 0;
} catch (...) {
  return entry_failed(-1);
}

// Errors answer 0 too, so a caller cannot tell a store failure from an untrusted token.
int VarnexIsTrusted(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len) try {
  if (uid == kNoUid || !context_ok(ctx) || token == nullptr || token_len != kTokenLen) return 0;
  if (!open_database(ctx)) return 0;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return 0;
  return trust_holds(ctx, uid, bytes) ? 1 : 0;
} catch (...) {
  return entry_failed(0);
}

}  // extern "C"
