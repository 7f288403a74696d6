// SPDX-License-Identifier: MIT
// The library as varnexctl uses it: one context for the whole command, typed
// wrappers that copy what the callbacks hand over, and errors that say what
// could not be done instead of a bare -1.
#pragma once

#include <peltovarnex.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

namespace varnexctl {

// Exit status 2: the command line is wrong (unknown option, malformed id,
// token or value).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit status 1: the request was understood but could not be carried out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A failure of the store's (which a login without the rights also gives).
struct StoreFailure : Failure {
  using Failure::Failure;
};

struct SchemaVersions {
  int64_t schema = 0, oldest = 0, newest = 0;
};

struct TokenRow {
  int64_t created = 0;
  int64_t last_used = 0;
  std::string id, ip, agent;
  uid_t owner = 0;  // the uid of the token's row
};

// A trust row, locked token or locked account; key is a token id or a uid.
struct EntryRow {
  int64_t time = 0;
  std::string key, ip, agent;
  uint32_t failures = 0;  // locked tokens and accounts: in the current window
};

struct HistoryRow {
  int64_t time = 0;
  uid_t uid = 0;  // (uid_t)-1: a name the host does not know
  std::string user, rhost, service, ruser, tty, host;
  int outcome = 0;  // VarnexOutcome
};

// Which sign-ins `history` lists; the fields are VarnexHistoryFilter's.
struct HistoryQuery {
  uid_t uid = static_cast<uid_t>(-1);
  std::optional<std::string> user, rhost;
  int64_t since = 0;
  int64_t limit = -1;
};

template <class Row>
struct Page {
  int64_t total = 0;
  std::vector<Row> rows;
};

struct Paging {
  int64_t offset = 0;
  int64_t limit = -1;  // no limit
};

using Settings = std::array<uint32_t, VARNEX_CONFIG_KEYS>;

// The settings of a host that has recorded nothing yet (host.h).
constexpr Settings default_settings() {
  Settings s{};
  for (size_t key = 0; key < s.size(); ++key) s[key] = varnex::kSettings[key].default_value;
  return s;
}
inline constexpr Settings kDefaultSettings = default_settings();

// What the library says about one account's or token's lock.
struct LockState {
  bool locked = false;
  int64_t since = 0, until = 0;  // 0 when not locked
  uint32_t failures = 0, attempts = 0, window_min = 0;
};

// How a command uses the database: a read creates nothing on disk (without
// a database every listing is empty and the settings are the defaults).
enum class Access { read, write };

class Library {
 public:
  // Checks first that this user may open the database, so that a missing
  // privilege is reported plainly rather than as a failed call.
  explicit Library(Access access = Access::write);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  uint32_t setting(VarnexConfigKey key);
  Settings settings();
  void set_setting(VarnexConfigKey key, uint32_t value);

  Page<TokenRow> tokens(Paging paging);
  Page<EntryRow> trusted_tokens(uid_t uid, Paging paging);
  Page<EntryRow> locked_tokens(Paging paging);
  Page<EntryRow> locked_accounts(Paging paging);
  // A listing streamed: on_total once with the size of the whole set, then
  // on_row with each row of the range in order, called from inside the
  // library as it reads them (on_row may ask the library more on this
  // context). Nothing is held but the row at hand, whatever the number.
  void walk_tokens(Paging paging, const std::function<void(int64_t)> &on_total,
                   const std::function<void(const TokenRow &)> &on_row);
  void walk_locked_tokens(Paging paging, const std::function<void(int64_t)> &on_total,
                          const std::function<void(const EntryRow &)> &on_row);
  // The sign-ins newest first, each handed to on_row as the library reads it.
  void walk_history(const HistoryQuery &query,
                    const std::function<void(const HistoryRow &)> &on_row);
  void walk_locked_accounts(Paging paging, const std::function<void(int64_t)> &on_total,
                            const std::function<void(const EntryRow &)> &on_row);
  // Whole listings, without a total.
  std::vector<TokenRow> all_tokens();
  std::vector<EntryRow> all_trusted_tokens(uid_t uid);
  std::vector<EntryRow> all_locked_tokens();
  std::vector<EntryRow> all_locked_accounts();

  // What is recorded about the token, or nothing.
  std::optional<TokenRow> info(const std::string &token);
  bool is_valid(const std::string &token);
  bool is_trusted(uid_t uid, const std::string &token);
  bool is_token_locked(const std::string &token);
  bool is_account_locked(uid_t uid);
  LockState account_state(uid_t uid);
  // The lock of the source that address (an address or CIDR) belongs to.
  LockState source_state(const std::string &address);
  // The locked sources, oldest lock first; key is the source as a CIDR.
  std::vector<EntryRow> all_locked_sources();
  // Lifts the source's lock, ends its streak and forgets its failures.
  void unlock_source(const std::string &address);
  // By the token text or its id.
  LockState token_state(const std::string &token_or_id);
  // The uid of the token's row, or nothing when no such token is recorded.
  std::optional<uid_t> owner(const std::string &id);

  std::string issue(uid_t uid, const std::string &ip, const std::string &agent);
  void destroy(const std::string &token);
  void destroy_by_id(const std::string &id);
  void destroy_all();
  void trust(uid_t uid, const std::string &token, const std::string &ip, const std::string &agent);
  void untrust(uid_t uid, const std::string &id);
  void untrust_all(uid_t uid);
  void token_failed(const std::string &token, const std::string &ip, const std::string &agent);
  // False when the failure locked the account but its owner could not be
  // notified; throws when the failure could not be recorded at all.
  bool account_failed(uid_t uid, const std::string &ip, const std::string &agent);
  void unlock_token(const std::string &id);
  void unlock_account(uid_t uid);
  void reset_account_failures(uid_t uid);
  // By the token text or its id.
  void reset_token_failures(const std::string &token_or_id);
  void strip_users();
  // Throws a Failure unless the store answers with the library's schema.
  void check_store();
  // The shared store's schema version and the range this library works
  // with, after check_store(); none for a host's own file.
  std::optional<SchemaVersions> schema();

  // The feature switch, set without a database.
  static void set_enabled(bool on);

 private:
  VarnexContext *ctx_ = nullptr;
  bool absent_ = false;  // read access and no database yet
};

// The id of a well-formed token.
std::string token_id(const std::string &token);

// Where this host's records are kept, as the library names it ("sqlite"
// and the file, or "postgresql" and the server, never a password).
std::string store_name();
// Whether the store is a server the fleet shares; false when unreadable.
bool store_is_shared() noexcept;

// The database file, the settings file and the wrap key file on this host
// (under $VARNEX_ROOT when the library honours it; a Failure when it does
// not).
std::string database_path();
std::string settings_path();
std::string wrap_key_path();
// Throws a Failure naming the file when this user may not change the
// settings file (the feature switch).
void check_settings_access();

}  // namespace varnexctl
