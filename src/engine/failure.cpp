// SPDX-License-Identifier: MIT
// Failed attempts against accounts and device tokens, recorded in order in
// one write transaction. With several, each attempt runs inside a savepoint
// of its own, so that one that fails (a token without a row, say) is undone
// alone and leaves the others as the single calls would.
#include "failure.h"

#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "config.h"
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

// Every lockout's settings and the prefixes, in one read: they cannot
// change inside the write transaction. Where the store runs each attempt
// as one statement (which reads its own settings), the prefixes alone.
bool read_rules(VarnexContext *ctx, Rules &rules) {
  StoredSettings stored{};
  const bool whole = lockout_fails_whole(ctx, kAccountKind.lockout);
  if (!lockout_settings(ctx, &stored, whole ? nullptr : &kAccountKind,
                        whole ? nullptr : &kSourceKind,
                        {VARNEX_CONFIG_SOURCE_V4_PREFIX, VARNEX_CONFIG_SOURCE_V6_PREFIX}))
    return false;
  if (!whole) {
    if (!rules.have_account) lockout_rules_of(kAccountKind, stored, &rules.account);
    if (!rules.have_token) lockout_rules_of(kTokenKind, stored, &rules.token);
    if (!rules.have_source) lockout_rules_of(kSourceKind, stored, &rules.source);
    rules.have_account = rules.have_token = rules.have_source = true;
  }
  rules.v4 = stored.value[VARNEX_CONFIG_SOURCE_V4_PREFIX];
  rules.v6 = stored.value[VARNEX_CONFIG_SOURCE_V6_PREFIX];
  rules.have_prefixes = true;
  return true;
}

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
  if (!rules.have_prefixes && !read_rules(ctx, rules)) return false;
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

// The server's batch: every attempt, its source's and its subject's, in one
// statement (batch.sql). The arrays go as their texts: bigint[] and
// bytea[] (hex), NULL for a part the attempt has not.
constexpr StmtSlot kBatch{
    &VarnexContext::stmt_attempts, nullptr,
    "SELECT n, kind, began, met, since, failures, attempts, window_min, lock_min, o_locks, o_run, "
    "o_until FROM " VARNEX_PG_SCHEMA
    ".attempts($1::text::bigint[], $2::text::bytea[], $3::text::bytea[], $4::text::bytea[], "
    "$5::text::bytea[], $6::bigint, $7::bigint)"};

bool batch_whole(VarnexContext *ctx) {
  long long at = 0, oldest = 0, newest = 0;
  return ctx->store->offers({kBatch.sql, kBatch.postgresql}) &&
         ctx->store->schema_versions(&at, &oldest, &newest) && at >= kPgBatchSchema;
}

// One element of an array's text; null for NULL.
void array_add(std::string *out, const char *data, size_t len, bool null) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += out->empty() ? "{" : ",";
  if (null) {
    *out += "NULL";
    return;
  }
  *out += "\"\\\\x";
  for (size_t i = 0; i < len; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    *out += kHex[byte >> 4];
    *out += kHex[byte & 15];
  }
  *out += '"';
}

size_t length_of(const char *text, int len) {
  return text == nullptr ? 0 : len < 0 ? std::strlen(text) : static_cast<size_t>(len);
}

// A row of the batch as a failed attempt run whole gives it.
FailOnce once_of(Statement *st, bool streak) {
  auto u32 = [](int64_t v) {
    return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
  };
  FailOnce once{st->column_int64(2) != 0, st->column_int64(3) != 0, st->column_int64(4),
                st->column_int64(5),      u32(st->column_int64(6)), u32(st->column_int64(7)),
                u32(st->column_int64(8))};
  once.streak = streak;
  if (streak) {
    once.locks = u32(st->column_int64(9));
    once.run = u32(st->column_int64(10));
    once.until = st->column_int64(11);
  }
  return once;
}

enum class Batch { done, prefixes, failed };

// One run of the batch under the context's prefix lengths; prefixes when
// the server counts by others (then known to the context for the next run).
// *waiting: whether lock notices wait in the outbox after it.
Batch run_batch(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                const std::vector<char> &well_formed, bool sources, Rules &rules,
                VarnexFailure *out, std::vector<Told> &told, bool *waiting) {
  std::string uids, nonces, prefixes, ips, agents;
  std::vector<size_t> index;
  bool named = false;
  for (size_t i = 0; i < n; ++i) {
    if (!well_formed[i]) continue;
    const VarnexAttempt &a = attempts[i];
    index.push_back(i);
    told[i] = Told{};
    bool counted = false;
    if (sources) {
      if (!source_of(a.ip, a.ip_len, ctx->batch_v4, ctx->batch_v6, &told[i].source))
        source_not_counted(a.ip, a.ip_len);
      else
        counted = !source_allowed(a.ip, a.ip_len);
    }
    named = named || counted;
    array_add(&prefixes, told[i].source.text, static_cast<size_t>(told[i].source.len), !counted);
    unsigned char bytes[kTokenBytes];
    const bool token = a.token != nullptr;
    if (token && decode_base64(a.token, a.token_len, bytes, sizeof bytes) != sizeof bytes)
      return Batch::failed;
    array_add(&nonces, reinterpret_cast<const char *>(bytes), kNonceBytes, !token);
    uids += uids.empty() ? "{" : ",";
    uids += token || a.uid == kNoUid ? "NULL" : std::to_string(a.uid);
    array_add(&ips, a.ip, length_of(a.ip, a.ip_len), false);
    array_add(&agents, a.agent, length_of(a.agent, a.agent_len), false);
  }
  for (std::string *text : {&uids, &nonces, &prefixes, &ips, &agents}) *text += "}";
  Statement *st = stmt_prepare(ctx, kBatch);
  if (st == nullptr) return Batch::failed;
  StmtReset reset(st);
  const int64_t v4 = named ? int64_t{ctx->batch_v4} : -1, v6 = named ? int64_t{ctx->batch_v6} : -1;
  int param = 0;
  for (const std::string *text : {&uids, &nonces, &prefixes, &ips, &agents})
    if (!bind_text(st, ++param, text->data(), static_cast<int>(text->size()), "batch"))
      return Batch::failed;
  if (!bind_int64(st, 6, v4, "v4") || !bind_int64(st, 7, v6, "v6")) return Batch::failed;
  std::vector<VarnexFailure> got(n, VarnexFailure{0, 0, {}});
  for (;;) {
    const Step step = stmt_step(st);
    if (step == Step::done) break;
    if (step != Step::row) {
      VLOG("stmt_step(%s) error", slot_name(kBatch.slot));
      return Batch::failed;
    }
    const int64_t k = st->column_int64(0), kind = st->column_int64(1);
    if (kind == -1) {
      ctx->batch_v4 = static_cast<uint32_t>(st->column_int64(6));
      ctx->batch_v6 = static_cast<uint32_t>(st->column_int64(7));
      while (stmt_step(st) == Step::row) {
      }
      return Batch::prefixes;
    }
    if (kind == 4) {
      *waiting = st->column_int64(5) != 0;
      continue;
    }
    if (k < 1 || static_cast<size_t>(k) > index.size()) continue;
    const size_t i = index[static_cast<size_t>(k - 1)];
    bool began = false;
    switch (kind) {
      case 0:
        lockout_once_results(once_of(st, true), &rules.account, &began, &got[i].state,
                             &told[i].account);
        got[i].lock_began = began ? 1 : 0;
        break;
      case 1:
        lockout_once_results(once_of(st, false), &rules.token, &began, &got[i].state, nullptr);
        got[i].lock_began = began ? 1 : 0;
        break;
      case 2:
        lockout_once_results(once_of(st, true), &rules.source, &told[i].source_began,
                             &told[i].source_state, &told[i].source_streak);
        break;
      default:  // this attempt failed alone, undone by the server
        got[i].result = -1;
        told[i] = Told{};
    }
  }
  for (size_t i : index) out[i] = got[i];
  return Batch::done;
}

// The batch, run again once when the server counts sources by other prefix
// lengths than the context knew.
bool record_batch(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                  const std::vector<char> &well_formed, bool sources, Rules &rules,
                  VarnexFailure *out, std::vector<Told> &told, bool *waiting) {
  if (!ctx->batch_prefixes) {
    ctx->batch_v4 = config_default(VARNEX_CONFIG_SOURCE_V4_PREFIX);
    ctx->batch_v6 = config_default(VARNEX_CONFIG_SOURCE_V6_PREFIX);
    ctx->batch_prefixes = true;
  }
  for (int run = 0; run < 2; ++run) {
    Batch b = run_batch(ctx, attempts, n, well_formed, sources, rules, out, told, waiting);
    if (b != Batch::prefixes) return b == Batch::done;
  }
  VLOG("the source prefix lengths changed twice during one batch");
  return false;
}

// Records the well-formed attempts; true when the transaction committed.
bool record_in_one_write(VarnexContext *ctx, const VarnexAttempt *attempts, size_t n,
                         const std::vector<char> &well_formed, size_t formed, bool sources,
                         Rules &rules, VarnexFailure *out, std::vector<Told> &told, bool *waiting,
                         const CallSite &site) {
  // The server runs the whole batch in one statement, its own transaction.
  // Its token attempts are token_failed's, which queue no notice: a batch
  // with a device token runs attempt by attempt where the store has the
  // devices' outbox, so that a token's lock is told in its own transaction.
  bool tokens = false;
  for (size_t i = 0; i < n; ++i)
    tokens = tokens || (well_formed[i] && attempts[i].token != nullptr);
  if (batch_whole(ctx) && !(tokens && device_outbox(ctx)))
    return record_batch(ctx, attempts, n, well_formed, sources, rules, out, told, waiting);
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
  bool waiting = true;
  if (!record_in_one_write(ctx, attempts, n, well_formed, formed, sources, rules, out, told,
                           &waiting, site)) {
    fail_all(out, n);
    return false;
  }
  // After the commit: a lock is announced once it is certain to stand. The
  // outbox holds this write's notices and any a process killed after its
  // commit left behind (the server's batch says whether it holds any).
  const std::vector<NoticeSent> sent = waiting ? notices_send(ctx) : std::vector<NoticeSent>{};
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
