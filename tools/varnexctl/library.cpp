// SPDX-License-Identifier: MIT
#include "library.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "host.h"
#include "root.h"

namespace varnexctl {
namespace {

using varnex::kDatabaseFile;
using varnex::kSettingsDir;
using varnex::kSettingsFile;
using varnex::kWrapKeyFile;

// The library maps its host paths by the same rule. One it ignores
// VARNEX_ROOT for would work on this host's own files, which whoever set the
// variable did not mean: varnexctl stops instead.
std::string host_path(const char *abs) {
  // The prefix goes straight in front of the absolute path: with "/mnt/a", "/etc/x" becomes
  // "/mnt/a/etc/x", and an empty prefix leaves it as it is. A non-empty ignored holds the reason
  // the variable was not accepted, which the message repeats.
  varnex::HostRoot root = varnex::host_root();
  if (!root.ignored.empty())
    throw Failure("VARNEX_ROOT is not used: " + root.ignored +
                  " (unset it to work on this host's own files)");
  return root.prefix + abs;
}

// Being noreturn, it may end a function that has a result, as in account_failed and lock_state,
// without a return after it.
[[noreturn]] void failed(const std::string &what) {
  throw StoreFailure(what + " (the library logged the cause to syslog; --verbose shows it here)");
}

// Throws plain Failure, not StoreFailure: the cause was found here, before the library was called,
// so there is nothing in syslog to point to.
[[noreturn]] void denied(const std::string &path) {
  throw Failure("cannot open the database: permission denied on " + path +
                " (varnexctl must run as root)");
}

// True only for EACCES. A path that does not exist fails with ENOENT and counts as not denied,
// which lets check_database_access go on to its parent. When mode joins several bits, all of them
// must be granted. access() judges by the real user id, not the effective one.
bool denied_access(const std::string &path, int mode) {
  return access(path.c_str(), mode) != 0 && errno == EACCES;
}

// True only for ENOENT. A path hidden behind a directory that may not be searched fails with
// EACCES and so is not taken for absent.
bool missing(const std::string &path, int mode) {
  return access(path.c_str(), mode) != 0 && errno == ENOENT;
}

// The library creates the file and the directories above it on first use,
// so ask about the nearest part that exists.
void check_database_access() {
  std::string path = host_path(kDatabaseFile);
  if (denied_access(path, R_OK | W_OK)) denied(path);
  // Climbs until something exists. For /a/b/c.db with only /a present, c.db is missing, then /a/b
  // is missing, then /a is tested and ends the loop. Reaching the root directory ends the search
  // without a test of it.
  while (missing(path, F_OK)) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    path.resize(slash);
    // Creating an entry in a directory takes both write and search permission. For a directory
    // that is itself missing this is false, and the loop moves up.
    if (denied_access(path, W_OK | X_OK)) denied(path);
  }
}

// ptr and len go together for the library calls that take an int length. The string must outlive
// the call, and its size must fit in an int.
const char *ptr(const std::string &s) { return s.data(); }
int len(const std::string &s) { return static_cast<int>(s.size()); }

// Callbacks run inside the library: nothing may be thrown through it, so a
// failed copy is noted and reported once the call has returned.
template <class Row>
struct Collector {
  std::vector<Row> rows;
  // Set by the callbacks and read by take or info after the call. Once it is set, rows has a gap
  // and must not be handed out.
  bool out_of_memory = false;
};

// data must point to a Collector<TokenRow>, since the cast from void * cannot check it. The texts
// come as pointer and length and are copied into the row, so the row does not depend on the
// library's memory once the callback returns.
void collect_token(void *data, const VarnexTokenInfo *info) {
  auto *c = static_cast<Collector<TokenRow> *>(data);
  try {
    c->rows.push_back({static_cast<int64_t>(info->ctime), static_cast<int64_t>(info->atime),
                       std::string(info->id, info->id_len), std::string(info->ip, info->ip_len),
                       std::string(info->agent, info->agent_len), info->uid});
  } catch (const std::bad_alloc &) {
    c->out_of_memory = true;
  }
}

// The counterpart of collect_token for Collector<EntryRow>. The trusted, locked token, locked
// account and locked source listings all use it.
void collect_entry(void *data, const VarnexEntry *entry) {
  auto *c = static_cast<Collector<EntryRow> *>(data);
  try {
    c->rows.push_back({static_cast<int64_t>(entry->time), std::string(entry->key, entry->key_len),
                       std::string(entry->ip, entry->ip_len),
                       std::string(entry->agent, entry->agent_len), entry->failures});
  } catch (const std::bad_alloc &) {
    c->out_of_memory = true;
  }
}

// Turns a finished listing into rows or an exception. The library's result is tested first, then
// the noted memory failure, so a partial list is never returned. The rows are moved out, which
// leaves the collector spent.
template <class Row>
std::vector<Row> take(Collector<Row> &c, int rc, const char *what) {
  if (rc != 0) failed(std::string("cannot list ") + what);
  if (c.out_of_memory) throw std::bad_alloc();
  return std::move(c.rows);
}

// Runs one listing into a fresh collector. The caller's lambda holds the range and passes the
// total and collector pointers on to the library. With absent set, the library is not called and a
// default Page comes back.
template <class Row, class Call>
Page<Row> page(bool absent, Call call, const char *what) {
  Collector<Row> c;
  Page<Row> p;
  if (absent) return p;
  int rc = call(&p.total, &c);
  p.rows = take(c, rc, what);
  return p;
}

// Hands each row to on_row as the library reads it, inside the call: nothing
// is kept but the row at hand. What on_row throws cannot pass through the
// library; the rows after it are passed over and it is thrown again once the
// call has returned.
template <class Row>
struct Streamer {
  // A reference, not a copy: the function must outlive the Streamer, which holds because stream
  // keeps both within one call.
  const std::function<void(const Row &)> &on_row;
  std::exception_ptr thrown;
};

void stream_token(void *data, const VarnexTokenInfo *info) {
  auto *s = static_cast<Streamer<TokenRow> *>(data);
  // This callback returns nothing and so cannot stop the listing. After the first exception it
  // skips the remaining rows, which also keeps that exception from being overwritten.
  if (s->thrown) return;
  try {
    s->on_row({static_cast<int64_t>(info->ctime), static_cast<int64_t>(info->atime),
               std::string(info->id, info->id_len), std::string(info->ip, info->ip_len),
               std::string(info->agent, info->agent_len), info->uid});
  } catch (...) {
    s->thrown = std::current_exception();
  }
}

// Works as stream_token does, for Streamer<EntryRow>; the cast relies on stream having been given
// the matching Row type.
void stream_entry(void *data, const VarnexEntry *entry) {
  auto *s = static_cast<Streamer<EntryRow> *>(data);
  if (s->thrown) return;
  try {
    s->on_row({static_cast<int64_t>(entry->time), std::string(entry->key, entry->key_len),
               std::string(entry->ip, entry->ip_len), std::string(entry->agent, entry->agent_len),
               entry->failures});
  } catch (...) {
    s->thrown = std::current_exception();
  }
}

// One listing call for the size of the set, then one for the whole range:
// the library reads it in one pass, where pages by offset would each read
// past every row before them.
template <class Row, class Call, class Callback>
void stream(bool absent, Paging paging, Call call, Callback cb, const char *what,
            const std::function<void(int64_t)> &on_total,
            const std::function<void(const Row &)> &on_row) {
  // on_total is called even without a database, so a caller that prints its heading there still
  // does so, with 0.
  if (absent) {
    on_total(0);
    return;
  }
  int64_t total = 0;
  // Gives the counting call a valid data pointer. With a limit of 0 the call is made for the
  // total, not for rows.
  Streamer<Row> counted{on_row, nullptr};
  if (call(0, 0, &total, &counted, cb) != 0) failed(std::string("cannot list ") + what);
  // Runs before the first row and outside any library call, so it may throw freely.
  on_total(total);
  // A limit of 0 asks for the total alone, which has been delivered. A negative limit, such as the
  // -1 that Options starts with, goes on to the second call.
  if (paging.limit == 0) return;
  Streamer<Row> s{on_row, nullptr};
  const int rc = call(paging.offset, paging.limit, nullptr, &s, cb);
  // Tested before rc, so that the caller's own exception is what surfaces, not a general listing
  // failure.
  if (s.thrown) std::rethrow_exception(s.thrown);
  if (rc != 0) failed(std::string("cannot list ") + what);
}

}  // namespace

void Library::walk_tokens(Paging p, const std::function<void(int64_t)> &on_total,
                          const std::function<void(const TokenRow &)> &on_row) {
  // The lambda adds ctx_ and names the library function; stream calls it twice, with different
  // ranges. TokenRow has to match stream_token, because the pointer between them is a void *.
  stream<TokenRow>(
      absent_, p,
      [&](int64_t offset, int64_t limit, int64_t *total, void *data, VarnexTokenInfoCallback cb) {
        return VarnexEnumTokensLimited(ctx_, offset, limit, total, data, cb);
      },
      stream_token, "the tokens", on_total, on_row);
}

void Library::walk_locked_tokens(Paging p, const std::function<void(int64_t)> &on_total,
                                 const std::function<void(const EntryRow &)> &on_row) {
  stream<EntryRow>(
      absent_, p,
      [&](int64_t offset, int64_t limit, int64_t *total, void *data, VarnexEntryCallback cb) {
        return VarnexEnumLockedTokensLimited(ctx_, offset, limit, total, data, cb);
      },
      stream_entry, "the locked tokens", on_total, on_row);
}

void Library::walk_history(const HistoryQuery &q,
                           const std::function<void(const HistoryRow &)> &on_row) {
  // Without a database there are no rows, and on_row is not called. Unlike the other walks, this
  // one reports no total.
  if (absent_) return;
  struct Walk {
    const std::function<void(const HistoryRow &)> &on_row;
    std::exception_ptr thrown;
  } walk{on_row, nullptr};
  // An unset user or rhost becomes a null pointer. The c_str pointers stay valid because q
  // outlives the call.
  const VarnexHistoryFilter filter{q.uid, q.user ? q.user->c_str() : nullptr,
                                   q.rhost ? q.rhost->c_str() : nullptr, q.since, q.limit};
  // This callback returns an int, so it can end the listing at the first exception, where
  // stream_token has to pass over the remaining rows.
  const int rc =
      VarnexEnumHistory(ctx_, &filter, &walk, [](void *data, const VarnexHistoryEntry *e) -> int {
        auto *w = static_cast<Walk *>(data);
        try {
          // Building a std::string from a null pointer is undefined, so a null text becomes an
          // empty one.
          auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
          w->on_row({e->time, e->uid, text(e->user), text(e->rhost), text(e->service),
                     text(e->ruser), text(e->tty), text(e->host), e->outcome});
          return 0;
        } catch (...) {
          w->thrown = std::current_exception();
          return 1;  // stops the listing
        }
      });
  // Comes before the test of rc, since a listing stopped by the callback may itself be reported as
  // failed, and the original exception says more.
  if (walk.thrown) std::rethrow_exception(walk.thrown);
  if (rc != 0) failed("cannot list the sign-in history");
}

void Library::walk_locked_accounts(Paging p, const std::function<void(int64_t)> &on_total,
                                   const std::function<void(const EntryRow &)> &on_row) {
  stream<EntryRow>(
      absent_, p,
      [&](int64_t offset, int64_t limit, int64_t *total, void *data, VarnexEntryCallback cb) {
        return VarnexEnumLockedAccountsLimited(ctx_, offset, limit, total, data, cb);
      },
      stream_entry, "the locked accounts", on_total, on_row);
}

std::string store_name() {
  std::string name;
  // Runs inside the library, so a failed copy must not throw. It leaves name empty, which the test
  // after the call reports as a failure.
  auto keep = [](void *data, const char *text, size_t len) {
    try {
      static_cast<std::string *>(data)->assign(text, len);
    } catch (const std::bad_alloc &) {
    }
  };
  if (VarnexStoreName(&name, keep) != 0 || name.empty()) failed("cannot read the store's settings");
  return name;
}

std::string database_path() { return host_path(kDatabaseFile); }
std::string settings_path() { return host_path(kSettingsFile); }
std::string wrap_key_path() { return host_path(kWrapKeyFile); }

// Meant to run before the switch is changed, so that a permission problem is reported with its
// path. A settings file that does not exist yet is not a denial; the directory's permissions
// decide then.
void check_settings_access() {
  const std::string dir = host_path(kSettingsDir);
  if (denied_access(dir, W_OK | X_OK) || denied_access(settings_path(), R_OK | W_OK))
    throw Failure("cannot change the feature switch in " + settings_path() +
                  ": permission denied (varnexctl must run as root)");
}

std::string token_id(const std::string &token) {
  // The buffer has exactly the size the library gives for an id, and that size is passed along
  // with it. No context is needed, so this works without a Library object.
  std::string id(VarnexIdSize(), '\0');
  if (VarnexTokenToId(nullptr, token.data(), token.size(), id.data(), id.size()) != 0)
    failed("cannot derive the token's id");
  return id;
}

bool store_is_shared() noexcept {
  try {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Any exception, even from reading the settings, makes the answer false, as noexcept requires.
    return store_name().rfind("postgresql", 0) == 0;
  } catch (...) {
    return false;
  }
}

Library::Library(Access access) {
  // A read of a host without a database file has nothing to open; a host
  // whose store is a server always has one.
  const bool own_file = store_name().rfind("sqlite", 0) == 0;
  // Only a read may go on without a file; any other access continues and lets the library create
  // it. An absent_ object holds no open context, so each reading method must test absent_ before
  // it uses ctx_.
  if (access == Access::read && own_file && missing(database_path(), F_OK)) {
    absent_ = true;
    return;
  }
  // Done before the library opens the file, so that a permission problem names the path instead of
  // ending in the general failure below.
  if (own_file) check_database_access();
  if (VarnexInitialize(&ctx_) != 0)
    failed(own_file ? "cannot open the library (database " + database_path() + ")"
                    : "cannot open the library (store " + store_name() + ")");
}

Library::~Library() {
  // An object made for an absent database has no context to close.
  if (ctx_ != nullptr) VarnexFinalize(ctx_);
}

void Library::set_enabled(bool on) {
  // Takes no context: the switch is kept in the settings file, not in the store, which is why the
  // message names that path.
  if (VarnexSetEnabled(on ? 1 : 0) != 0)
    failed("cannot change the feature switch in " + settings_path());
}

void Library::check_store() {
  if (VarnexStoreCheck(ctx_) != 0)
    failed("the store does not answer, or its schema is not this library's");
}

std::optional<SchemaVersions> Library::schema() {
  SchemaVersions v;
  // Any failure gives nullopt instead of an exception, leaving the caller to decide what an
  // unreadable schema means.
  if (VarnexStoreSchema(ctx_, &v.schema, &v.oldest, &v.newest) != 0) return std::nullopt;
  return v;
}

uint32_t Library::setting(VarnexConfigKey key) {
  // The switch is asked of the library even without a database, because it is kept outside it; the
  // other keys give their defaults. Comparing with 1 turns any other result into 0.
  if (absent_) return key == VARNEX_CONFIG_ENABLE ? VarnexIsEnabled() == 1 : kDefaultSettings[key];
  uint32_t value = 0;
  if (VarnexConfigGet(ctx_, key, &value) != 0) failed("cannot read the setting");
  return value;
}

Settings Library::settings() {
  // Starting from the defaults gives the complete answer for an absent database, apart from the
  // switch, which is read separately.
  Settings values = kDefaultSettings;
  if (absent_) {
    values[VARNEX_CONFIG_ENABLE] = VarnexIsEnabled() == 1;
    return values;
  }
  // Fills the first VARNEX_CONFIG_COUNT entries only; the loop below reads the rest of the array
  // through setting.
  if (VarnexConfigGetAll(ctx_, values.data()) != 0) failed("cannot read the settings");
  // The keys since 6.4 are read one at a time.
  for (size_t key = VARNEX_CONFIG_COUNT; key < values.size(); ++key)
    values[key] = setting(static_cast<VarnexConfigKey>(key));
  return values;
}

// The methods that change the store do not test absent_. The constructor sets it only for
// Access::read, so they must be called on an object opened with another access.
void Library::set_setting(VarnexConfigKey key, uint32_t value) {
  if (VarnexConfigSet(ctx_, key, value) != 0) failed("cannot store the setting");
}

Page<TokenRow> Library::tokens(Paging p) {
  // page turns the range call into rows plus a total; p is captured by the lambda, so page itself
  // knows nothing of offsets or limits.
  return page<TokenRow>(
      absent_,
      [&](int64_t *total, Collector<TokenRow> *c) {
        return VarnexEnumTokensLimited(ctx_, p.offset, p.limit, total, c, collect_token);
      },
      "the tokens");
}

Page<EntryRow> Library::trusted_tokens(uid_t uid, Paging p) {
  return page<EntryRow>(
      absent_,
      [&](int64_t *total, Collector<EntryRow> *c) {
        return VarnexEnumTrustedTokensLimited(ctx_, uid, p.offset, p.limit, total, c,
                                              collect_entry);
      },
      "the trusted tokens");
}

Page<EntryRow> Library::locked_tokens(Paging p) {
  return page<EntryRow>(
      absent_,
      [&](int64_t *total, Collector<EntryRow> *c) {
        return VarnexEnumLockedTokensLimited(ctx_, p.offset, p.limit, total, c, collect_entry);
      },
      "the locked tokens");
}

Page<EntryRow> Library::locked_accounts(Paging p) {
  return page<EntryRow>(
      absent_,
      [&](int64_t *total, Collector<EntryRow> *c) {
        return VarnexEnumLockedAccountsLimited(ctx_, p.offset, p.limit, total, c, collect_entry);
      },
      "the locked accounts");
}

std::vector<TokenRow> Library::all_tokens() {
  Collector<TokenRow> c;
  if (absent_) return {};
  // take gets c by reference, so it sees the rows the listing has added, whichever argument is
  // evaluated first. The other all_ methods rely on the same thing.
  return take(c, VarnexEnumTokens(ctx_, &c, collect_token), "the tokens");
}

std::vector<EntryRow> Library::all_trusted_tokens(uid_t uid) {
  Collector<EntryRow> c;
  if (absent_) return {};
  return take(c, VarnexEnumTrustedTokens(ctx_, uid, &c, collect_entry), "the trusted tokens");
}

std::vector<EntryRow> Library::all_locked_tokens() {
  Collector<EntryRow> c;
  if (absent_) return {};
  return take(c, VarnexEnumLockedTokens(ctx_, &c, collect_entry), "the locked tokens");
}

std::vector<EntryRow> Library::all_locked_accounts() {
  Collector<EntryRow> c;
  if (absent_) return {};
  return take(c, VarnexEnumLockedAccounts(ctx_, &c, collect_entry), "the locked accounts");
}

std::optional<TokenRow> Library::info(const std::string &token) {
  Collector<TokenRow> c;
  if (absent_) return std::nullopt;
  // A nonzero result is answered with nullopt, not an exception, so the caller cannot tell an
  // unknown token from a failed lookup.
  if (VarnexGetInfo(ctx_, token.data(), token.size(), &c, collect_token) != 0) return std::nullopt;
  // Must come before the count: a row lost to lack of memory would otherwise look like a token
  // that does not exist.
  if (c.out_of_memory) throw std::bad_alloc();
  if (c.rows.size() != 1) return std::nullopt;
  return c.rows.front();
}

bool Library::is_valid(const std::string &token) {
  // Only a result of 1 means yes. An absent database or an error code reads as no, and the other
  // yes-or-no questions below follow the same rule.
  return !absent_ && VarnexIsValidToken(ctx_, token.data(), token.size()) == 1;
}

bool Library::is_trusted(uid_t uid, const std::string &token) {
  return !absent_ && VarnexIsTrusted(ctx_, uid, token.data(), token.size()) == 1;
}

bool Library::is_token_locked(const std::string &token) {
  return !absent_ && VarnexIsTrustedLocked(ctx_, token.data(), token.size()) == 1;
}

bool Library::is_account_locked(uid_t uid) {
  return !absent_ && VarnexIsUntrustedLocked(ctx_, uid) == 1;
}

namespace {
// A negative rc is an error, 1 means locked, and 0 means not locked. The times and counts are
// copied in both of the last cases, so an account with 2 failures and no lock still shows the 2.
LockState lock_state(int rc, const VarnexLockState &s, const char *what) {
  if (rc < 0) failed(std::string("cannot read the lock state of ") + what);
  return {rc == 1, s.since, s.until, s.failures, s.attempts, s.window_min};
}
}  // namespace

LockState Library::account_state(uid_t uid) {
  // Without a database nothing is locked and no failure is counted, but the default limit of
  // attempts and its window in minutes are still filled in.
  if (absent_) return {false, 0, 0, 0, kDefaultSettings[1], kDefaultSettings[2]};
  VarnexLockState s{};
  // s is passed by const reference, so lock_state reads it after the library has filled it. Passed
  // by value, it could be copied before the call.
  return lock_state(VarnexGetAccountLockState(ctx_, uid, &s), s, "the account");
}

LockState Library::source_state(const std::string &address) {
  if (absent_)
    return {false,
            0,
            0,
            0,
            kDefaultSettings[VARNEX_CONFIG_SOURCE_ATTEMPTS],
            kDefaultSettings[VARNEX_CONFIG_SOURCE_ATTEMPT_MIN]};
  VarnexLockState s{};
  return lock_state(
      VarnexGetSourceLockState(ctx_, address.data(), static_cast<int>(address.size()), &s), s,
      "the source");
}

std::vector<EntryRow> Library::all_locked_sources() {
  return page<EntryRow>(
             absent_,
             [&](int64_t *total, Collector<EntryRow> *c) {
               // Offset 0 with limit -1 asks for the whole set; the total that page also collects
               // is dropped.
               return VarnexEnumLockedSources(ctx_, 0, -1, total, c, collect_entry);
             },
             "the locked sources")
      .rows;
}

void Library::unlock_source(const std::string &address) {
  if (VarnexUnlockSource(ctx_, address.data(), static_cast<int>(address.size())) != 0)
    failed("cannot unlock the source of " + address);
}

LockState Library::token_state(const std::string &token_or_id) {
  if (absent_) return {false, 0, 0, 0, kDefaultSettings[4], kDefaultSettings[5]};
  VarnexLockState s{};
  return lock_state(VarnexGetTokenLockState(ctx_, token_or_id.data(), token_or_id.size(), &s), s,
                    "the token");
}

std::optional<uid_t> Library::owner(const std::string &id) {
  if (absent_) return std::nullopt;
  uid_t uid = 0;
  // A negative result is an error, 0 means no owner is known, and otherwise uid is set. The
  // optional is needed because uid 0 is root, a real owner.
  int rc = VarnexGetTokenOwner(ctx_, id.data(), id.size(), &uid);
  if (rc < 0) failed("cannot read the owner of token " + id);
  if (rc == 0) return std::nullopt;
  return uid;
}

std::string Library::issue(uid_t uid, const std::string &ip, const std::string &agent) {
  char *token = nullptr;
  if (VarnexCreateTokenAlloc(ctx_, uid, ptr(ip), len(ip), ptr(agent), len(agent), &token) != 0)
    failed("cannot issue a token");
  std::string text;
  try {
    // Copies exactly VarnexTokenSize() bytes instead of looking for a terminator. The copy can
    // throw, so the library's buffer is freed on that path as well as on the normal one.
    text.assign(token, VarnexTokenSize());
  } catch (...) {
    std::free(token);
    throw;
  }
  std::free(token);
  return text;
}

void Library::destroy(const std::string &token) {
  VarnexDestroyToken(ctx_, token.data(), token.size());
}

void Library::destroy_by_id(const std::string &id) {
  if (VarnexDestroyTokenById(ctx_, id.data(), id.size()) != 0) failed("cannot destroy token " + id);
}

void Library::destroy_all() {
  if (VarnexDestroyAllToken(ctx_) != 0) failed("cannot replace the signing key");
}

void Library::trust(uid_t uid, const std::string &token, const std::string &ip,
                    const std::string &agent) {
  if (VarnexTrust(ctx_, uid, token.data(), token.size(), ptr(ip), len(ip), ptr(agent),
                  len(agent)) != 0)
    failed("cannot record the trust");
}

void Library::untrust(uid_t uid, const std::string &id) {
  if (VarnexUntrust(ctx_, uid, id.data(), id.size()) != 0) failed("cannot withdraw the trust");
}

void Library::untrust_all(uid_t uid) {
  if (VarnexUntrustAll(ctx_, uid) != 0) failed("cannot withdraw the trusts");
}

void Library::token_failed(const std::string &token, const std::string &ip,
                           const std::string &agent) {
  if (VarnexTrustedFailed(ctx_, token.data(), token.size(), ptr(ip), len(ip), ptr(agent),
                          len(agent)) != 0)
    failed("cannot record the failed sign-in");
}

// Returns true when the failure was recorded and false when the call failed but the account is
// locked now. If it failed and there is no lock, it throws.
bool Library::account_failed(uid_t uid, const std::string &ip, const std::string &agent) {
  if (VarnexUntrustedFailed(ctx_, uid, ptr(ip), len(ip), ptr(agent), len(agent)) == 0) return true;
  // -1 also comes when the lock was set but its owner could not be told.
  if (is_account_locked(uid)) return false;
  failed("cannot record the failed sign-in");
}

void Library::unlock_token(const std::string &id) {
  VarnexTrustedUnlock(ctx_, id.data(), id.size());
}

void Library::unlock_account(uid_t uid) { VarnexUntrustedUnlock(ctx_, uid); }

void Library::reset_account_failures(uid_t uid) {
  if (VarnexResetAccountFailures(ctx_, uid) != 0) failed("cannot forget the account's failures");
}

void Library::reset_token_failures(const std::string &token_or_id) {
  if (VarnexResetTokenFailures(ctx_, token_or_id.data(), token_or_id.size()) != 0)
    failed("cannot forget the token's failures");
}

void Library::strip_users() {
  if (VarnexStripUsers(ctx_) != 0) failed("the sweep failed");
}

}  // namespace varnexctl
