// SPDX-License-Identifier: MIT
// The server's advisory locks, each a (class, id) pair of 32-bit keys. The
// store's own class serialises the schema's creation and migration, the
// signing key's writers and each lock kind's sweep of others' old rows;
// each kind has a class of its own, whose ids are its subjects (their first
// 32 bits), taken by the failed attempts of one subject only.
#pragma once

#include <cstdint>

inline constexpr int32_t kPgStoreLocks = 1885695086;
inline constexpr int32_t kPgAccountLocks = 1885695087;
inline constexpr int32_t kPgTokenLocks = 1885695088;
// A source's, by the first 32 bits of its prefix's md5.
inline constexpr int32_t kPgSourceLocks = 1885695089;

// Ids in the store's class.
inline constexpr int32_t kPgSchemaLock = 2;
inline constexpr int32_t kPgSigningKeyLock = 3;
inline constexpr int32_t kPgAccountSweepLock = 4;
inline constexpr int32_t kPgTokenSweepLock = 5;
inline constexpr int32_t kPgSourceSweepLock = 6;

// How many of others' old failures and locks one failed attempt removes.
inline constexpr int kPgSweepRows = 4;
