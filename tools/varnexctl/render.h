// SPDX-License-Identifier: MIT
// Everything varnexctl prints: for people (columns, fields, local times) and
// for scripts (--json). Each kind of row has one JSON object and one table
// row, used wherever that kind appears; the commands hand over what they
// found and print nothing themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "text.h"

namespace varnexctl::render {

// A token as recorded (row absent when nothing is recorded under the id),
// with its owner.
struct Token {
  std::string id;
  std::optional<TokenRow> row;
  std::optional<User> owner;
};

// A lock state and, while locked, the address and agent of the failure
// that set the lock.
struct Lock {
  LockState state;
  std::optional<std::string> ip, agent;
};

// One account's trust in a token, with the token's lock.
struct Trust {
  Token token;
  int64_t since = 0;
  std::string ip, agent;
  Lock lock;
};

struct LockedToken {
  Token token;
  Lock lock;
};

struct LockedAccount {
  User user;
  Lock lock;
};

template <class Row>
struct Rows {
  int64_t total = 0;
  std::vector<Row> rows;
};

// ---- one command each ----

struct Status {
  bool enabled = false;
  std::string store;  // "sqlite FILE", or "postgresql" and the server
  std::string database;
  std::optional<int64_t> size;  // none: no database yet
  Settings settings{};
  int64_t tokens = 0, trust_rows = 0, locked_tokens = 0, locked_accounts = 0;
};
void status(const Options &o, const Status &s);
// The store answered with this library's schema.
// pages: SQLite's quick_check found every page well-formed; schema: a
// shared store's version and what this library works with.
void store_checked(const Options &o, const std::string &store, bool pages,
                   const std::optional<SchemaVersions> &schema);
// What quick_check found in a malformed SQLite file, one line each.
void store_malformed(const Options &o, const std::string &store,
                     const std::vector<std::string> &found);

// Why an account can or cannot sign in.
struct AccountStatus {
  bool enabled = false;
  User user;
  Lock lock;
  uint32_t lock_min = 0;
  std::vector<Trust> trusts;
  // The account's groups, any of which a PAM service line may name with
  // admin_group= (varnexctl cannot see the services' lines).
  std::vector<std::string> groups;
};
void account_status(const Options &o, const AccountStatus &s);

void switched(const Options &o, bool on);
void setting(const Options &o, const std::string &name, uint32_t value);
void settings(const Options &o, const Settings &values);

void tokens(const Options &o, const Rows<Token> &page);

// A listing printed as its rows arrive, exactly as the whole listing would
// print: begin() once with the size of the set, add() each row, end().
// The table is aligned page by page (kPageRows rows), under one header.
template <class Row>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void begin(int64_t total) = 0;
  virtual void add(const Row &row) = 0;
  virtual void end() = 0;
};
inline constexpr size_t kPageRows = 1000;
std::unique_ptr<Stream<Token>> token_stream(const Options &o);
// `locked accounts` and `locked tokens` alone.
std::unique_ptr<Stream<LockedAccount>> locked_account_stream(const Options &o);
std::unique_ptr<Stream<LockedToken>> locked_token_stream(const Options &o);
// `locked`, both parts: in columns the tokens, a blank line, the accounts;
// with --json one document, whose accounts come first (its members sort), as
// accounts_first says. Each is run begin to end before the other begins.
struct LockedStreams {
  std::unique_ptr<Stream<LockedToken>> tokens;
  std::unique_ptr<Stream<LockedAccount>> accounts;
  bool accounts_first = false;
};
LockedStreams locked_streams(const Options &o, int64_t token_total, int64_t account_total);
void trusts(const Options &o, const User &user, const Rows<Trust> &page);

struct TokenInfo {
  Token token;
  std::optional<bool> valid;  // none when given by id (the tag is unknown)
  Lock lock;
  std::optional<User> user;  // --user
  bool trusted = false;
};
void token_info(const Options &o, const TokenInfo &info);
void destroyed(const Options &o, const Token &token);
void revoked(const Options &o, int64_t count);
void issued(const Options &o, const std::string &text, const Token &token);
void trusted(const Options &o, const User &user, const Token &token);
void untrusted(const Options &o, const User &user, const std::vector<Token> &removed);

struct Failed {
  User user;
  std::optional<Token> token;  // set when the failure counted against the token
  bool presented_token = false;
  bool notified = true;
  Lock lock;
};
void failed(const Options &o, const Failed &f);

// `locked`: either part may be left out.
void locked(const Options &o, const std::optional<Rows<LockedToken>> &tokens,
            const std::optional<Rows<LockedAccount>> &accounts);

// Whom an unlock touched: each was unlocked (if it was locked) and its
// counted failures forgotten.
struct Unlocked {
  std::vector<std::pair<Token, LockState>> tokens;  // the state before
  std::vector<std::pair<User, LockState>> accounts;
  bool all = false;
};
void unlocked(const Options &o, const Unlocked &u);

// A client address's source: its lock, the locked sources, one unlocked.
void source_status(const Options &o, const std::string &address, const LockState &s);
void locked_sources(const Options &o, const std::vector<EntryRow> &rows);
void source_unlocked(const Options &o, const std::string &address, const LockState &before);

void swept(const Options &o, const std::vector<Token> &tokens, const std::vector<User> &locks);

// An error on standard error: one line, or with --json one object
// {"error": message, "status": exit status}.
void error(bool json, const std::string &message, int status);

}  // namespace varnexctl::render
