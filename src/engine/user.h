// SPDX-License-Identifier: MIT
// The trust registry: which accounts trust which device tokens.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "context.h"

// Writes or refreshes uid's trust row for the nonce (kNonceBytes) with the
// current time, ip and agent. Expects an open database.
bool trust_add(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, const char *ip,
               int ip_len, const char *agent, int agent_len);
// Deletes every trust row of the nonce.
bool trust_del_nonce(VarnexContext *ctx, const unsigned char *nonce);
// Deletes every trust row.
bool trust_clean(VarnexContext *ctx);

// The rest expect an open database too.
// Makes uid the owner of the genuine decoded token (kTokenBytes) and
// records that uid trusts it.
bool trust_token(VarnexContext *ctx, uid_t uid, const unsigned char *bytes, const char *ip,
                 int ip_len, const char *agent, int agent_len);
// Withdraws uid's trust in the nonce (kNonceBytes).
bool trust_withdraw(VarnexContext *ctx, uid_t uid, const unsigned char *nonce);
// Withdraws uid's trust in every token.
bool trust_withdraw_all(VarnexContext *ctx, uid_t uid);
// True when uid trusts the decoded token (kTokenBytes) and it is genuine.
bool trust_holds(VarnexContext *ctx, uid_t uid, const unsigned char *bytes);
// A page of the tokens uid trusts, oldest trust first, handed to cb.
bool trust_list(VarnexContext *ctx, uid_t uid, int64_t offset, int64_t limit, int64_t *total,
                void *data, VarnexEntryCallback cb);
// Deletes the records of accounts the user service no longer knows, the
// expired locks and the left-over token rows; then checkpoints.
bool sweep_users(VarnexContext *ctx);
// At most this many vanished accounts per write transaction of the sweep
// (0: no limit beyond its own); tests set it small to see several commits.
void sweep_batch_limit(size_t uids);
// The uid of the account name, or (uid_t)-1 when there is none.
uid_t user_uid(const char *name);
