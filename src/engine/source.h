// SPDX-License-Identifier: MIT
// Failures counted by source: the client's address to its prefix, whatever
// name the attempt was for. A source is named by its prefix as a CIDR text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "lockout.h"

// Room for the longest source text: an IPv6 address, "/" and 3 digits.
inline constexpr size_t kSourceCap = 48;

// A source's name.
struct SourceName {
  char text[kSourceCap];
  int len;
  LockSubject subject() const { return {nullptr, 0, text, len}; }
};

// The source an address belongs to under the prefix lengths v4 and v6
// (IPv4-mapped IPv6 as IPv4), or of a CIDR given as "address/bits"; false
// when the text is not a literal address.
bool source_of(const char *ip, int ip_len, uint32_t v4, uint32_t v6, SourceName *out);
// The prefix lengths as the settings say; false when they cannot be read.
bool source_prefixes(VarnexContext *ctx, uint32_t *v4, uint32_t *v6);
// Whether allow.conf lists the address (root's, written by no one else; a
// file that is not is ignored, logged).
bool source_allowed(const char *ip, int ip_len);
// Logs, once per process, an address that cannot be counted.
void source_not_counted(const char *ip, int ip_len);

// Records a failure from the source inside the caller's write transaction
// (reading the source lockout's settings into *rules unless *have_rules);
// *began when a lock began, *state and *streak after it.
bool source_record(VarnexContext *ctx, const SourceName &source, const char *ip, int ip_len,
                   const char *agent, int agent_len, LockRules *rules, bool *have_rules,
                   bool *began, VarnexLockState *state, LockStreak *streak);
// Logs a source lock that began for the administrator; mails no one.
void source_notify(const SourceName &source, const LockRules &rules, const VarnexLockState &state,
                   const LockStreak &streak);

// These expect an open database.
// True while the source is locked; false also when that could not be read.
bool source_locked(VarnexContext *ctx, const SourceName &source);
// Lifts the source's lock, ends its streak and forgets its failures.
bool source_unlock(VarnexContext *ctx, const SourceName &source);
// A page of the locked sources, oldest lock first, handed to cb.
bool source_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                 VarnexEntryCallback cb);
