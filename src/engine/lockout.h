// SPDX-License-Identifier: MIT
// The windowed-failure lockout engine both lockouts share: failures per
// subject in a table of (subject, time), locks per subject in a table of
// (subject, time, ip, agent).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>

#include "config.h"
#include "helper.h"
#include "listing.h"
#include "lock_tables.h"
#include "peltovarnex.h"

// The statements of one lockout. Each binds its subject, if any, to ?1.
struct Lockout {
  StmtSlot shrink;  // ?1 seconds: drops every subject's older failures
  StmtSlot record;  // ?1 subject: one failure, now
  StmtSlot ban;     // ?1 subject, ?2 attempts, ?3 seconds: 1 when met
  StmtSlot lock;    // ?1 subject, ?2 ip, ?3 agent, ?4 lock seconds: sets or renews its lock
  StmtSlot in;      // ?1 subject, ?2 lock seconds: its count of locks in force
  StmtSlot clean;   // ?1 seconds: drops the older locks
  StmtSlot pardon;  // ?1 subject: lifts its lock
  // ?1 subject, ?2 lock seconds, ?3 window seconds: the time of a lock still
  // in force (NULL when none) and the failures in the window. One statement,
  // so that both are read in one snapshot against one "now".
  StmtSlot state;
  // Where the backend has them, the failed attempt and the lock check each
  // as one statement (the server's functions, which read the settings
  // themselves): fail_once ?1 subject, ?2 ip, ?3 agent gives began, met,
  // since, failures, attempts, window_min, lock_min; check_once ?1 subject
  // gives its count of locks in force.
  StmtSlot fail_once;
  StmtSlot check_once;
  // The kinds with a streak (LockTables): streak_get gives the store's now
  // and ?1's row (locks, last, run, until; nulls when none), streak_set ?1
  // writes ?2 locks, ?3 last, ?4 run, ?5 until, streak_forget ?1 drops it.
  StmtSlot streak_get, streak_set, streak_forget;
  // The device token's fail_once that also queues its lock's notice, used
  // where the store has the devices' outbox (device_outbox); null sql for
  // the other kinds.
  StmtSlot fail_told{};
};

// What a failed attempt run as one statement found.
struct FailOnce {
  bool began;  // a lock began: none was in force before
  bool met;    // the threshold was met and the lock set or restarted
  int64_t since, failures;
  uint32_t attempts, window_min, lock_min;
  // A kind with a streak: the streak after the attempt and the lock's end
  // (0 when none, INT64_MAX for the cap).
  bool streak = false;
  uint32_t locks = 0, run = 0;
  int64_t until = 0;
};

// The context's slots of one kind's statements, in the order of LockKind's.
using LockSlot = Statement *VarnexContext::*;
struct LockSlots {
  LockSlot shrink, record, ban, lock, in, clean, pardon, state, fail_once, check_once;
  LockSlot forget, count, list;
  LockSlot streak_get, streak_set, streak_forget;
};

// The slots of a kind whose failures are in table FAIL and locks in table
// JAIL: stmt_<FAIL>_* and stmt_<JAIL>_*, its state statement in slot STATE,
// its streak's in stmt_<STREAK>_*.
#define VARNEX_LOCK_SLOTS(FAIL, JAIL, STATE, STREAK)                                \
  LockSlots {                                                                       \
    &VarnexContext::stmt_##FAIL##_shrink, &VarnexContext::stmt_##FAIL##_add,        \
        &VarnexContext::stmt_##FAIL##_ban, &VarnexContext::stmt_##JAIL##_add,       \
        &VarnexContext::stmt_##JAIL##_in, &VarnexContext::stmt_##JAIL##_clean,      \
        &VarnexContext::stmt_##JAIL##_pardon, &VarnexContext::STATE,                \
        &VarnexContext::stmt_##FAIL##_once, &VarnexContext::stmt_##JAIL##_once,     \
        &VarnexContext::stmt_##FAIL##_forget, &VarnexContext::stmt_##JAIL##_count,  \
        &VarnexContext::stmt_##JAIL##_get_all, &VarnexContext::stmt_##STREAK##_get, \
        &VarnexContext::stmt_##STREAK##_set, &VarnexContext::stmt_##STREAK##_forget \
  }

// One lock kind, everything that sets it apart from the other: its
// statements, the one that forgets a subject's failures (?1 subject), its
// locked listing (the locks, oldest first, each with the failures of its
// window, ?3 window seconds), how that listing names a subject, and the
// three settings that govern it. The statements are the same for every
// kind, its tables' names filled in when the kind is made; the kind keeps
// their texts, so it is neither copied nor moved.
struct LockKind {
  LockKind(const LockTables &tables, const LockSlots &slots, EntryKey entry_key);
  LockKind(const LockKind &) = delete;
  LockKind &operator=(const LockKind &) = delete;

  std::deque<std::string> texts;  // grows without moving what the slots point to
  Lockout lockout;
  StmtSlot forget;
  Listing locked;
  EntryKey entry_key;
  uint32_t attempts_key, window_key, lock_key;
  bool streak;  // its locks escalate (LockTables' streak and the keys after it)
  uint32_t long_attempts_key, long_window_key, lock_max_key, consecutive_key;
};

// The kinds, defined with their entry points: accounts (untrusted.cpp),
// device tokens (trusted.cpp) and sources (source.cpp).
extern const LockKind kAccountKind;
extern const LockKind kTokenKind;
extern const LockKind kSourceKind;

// The settings that govern one lockout, as stored; those a kind has not
// (its keys kNoSetting) are 0.
struct LockRules {
  uint32_t attempts, window_min, lock_min;
  uint32_t long_attempts = 0, long_window_min = 0, lock_max_min = 0, consecutive = 0;
  // Whether the kind keeps a streak's run of failures (it has a cap, which
  // an account's streak reports even while off); one without rewrites its
  // streak only when a lock changes it.
  bool counts_run = true;
};

// Whom a lockout counts: a device token by its nonce (kNonceBytes, bound as
// a blob), a source by its CIDR text (text non-null), or else an account by
// its uid.
struct LockSubject {
  const unsigned char *nonce;
  uid_t uid;
  const char *text = nullptr;
  int text_len = 0;
};

// Where a subject of a kind with a streak stands.
struct LockStreak {
  uint32_t locks;  // begun in the streak
  uint32_t run;    // failures since the last reset
  bool capped;     // locked until an administrator unlocks
  int64_t last;    // when the streak's last lock began
  int64_t until;   // when an escalated lock ends; 0 for the plain one
};
// The until of a lock that holds until an administrator lifts it.
inline constexpr int64_t kCappedUntil = int64_t{1} << 62;
// How long the n-th lock of a streak lasts (n >= 1): the lock minutes
// doubled n - 1 times, at most max_min (and never less than lock_min).
uint32_t escalated_minutes(uint32_t lock_min, uint32_t max_min, uint32_t n);

// Each logs under the caller's unit and line ("stmt_init(<slot>) error",
// "bind <what> failed: %s", "stmt_done(<slot>) error" after a failed step,
// "stmt_row(<slot>) error" when a count yields no row) and resets every
// statement it used before it returns.

// Drops the failures older than twice the window, then records one for who.
// True when the failure was recorded (a failed drop only leaves old rows).
bool lockout_record(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    uint32_t window_min, const CallSite &site = CallSite::current());
// True when who has at least attempts failures within the window (the bound
// inclusive); false when not, or when the count could not be made.
bool lockout_threshold(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       uint32_t attempts, uint32_t window_min,
                       const CallSite &site = CallSite::current());
// Sets or restarts who's lock with the failing attempt's ip and agent, never
// ending a lock in force under lock_min earlier; true when the lock was
// written.
bool lockout_lock(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  const char *ip, int ip_len, const char *agent, int agent_len, uint32_t lock_min,
                  const CallSite &site = CallSite::current());
// Drops the locks older than lock_min minutes; true unless the statement could
// not be prepared or bound.
bool lockout_clean(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_min,
                   const CallSite &site = CallSite::current());
// True while who holds a lock that has not expired under the minutes of
// setting lock_key: a read that leaves expired locks out (writers remove
// them), in one read transaction that waits for no writer. The minutes are
// read once and kept while nothing changes: the data version after the
// transaction's first read names its snapshot. False when not locked or on any
// failure.
bool lockout_check(VarnexContext *ctx, const Lockout &lockout, uint32_t lock_key,
                   const LockSubject &who, const CallSite &site = CallSite::current());
// Reads who's state: *locked whether a lock is in force, *since its time
// (0 when none) and *failures the failures in the window; false (logged)
// on failure.
bool lockout_state(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                   uint32_t lock_min, uint32_t window_min, bool *locked, int64_t *since,
                   int64_t *failures, const CallSite &site = CallSite::current());
// Reads who's streak (all zero without a row); false (logged) on failure.
// *now is the store's clock when not null.
bool lockout_streak(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    LockStreak *out, int64_t *now = nullptr,
                    const CallSite &site = CallSite::current());
// A lock state's until: an escalated lock's own end, else since + lock
// minutes; INT64_MAX for the cap.
int64_t lock_until(int64_t since, uint32_t lock_min, const LockStreak &streak);
// One failed attempt inside the caller's write transaction: drops the
// expired locks of the lockout, records the failure (lockout_record),
// counts it and, at the threshold, sets or restarts who's lock. A lock
// begins when who had no lock in force before. True when the failure was
// recorded and any lock due written; then *began and *state (including
// attempts and window_min) are filled. False on failure (logged). A kind
// with a streak also counts the failure in it, renews a lock from it, ends
// a streak that a long window passed without a lock, and sets an escalated
// or capped lock; *streak, when not null, is the streak after the failure.
bool lockout_fail(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                  const LockRules &rules, const char *ip, int ip_len, const char *agent,
                  int agent_len, bool *began, VarnexLockState *state, LockStreak *streak = nullptr,
                  const CallSite &site = CallSite::current());
// What a one-statement form gave: done, failed (logged), or absent when the
// backend has no such statement and the caller runs the steps itself.
enum class Once { done, failed, absent };
// What the one-statement lock check gave; unlocked also when it failed
// (logged).
enum class OnceCheck { locked, unlocked, absent };

// Whether the store runs a failed attempt of lockout as one statement.
bool lockout_fails_whole(VarnexContext *ctx, const Lockout &lockout);
// The failed attempt through fail_once (*out filled when done).
Once lockout_fail_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                       const char *ip, int ip_len, const char *agent, int agent_len, FailOnce *out,
                       const CallSite &site = CallSite::current());
// What a failed attempt run whole gave, as lockout_fail gives it.
void lockout_once_results(const FailOnce &once, LockRules *rules, bool *began,
                          VarnexLockState *state, LockStreak *streak);
// lockout_fail through fail_once, where the store has it: the same results
// (*rules as the server read them, the short window's only; *streak's last
// and until unknown); absent when it has none.
Once lockout_fail_whole(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                        const char *ip, int ip_len, const char *agent, int agent_len,
                        LockRules *rules, bool *began, VarnexLockState *state,
                        LockStreak *streak = nullptr, const CallSite &site = CallSite::current());
// The lock check through check_once.
OnceCheck lockout_check_once(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                             const CallSite &site = CallSite::current());
// Lifts who's lock; true when the delete ran.
bool lockout_pardon(VarnexContext *ctx, const Lockout &lockout, const LockSubject &who,
                    const CallSite &site = CallSite::current());

// ---- A kind's operations: its entry points, the failure path, the lock
// states and the sweep go through these ----

// Reads the kind's settings; true on success.
bool lockout_rules(VarnexContext *ctx, const LockKind &kind, LockRules *rules);
// The kind's settings out of every stored one.
void lockout_rules_of(const LockKind &kind, const StoredSettings &settings, LockRules *rules);
// Reads the settings of the kinds given (a null one none) and the keys
// beyond them into *settings.
bool lockout_settings(VarnexContext *ctx, StoredSettings *settings, const LockKind *a,
                      const LockKind *b = nullptr, std::initializer_list<uint32_t> more = {});
// One failed attempt by who: as one statement where the store has one (the
// server reads the settings itself), else lockout_fail, the settings read
// once per write (*have_rules says whether *rules holds them). Results as
// lockout_fail's.
bool lockout_attempt(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                     const char *ip, int ip_len, const char *agent, int agent_len, LockRules *rules,
                     bool *have_rules, bool *began, VarnexLockState *state,
                     LockStreak *streak = nullptr, const CallSite &site = CallSite::current());
// True while who is locked: as one statement where the store has one, else
// lockout_check under the kind's lock setting. False when not or on failure.
bool lockout_is_locked(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                       const CallSite &site = CallSite::current());
// The kind's locked listing (see listing_entries), its expired locks dropped
// first; true when the page ran to its end.
bool lockout_list(VarnexContext *ctx, const LockKind &kind, int64_t offset, int64_t limit,
                  int64_t *total, void *data, VarnexEntryCallback cb,
                  const CallSite &site = CallSite::current());
// Forgets every failure of who, and its streak where the kind has one;
// true when the deletes ran.
bool lockout_forget(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                    const CallSite &site = CallSite::current());
// Lifts who's lock and ends its streak (its failures stay), inside the
// caller's transaction if any; true when both deletes ran.
bool lockout_unlock(VarnexContext *ctx, const LockKind &kind, const LockSubject &who,
                    const CallSite &site = CallSite::current());
