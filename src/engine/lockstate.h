// SPDX-License-Identifier: MIT
// The lock state of an account or a device token, read without writing,
// and forgetting the failures counted against one of them. These open the
// database themselves, and only when it exists: a read creates nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "context.h"

// A token is named by its text (86 characters, the nonce its first 32
// bytes) or by its id (43, the nonce alone); the nonce (kNonceBytes) into
// nonce. An undecodable text is logged.
bool decode_nonce(const char *text, size_t len, unsigned char *nonce);

// What a lock state read found; failed when it could not tell.
enum class LockCheck { locked, unlocked, failed };
// The subject's lock state into *out (when not null, and not on failed).
LockCheck account_lock_state(VarnexContext *ctx, uid_t uid, VarnexLockState *out);
LockCheck token_lock_state(VarnexContext *ctx, const unsigned char *nonce, VarnexLockState *out);
// The account's lock state and its streak into *state and *out.
LockCheck account_streak_state(VarnexContext *ctx, uid_t uid, VarnexLockState *state,
                               VarnexAccountStreak *out);
// The lock state of the source address ip belongs to; unlocked for one
// that is not counted.
LockCheck source_lock_state(VarnexContext *ctx, const char *ip, int ip_len, VarnexLockState *out);
// The account's (unless uid is kNoUid) and the source's (unless ip is null
// or not counted) lock states in one read, as VarnexGetSignInLockState
// gives them; -1 when they could not be read.
int sign_in_lock_state(VarnexContext *ctx, uid_t uid, const char *ip, int ip_len,
                       VarnexLockState *account, VarnexLockState *source);
// Deletes every failure counted against the subject (and an account's
// streak: the success or reset that clears it).
bool account_forget_failures(VarnexContext *ctx, uid_t uid);
bool token_forget_failures(VarnexContext *ctx, const unsigned char *nonce);
