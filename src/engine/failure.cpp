// SPDX-License-Identifier: MIT
// Failed attempts against accounts and device tokens, recorded in order in
// one write transaction. With several, each attempt runs inside a savepoint
// of its own, so that one that fails (a token without a row, say) is undone
// alone and leaves the others as the single calls would.
#include "failure.h"

#include <vector>

#include "codec.h"
#include "event.h"
#include "lockout.h"
#include "mail.h"
#include "source.h"
#include "trusted.h"
#include "untrusted.h"

namespace {
constexpr char kLogUnit[] = "failure";

constexpr StmtSlot kSavepoint = {&VarnexContext::stmt_savepoint, "SAVEPOINT attempt",
                                 "SAVEPOINT attempt"};
constexpr StmtSlot kRelease = {&VarnexContext::stmt_release, "RELEASE SAVEPOINT attempt",
                               "RELEASE SAVEPOINT attempt"};
constexpr StmtSlot kRollbackTo = {&VarnexContext::stmt_rollback_to, "ROLLBACK TO SAVEPOINT attempt",
                                  "ROLLBACK TO SAVEPOINT attempt"};

// Runs one of the savepoint statements; true on success (a failure logged).
bool run(VarnexContext *ctx, const StmtSlot &slot) {
  Statement *st = stmt_prepare(ctx, slot);
  if (st == nullptr) return false;
  StmtReset reset(st);
  if (stmt_done(st)) return true;
  VLOG("stmt_done(%s) error", slot_name(slot.slot));
  return false;
}

// The settings of each lockout, read on the first attempt against it.
struct Rules {
  LockRules account{}, token{}, source{};
  bool have_account = false, have_token = false, have_source = false;
  uint32_t v4 = 0, v6 = 0;
  bool have_prefixes = false;
};

// What an attempt left beyond its VarnexFailure, for what is told after
// the commit.
struct Told {
  LockStreak account{};
  bool source_began = false;
  SourceName source{};
  VarnexLockState source_state{};
  LockStreak source_streak{};
};

// An attempt at a name the host does not know: its source counts it alone.
bool unknown_name(const VarnexAttempt &a) { return a.token == nullptr && a.uid == kNoUid; }

// Counts the attempt for its source, unless its address is not a literal
// one or allow.conf lists it.
bool record_source(VarnexContext *ctx, const VarnexAttempt &a, Rules &rules, Told *told) {
  if (!rules.have_prefixes) {
    if (!source_prefixes(ctx, &rules.v4, &rules.v6)) return false;
    rules.have_prefixes = true;
  }
  if (!source_of(a.ip, a.ip_len, rules.v4, rules.v6, &told->source)) {
    source_not_counted(a.ip, a.ip_len);
    return true;
  }
  if (source_allowed(a.ip, a.ip_len)) return true;
  return source_record(ctx, told->source, a.ip, a.ip_len, a.agent, a.agent_len, &rules.source,
                       &rules.have_source, &told->source_began, &told->source_state,
                       &told->source_streak);
}

bool record_one(VarnexContext *ctx, const VarnexAttempt &a, bool sources, Rules &rules,
                VarnexFailure *out, Told *told) {
  if (sources && !record_source(ctx, a, rules, told)) return false;
  if (sources && unknown_name(a)) return true;
  if (a.token == nullptr)
    return untrusted_record(ctx, a, &rules.account, &rules.have_account, out, &told->account);
  return trusted_record(ctx, a, &rules.token, &rules.have_token, out);
}

// Records the well-formed attempts; true when the transaction committed.
bool record_in_one_write(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                         const std::vector<char> &well_formed, size_t formed, bool sources,
                         Rules &rules, VarnexFailure *out, std::vector<Told> &told,
                         const CallSite &site) {
  // A store that runs an attempt as one statement needs no transaction
  // around a single one: the statement is all or nothing, in one round trip.
  if (formed == 1 && !sources) {
    size_t i = 0;
    while (!well_formed[i]) ++i;
    const Lockout &lockout =
        attempts[i].token == nullptr ? kAccountKind.lockout : kTokenKind.lockout;
    if (lockout_fails_whole(ctx, lockout)) {
      VarnexFailure one{0, 0, {}};
      if (!record_one(ctx, attempts[i], sources, rules, &one, &told[i])) return false;
      out[i] = one;
      return true;
    }
  }
  Transaction tx(ctx, site);
  if (!tx.ok()) return false;
  // One attempt needs no savepoint: its failure fails the whole write.
  const bool savepoints = formed > 1;
  for (size_t i = 0; i < n; ++i) {
    if (!well_formed[i]) continue;
    if (savepoints && !run(ctx, kSavepoint)) return false;
    VarnexFailure one{0, 0, {}};
    Told kept = told[i];
    if (record_one(ctx, attempts[i], sources, rules, &one, &told[i])) {
      if (savepoints && !run(ctx, kRelease)) return false;
      out[i] = one;
      continue;
    }
    told[i] = kept;
    if (!savepoints || !run(ctx, kRollbackTo) || !run(ctx, kRelease)) return false;
  }
  return tx.commit(site);
}
}  // namespace

namespace {
// The failure's event, and its lock's when it began or renewed one.
void announce_failure(const VarnexAttempt &a, const VarnexFailure &out) {
  unsigned char bytes[kTokenBytes];
  const bool token = a.token != nullptr;
  if (token && decode_base64(a.token, a.token_len, bytes, sizeof bytes) != sizeof bytes) return;
  EventFacts facts{PELTO_EVENT_FAILURE};
  facts.uid = token ? kNoUid : a.uid;
  facts.nonce = token ? bytes : nullptr;
  facts.rhost = a.ip;
  facts.rhost_len = a.ip_len;
  event_emit(facts);
  const bool renewed = out.state.until != 0 && out.state.failures >= out.state.attempts;
  if (!out.lock_began && !renewed) return;
  facts.kind = out.lock_began ? PELTO_EVENT_LOCK_BEGUN : PELTO_EVENT_LOCK_RENEWED;
  facts.until = out.state.until;
  event_emit(facts);
}
}  // namespace

void fail_all(VarnexFailure *out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = VarnexFailure{-1, 0, {}};
}

bool record_failures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                     VarnexFailure *out, bool sources, const CallSite &site) {
  fail_all(out, n);
  if (n == 0) return true;
  std::vector<char> well_formed(n, 0);
  size_t formed = 0;
  for (size_t i = 0; i < n; ++i) {
    const VarnexAttempt &a = attempts[i];
    unsigned char bytes[kTokenBytes];
    bool ok = a.token == nullptr ? untrusted_attempt_ok(a) : trusted_attempt_ok(a, bytes);
    if (sources && unknown_name(a)) ok = a.ip != nullptr && a.agent != nullptr;
    well_formed[i] = static_cast<char>(ok);
    formed += well_formed[i] != 0;
  }
  if (formed == 0 || !open_database(ctx)) return false;
  Rules rules;
  std::vector<Told> told(n);
  if (!record_in_one_write(ctx, attempts, n, well_formed, formed, sources, rules, out, told,
                           site)) {
    fail_all(out, n);
    return false;
  }
  // After the commit: a lock is announced once it is certain to stand. The
  // outbox holds this write's notices and any a process killed after its
  // commit left behind.
  const std::vector<NoticeSent> sent = notices_send(ctx);
  for (size_t i = 0; i < n; ++i) {
    if (out[i].result != 0) continue;
    announce_failure(attempts[i], out[i]);
    if (told[i].source_began)
      source_notify(told[i].source, rules.source, told[i].source_state, told[i].source_streak);
    if (!out[i].lock_began || attempts[i].token != nullptr || unknown_name(attempts[i])) continue;
    for (const NoticeSent &s : sent)
      if (!s.device && s.uid == static_cast<uint32_t>(attempts[i].uid) && !s.sent)
        out[i].result = -1;
  }
  return true;
}

bool record_failure(VarnexContext *ctx, const VarnexAttempt &attempt, const CallSite &site) {
  VarnexFailure out{};
  record_failures(ctx, &attempt, 1, &out, false, site);
  return out.result == 0;
}
