// The trust registry: which accounts trust which device tokens.
#pragma once

#include <sys/types.h>

#include "context.h"

// Writes or refreshes uid's trust row for the nonce (kNonceBytes) with the
// current time, ip and agent. Expects an open database; 1 on success.
int trust_add(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, const char *ip, int ip_len,
              const char *agent, int agent_len);
// Deletes every trust row of the nonce; 1 on success.
int trust_del_nonce(VarnexContext *ctx, const unsigned char *nonce);
// Deletes every trust row; 1 on success.
int trust_clean(VarnexContext *ctx);
