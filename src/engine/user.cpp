// SPDX-License-Identifier: MIT
// The trust registry: which accounts trust which device tokens; the listing
// of an account's trusted tokens and the sweep of vanished accounts.
#include "user.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec.h"
#include "common.h"
#include "config.h"
#include "helper.h"
#include "history.h"
#include "key.h"
#include "listing.h"
#include "lockout.h"
#include "mail.h"
#include "peltoplatform.h"
#include "trusted.h"
#include "untrusted.h"

namespace {
constexpr char kLogUnit[] = "user";
bool trust_row(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, bool *held);
}  // namespace

bool trust_add(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, const char *ip,
               int ip_len, const char *agent, int agent_len) {
  Statement *&st = ctx->stmt_trust_add;
  if (!stmt_prepare(ctx,
                    {&VarnexContext::stmt_trust_add,
                     "INSERT OR REPLACE INTO trust VALUES (?1, ?2, strftime('%s','now'), ?3, ?4)",
                     "SELECT * FROM " VARNEX_PG_SCHEMA
                     ".trust_add($1::bigint, $2::bytea, $3::bytea, $4::bytea)"}))
    return false;
  StmtReset reset(st);
  return bind_uid(st, 1, uid) && bind_blob(st, 2, nonce, kNonceBytes, "nonce") &&
         bind_text(st, 3, ip, ip_len, "ip") && bind_text(st, 4, agent, agent_len, "agent") &&
         stmt_done(st);
}

bool trust_del_nonce(VarnexContext *ctx, const unsigned char *nonce) {
  Statement *&st = ctx->stmt_trust_del_nonce;
  if (!stmt_prepare(ctx,
                    {&VarnexContext::stmt_trust_del_nonce, "DELETE FROM trust WHERE nonce = ?1",
                     "DELETE FROM trust WHERE nonce = $1::bytea"}))
    return false;
  StmtReset reset(st);
  return bind_blob(st, 1, nonce, kNonceBytes, "nonce") && stmt_done(st);
}

bool trust_clean(VarnexContext *ctx) {
  if (!stmt_prepare(ctx,
                    {&VarnexContext::stmt_trust_clean, "DELETE FROM trust", "DELETE FROM trust"}))
    return false;
  StmtReset reset(ctx->stmt_trust_clean);
  return stmt_done(ctx->stmt_trust_clean);
}

bool trust_token(VarnexContext *ctx, uid_t uid, const unsigned char *bytes, const char *ip,
                 int ip_len, const char *agent, int agent_len) {
  // Only a genuine token is trusted: ids are public, and a text made of an
  // id and any tag must not become another account's trusted device.
  if (!token_check(ctx, bytes)) return false;
  // One write: a device that uid did not trust before is told to its owner
  // with the trust, and only then (trusting it again, or the trust its
  // issue gave it, tells no one again).
  {
    Transaction tx(ctx);
    if (!tx.ok()) return false;
    bool before = false;
    if (!trust_row(ctx, uid, bytes, &before)) return false;
    if (!token_touch(ctx, bytes, uid, ip, ip_len, agent, agent_len) ||
        !trust_add(ctx, uid, bytes, ip, ip_len, agent, agent_len))
      return false;
    if (!before &&
        !device_new_queue(ctx, DeviceEvent::trusted, uid, bytes, ip, ip_len, agent, agent_len))
      return false;
    if (!tx.commit()) return false;
  }
  notices_send(ctx);
  return true;
}

bool trust_withdraw(VarnexContext *ctx, uid_t uid, const unsigned char *nonce) {
  Statement *&st = ctx->stmt_trust_del;
  if (!stmt_prepare(
          ctx, {&VarnexContext::stmt_trust_del, "DELETE FROM trust WHERE uid = ?1 AND nonce = ?2",
                "DELETE FROM trust WHERE uid = $1::bigint AND nonce = $2::bytea"}))
    return false;
  StmtReset reset(st);
  return bind_uid(st, 1, uid) && bind_blob(st, 2, nonce, kNonceBytes, "nonce") && stmt_done(st);
}

bool trust_withdraw_all(VarnexContext *ctx, uid_t uid) {
  Statement *&st = ctx->stmt_trust_del_uid;
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_trust_del_uid, "DELETE FROM trust WHERE uid = ?1",
                          "DELETE FROM trust WHERE uid = $1::bigint"}))
    return false;
  StmtReset reset(st);
  return bind_uid(st, 1, uid) && stmt_done(st);
}

namespace {
// Whether uid's trust row of the nonce is there (*held); false when that
// could not be read.
bool trust_row(VarnexContext *ctx, uid_t uid, const unsigned char *nonce, bool *held) {
  Statement *&st = ctx->stmt_trust_in;
  if (!stmt_prepare(ctx, {&VarnexContext::stmt_trust_in,
                          "SELECT count(1) FROM trust WHERE uid = ?1 AND nonce = ?2",
                          "SELECT " VARNEX_PG_SCHEMA ".trust_holds($1::bigint, $2::bytea)"}))
    return false;
  StmtReset reset(st);
  if (!bind_uid(st, 1, uid) || !bind_blob(st, 2, nonce, kNonceBytes, "nonce")) return false;
  if (!stmt_row(st)) return false;
  *held = static_cast<int>(st->column_int64(0)) == 1;
  return true;
}
}  // namespace

bool trust_holds(VarnexContext *ctx, uid_t uid, const unsigned char *bytes) {
  bool held = false;
  if (!trust_row(ctx, uid, bytes, &held) || !held) return false;
  // The row names the token by its nonce alone; a forged tag is not trusted.
  return token_check(ctx, bytes);
}

namespace {

constexpr Listing kTrustListing = {
    StmtSlot{&VarnexContext::stmt_trust_count, "SELECT count(1) FROM trust WHERE uid = ?1",
             "SELECT count(1) FROM trust WHERE uid = $1::bigint"},
    StmtSlot{&VarnexContext::stmt_trust_get_all,
             "SELECT nonce, time, ip, agent FROM trust WHERE uid = ?1 ORDER BY time, nonce LIMIT "
             "?2 OFFSET ?3",
             "SELECT nonce, time, ip, agent FROM trust WHERE uid = $1::bigint ORDER BY time, "
             "nonce " PG_PAGE("$2", "$3")},
};

// A commit that fails (say, busy past the handler's waits) is retried this
// many times with the whole deletion before the sweep gives up.
constexpr int kSweepAttempts = 3;

enum class Account { exists, vanished, unknown };

// The user service tells a missing account from its own failure; only a
// missing one is swept, so an outage of the service cannot wipe every record.
Account lookup_account(uid_t uid) {
  PELTOUser *user = nullptr;
  int rc = PELTOUserGetByUID(uid, &user);
  if (rc == 0 && user != nullptr) {
    PELTOUserFree(user);
    return Account::exists;
  }
  return rc < 0 ? Account::unknown : Account::vanished;
}

// Every signal blocked in the calling thread while in scope: a thread made
// meanwhile starts with them blocked.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ok_ = pthread_sigmask(SIG_SETMASK, &all, &before_) == 0;
  }
  ~SignalsBlocked() {
    if (ok_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;
  bool ok() const { return ok_; }

 private:
  sigset_t before_{};
  bool ok_ = false;
};

// The recorded uids looked up on a few threads of their own while the
// sweep deletes what they found vanished: a look-up (a directory service's
// round trip, or a local module's probes) costs tens of microseconds, more
// than the deletes of its rows. Each uid is asked for by itself: a
// directory service need not enumerate, and an account it did not list is
// not gone. The first look-up is made alone, before any thread: a module
// that loads its files on its first call may not be safe to enter twice
// until it has (nss_wrapper answers "no such user" for accounts it has
// while its first calls race), and here such an answer would delete a live
// account's records.
class Lookups {
 public:
  explicit Lookups(const std::vector<uid_t> &uids) : uids_(uids) {}
  ~Lookups() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  Lookups(const Lookups &) = delete;
  Lookups &operator=(const Lookups &) = delete;

  // Makes the first look-up, then starts the threads; with none (the
  // process may not make threads) next() looks up itself. The threads take
  // no signal: those are the caller's.
  void start() {
    if (uids_.empty()) return;
    next_ = 1;
    if (lookup_account(uids_[0]) == Account::vanished) found_.push_back(uids_[0]);
    const size_t want = std::min(kThreads, 1 + uids_.size() / kUidsPerThread);
    SignalsBlocked blocked;
    if (!blocked.ok()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    try {
      while (threads_.size() < want) {
        threads_.emplace_back([this] { work(); });
        ++running_;
      }
    } catch (const std::system_error &) {
      // Fewer threads, or none: the look-ups are slower, not wrong.
    }
  }

  // Moves up to n vanished uids into *out, waiting for the look-ups until
  // n are found or all are done; false once none are left. A look-up thread
  // that failed (out of memory) fails the caller with its exception.
  bool next(size_t n, std::vector<uid_t> *out) {
    out->clear();
    std::unique_lock<std::mutex> hold(mutex_);
    if (threads_.empty()) {
      hold.unlock();
      out->assign(found_.begin(), found_.end());
      found_.clear();
      while (out->size() < n) {
        const size_t at = next_++;
        if (at >= uids_.size()) break;
        if (lookup_account(uids_[at]) == Account::vanished) out->push_back(uids_[at]);
      }
      return !out->empty();
    }
    wanted_ = std::min(n, kMostFound);
    ready_.wait(hold, [&] { return error_ || found_.size() >= wanted_ || running_ == 0; });
    if (error_) std::rethrow_exception(error_);
    while (out->size() < n && !found_.empty()) {
      out->push_back(found_.front());
      found_.pop_front();
    }
    hold.unlock();
    room_.notify_all();
    return !out->empty();
  }

 private:
  static constexpr size_t kThreads = 4;
  // A thread for the first uid and for each further this many, up to kThreads.
  static constexpr size_t kUidsPerThread = 256;
  // The vanished uids found and not yet taken are at most this many.
  static constexpr size_t kMostFound = 65536;

  void work() {
    try {
      while (!stop_) {
        const size_t at = next_++;
        if (at >= uids_.size()) break;
        if (lookup_account(uids_[at]) != Account::vanished) continue;
        std::unique_lock<std::mutex> hold(mutex_);
        room_.wait(hold, [&] { return stop_ || found_.size() < kMostFound; });
        if (stop_) break;
        found_.push_back(uids_[at]);
        if (found_.size() == wanted_) ready_.notify_one();
      }
    } catch (...) {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      --running_;
    }
    ready_.notify_one();
  }

  const std::vector<uid_t> &uids_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;  // found_ grew, or a thread ended or failed
  std::condition_variable room_;   // found_ shrank, or stop_
  std::deque<uid_t> found_;
  size_t wanted_ = 0;  // how many found_ the sweep waits for
  size_t running_ = 0;
  std::atomic<bool> stop_{false};  // set under mutex_, read also without
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

// The uids the records name, each once, into *uids; false when the list
// could not be read to its end.
bool recorded_uids(VarnexContext *ctx, std::vector<uid_t> *uids) {
  Statement *list = stmt_prepare(
      ctx, {&VarnexContext::stmt_list_user,
            "SELECT uid FROM token UNION SELECT uid FROM trust UNION SELECT uid FROM ujail UNION "
            "SELECT uid FROM ustreak",
            "SELECT uid FROM token UNION SELECT uid FROM trust UNION SELECT uid FROM ujail UNION "
            "SELECT uid FROM ustreak"});
  if (list == nullptr) return false;
  StmtReset reset(list);
  Step rc;
  while ((rc = stmt_step(list)) == Step::row)
    uids->push_back(static_cast<uid_t>(static_cast<int>(list->column_int64(0))));
  if (rc == Step::done) return true;
  VLOG("stmt_list_user error");
  return false;
}

enum class Sweep { committed, failed, commit_failed };

// A token row that no account trusts and nobody used for this long is left
// over (an issue killed between its token and its trust row, or trust
// withdrawn by all), and no call reaches it any more.
constexpr int64_t kOrphanSeconds = 86400;

// Each batch of vanished accounts is one write transaction, sized for its
// deletes to hold the write lock about this long: a sign-in service waiting
// for it gets its turn between batches instead of after the whole sweep.
// Each batch rewrites the pages its rows share with the next one's (random
// token ids spread every batch over the whole of each index), so fewer,
// larger batches write far less: 10 ms batches wrote the file's indexes
// again about every 10 ms.
constexpr auto kBatchTarget = std::chrono::milliseconds(50);
constexpr size_t kFirstBatch = 64;
constexpr size_t kMostBatch = 65536;
std::atomic<size_t> g_batch_limit{kMostBatch};

// The uids as a JSON array, which both stores turn into a set in one
// statement (SQLite's json_each, PostgreSQL's jsonb_array_elements_text):
// one bound text whatever the number of uids.
std::string uid_array(const uid_t *uids, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(static_cast<int32_t>(uids[i]));  // stored as signed 32 bits
  }
  out += ']';
  return out;
}

// In one write transaction: the tokens (and with them, by the foreign keys,
// their trust rows, failures and locks), the account locks and the streaks
// of one batch of vanished uids. *work is how long the deletes took: the part of the
// write lock's hold that grows with the batch (the commit's sync does not).
Sweep delete_batch(VarnexContext *ctx, const std::string &uids,
                   std::chrono::steady_clock::duration *work) {
  Statement *tokens =
      stmt_prepare(ctx, {&VarnexContext::stmt_token_del_user,
                         "DELETE FROM token WHERE uid IN (SELECT value FROM json_each(?1))",
                         "DELETE FROM token WHERE uid IN "
                         "(SELECT jsonb_array_elements_text($1::text::jsonb)::bigint)"});
  Statement *locks =
      stmt_prepare(ctx, {&VarnexContext::stmt_ujail_del_users,
                         "DELETE FROM ujail WHERE uid IN (SELECT value FROM json_each(?1))",
                         "DELETE FROM ujail WHERE uid IN "
                         "(SELECT jsonb_array_elements_text($1::text::jsonb)::bigint)"});
  // A streak (its locks, its failures since the last reset) never expires
  // by itself: a uid given to a new account must not inherit it.
  Statement *streaks =
      stmt_prepare(ctx, {&VarnexContext::stmt_ustreak_del_users,
                         "DELETE FROM ustreak WHERE uid IN (SELECT value FROM json_each(?1))",
                         "DELETE FROM ustreak WHERE uid IN "
                         "(SELECT jsonb_array_elements_text($1::text::jsonb)::bigint)"});
  // Every statement the transaction runs is prepared before it begins: a
  // prepare that has to clean up after an earlier one cut short (on the
  // server) can only do so outside a transaction.
  if (tokens == nullptr || locks == nullptr || streaks == nullptr) return Sweep::failed;
  Transaction tx(ctx);
  if (!tx.ok()) return Sweep::failed;
  const auto began = std::chrono::steady_clock::now();
  for (Statement *st : {tokens, locks, streaks}) {
    StmtReset reset(st);
    if (!bind_text(st, 1, uids.data(), static_cast<int>(uids.size()), "uids")) return Sweep::failed;
    if (!stmt_done(st)) {
      VLOG("%s error", st == tokens  ? "stmt_token_del_user"
                       : st == locks ? "stmt_ujail_del_users"
                                     : "stmt_ustreak_del_users");
      return Sweep::failed;
    }
  }
  *work = std::chrono::steady_clock::now() - began;
  return tx.commit() ? Sweep::committed : Sweep::commit_failed;
}

// In one write transaction: the expired locks and the left-over token rows.
Sweep delete_leftovers(VarnexContext *ctx, uint32_t account_lock_min, uint32_t token_lock_min) {
  Statement *orphans =
      stmt_prepare(ctx, {&VarnexContext::stmt_token_orphans,
                         "DELETE FROM token WHERE atime < strftime('%s','now') - ?1 "
                         "AND nonce NOT IN (SELECT nonce FROM trust)",
                         "DELETE FROM token WHERE atime < " PG_NOW " - $1::bigint "
                         "AND nonce NOT IN (SELECT nonce FROM trust)"});
  if (orphans == nullptr || stmt_prepare(ctx, kAccountKind.lockout.clean) == nullptr ||
      stmt_prepare(ctx, kTokenKind.lockout.clean) == nullptr)
    return Sweep::failed;
  Transaction tx(ctx);
  if (!tx.ok()) return Sweep::failed;
  // Expired locks go too: the lock checks only read, and leave them.
  if (!untrusted_clean(ctx, account_lock_min) || !trusted_clean(ctx, token_lock_min))
    return Sweep::failed;
  StmtReset reset_orphans(orphans);
  if (!bind_int64(orphans, 1, kOrphanSeconds, "seconds")) return Sweep::failed;
  if (!stmt_done(orphans)) {
    VLOG("stmt_token_orphans error");
    return Sweep::failed;
  }
  return tx.commit() ? Sweep::committed : Sweep::commit_failed;
}

// Runs one transaction again while its commit fails; true once committed.
template <class Run>
bool with_attempts(Run run) {
  for (int attempt = 0; attempt < kSweepAttempts; ++attempt) {
    switch (run()) {
      case Sweep::committed:
        return true;
      case Sweep::failed:
        return false;
      case Sweep::commit_failed:
        break;  // worth another attempt
    }
  }
  return false;
}

// A bulk writer's cache while in scope (Store::bulk_writes).
class BulkWrites {
 public:
  explicit BulkWrites(VarnexContext *ctx) : store_(ctx->store.get()) { store_->bulk_writes(true); }
  ~BulkWrites() { store_->bulk_writes(false); }
  BulkWrites(const BulkWrites &) = delete;
  BulkWrites &operator=(const BulkWrites &) = delete;

 private:
  Store *store_;
};

// The next batch's size from how long this one's deletes took.
size_t next_batch(size_t n, std::chrono::steady_clock::duration work) {
  if (work < kBatchTarget / 2 && n < kMostBatch) return n * 2;
  if (work > kBatchTarget * 2 && n > 1) return n / 2;
  return n;
}
}  // namespace

// The tokens one account trusts, oldest trust first.
bool trust_list(VarnexContext *ctx, uid_t uid, int64_t offset, int64_t limit, int64_t *total,
                void *data, VarnexEntryCallback cb) {
  const int bound = static_cast<int>(uid);
  return listing_entries(ctx, kTrustListing, &bound, offset, limit, total, EntryKey::token_id, data,
                         cb);
}

void sweep_batch_limit(size_t uids) { g_batch_limit = uids == 0 ? kMostBatch : uids; }

bool sweep_users(VarnexContext *ctx) {
  // The look-ups run outside every write transaction: one that read first
  // could not commit once another process wrote meanwhile, and the write
  // lock is not held while the user service answers. They run beside the
  // deletes, which take each batch as the look-ups find it.
  std::vector<uid_t> uids;
  if (!recorded_uids(ctx, &uids)) return false;
  uint32_t account_lock_min = 0;
  uint32_t token_lock_min = 0;
  uint32_t history_days = 0;
  if (!config_get(ctx, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, &account_lock_min) ||
      !config_get(ctx, VARNEX_CONFIG_TRUSTED_LOCK_MIN, &token_lock_min) ||
      !config_get(ctx, VARNEX_CONFIG_HISTORY_DAYS, &history_days))
    return false;
  {
    BulkWrites bulk(ctx);
    Lookups lookups(uids);
    lookups.start();
    // Batches committed stay committed when a later one fails: each removes
    // only what vanished, and the next sweep takes up the rest.
    size_t batch = kFirstBatch;
    std::vector<uid_t> vanished;
    while (lookups.next(std::min(batch, g_batch_limit.load()), &vanished)) {
      const std::string set = uid_array(vanished.data(), vanished.size());
      std::chrono::steady_clock::duration work{};
      if (!with_attempts([&] { return delete_batch(ctx, set, &work); })) return false;
      batch = next_batch(vanished.size(), work);
    }
  }
  if (!with_attempts([&] { return delete_leftovers(ctx, account_lock_min, token_lock_min); }))
    return false;
  if (!history_prune_all(ctx, history_days)) return false;
  // Contexts close without a checkpoint; the sweep, a rare writer, moves the
  // log into the file while no one waits on it.
  ctx->store->checkpoint();
  return true;
}

uid_t user_uid(const char *name) {
  varnex::UserEntry entry;
  return varnex::find_user(name, &entry) == varnex::UserLookup::found ? entry.pw.pw_uid : kNoUid;
}
