// Failed attempts against accounts and device tokens, recorded in order in
// one write transaction. With several, each attempt runs inside a savepoint
// of its own, so that one that fails (a token without a row, say) is undone
// alone and leaves the others as the single calls would.
#include "failure.h"

#include <vector>

#include "codec.h"
#include "lockout.h"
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

// Runs one of the savepoint statements; 1 on success (a failure logged).
int run(VarnexContext *ctx, const StmtSlot &slot) {
  Statement *st = stmt_prepare(ctx, slot);
  if (st == nullptr) return 0;
  StmtReset reset(st);
  if (stmt_done(st)) return 1;
  VLOG("stmt_done(%s) error", slot_name(slot.slot));
  return 0;
}

void fail_all(VarnexFailure *out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = VarnexFailure{-1, 0, {}};
}

// The settings of each lockout, read on the first attempt against it.
struct Rules {
  LockRules account{}, token{};
  bool have_account = false, have_token = false;
};

int record_one(VarnexContext *ctx, const VarnexAttempt &a, Rules &rules, VarnexFailure *out) {
  if (a.token == nullptr) return untrusted_record(ctx, a, &rules.account, &rules.have_account, out);
  return trusted_record(ctx, a, &rules.token, &rules.have_token, out);
}

// Records the well-formed attempts; 1 when the transaction committed.
int record_in_one_write(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                        const std::vector<char> &well_formed, size_t formed, Rules &rules,
                        VarnexFailure *out, const CallSite &site) {
  // A store that runs an attempt as one statement needs no transaction
  // around a single one: the statement is all or nothing, in one round trip.
  if (formed == 1) {
    size_t i = 0;
    while (!well_formed[i]) ++i;
    const Lockout &lockout =
        attempts[i].token == nullptr ? kAccountKind.lockout : kTokenKind.lockout;
    if (lockout_fails_whole(ctx, lockout)) {
      VarnexFailure one{0, 0, {}};
      if (!record_one(ctx, attempts[i], rules, &one)) return 0;
      out[i] = one;
      return 1;
    }
  }
  Transaction tx(ctx, site);
  if (!tx.ok()) return 0;
  // One attempt needs no savepoint: its failure fails the whole write.
  const bool savepoints = formed > 1;
  for (size_t i = 0; i < n; ++i) {
    if (!well_formed[i]) continue;
    if (savepoints && !run(ctx, kSavepoint)) return 0;
    VarnexFailure one{0, 0, {}};
    if (record_one(ctx, attempts[i], rules, &one)) {
      if (savepoints && !run(ctx, kRelease)) return 0;
      out[i] = one;
      continue;
    }
    if (!savepoints || !run(ctx, kRollbackTo) || !run(ctx, kRelease)) return 0;
  }
  return tx.commit(site);
}
}  // namespace

namespace {
int record_failures_or_throw(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                             VarnexFailure *out, const CallSite &site) {
  if (ctx == nullptr || out == nullptr || (n > 0 && attempts == nullptr)) return -1;
  fail_all(out, n);
  if (n == 0) return 0;
  std::vector<char> well_formed(n, 0);
  size_t formed = 0;
  for (size_t i = 0; i < n; ++i) {
    const VarnexAttempt &a = attempts[i];
    unsigned char bytes[kTokenBytes];
    well_formed[i] = static_cast<char>(
        (a.token == nullptr ? untrusted_attempt_ok(a) : trusted_attempt_ok(a, bytes)) != 0);
    formed += well_formed[i] != 0;
  }
  if (formed == 0 || !open_database(ctx)) return -1;
  Rules rules;
  if (!record_in_one_write(ctx, attempts, n, well_formed, formed, rules, out, site)) {
    fail_all(out, n);
    return -1;
  }
  // After the commit: a lock is announced once it is certain to stand.
  for (size_t i = 0; i < n; ++i)
    if (out[i].result == 0 && out[i].lock_began && attempts[i].token == nullptr &&
        !untrusted_notify(rules.account, attempts[i].uid))
      out[i].result = -1;
  return 0;
}
}  // namespace

int record_failures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n, VarnexFailure *out,
                    const CallSite &site) {
  return record_failures_or_throw(ctx, attempts, n, out, site);
}

extern "C" int VarnexRecordFailures(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                                    VarnexFailure *out) try {
  return record_failures(ctx, attempts, n, out);
} catch (...) {
  // Whatever had begun is rolled back by its guards: nothing is recorded.
  if (out != nullptr) fail_all(out, n);
  return entry_failed(-1);
}
