// Exported entry points of the trust registry.
#include "codec.h"
#include "context.h"
#include "helper.h"
#include "user.h"

extern "C" {

int VarnexTrust(VarnexContext *ctx, uid_t uid, const char *token, size_t token_len, const char *ip,
                int ip_len, const char *agent, int agent_len) try {
  if (uid == kNoUid || !context_ok(ctx) || token == nullptr || token_len != kTokenLen) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char bytes[kTokenBytes];
  if (!decode_text(token, token_len, bytes, sizeof bytes)) return -1;
  return trust_token(ctx, uid, bytes, ip, ip_len, agent, agent_len) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexUntrust(VarnexContext *ctx, uid_t uid, const char *id, size_t id_len) try {
  if (uid == kNoUid || !context_ok(ctx) || id == nullptr || id_len != kIdLen) return -1;
  if (!open_database(ctx)) return -1;
  unsigned char nonce[kNonceBytes];
  if (!decode_text(id, id_len, nonce, sizeof nonce)) return -1;
  return trust_withdraw(ctx, uid, nonce) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

int VarnexUntrustAll(VarnexContext *ctx, uid_t uid) try {
  if (uid == kNoUid || !context_ok(ctx)) return -1;
  if (!open_database(ctx)) return -1;
  return trust_withdraw_all(ctx, uid) ? 0 : -1;
} catch (...) {
  return entry_failed(-1);
}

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
