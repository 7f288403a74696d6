// SPDX-License-Identifier: MIT
// The PostgreSQL backend of the store: one libpq connection to a server that
// a fleet of hosts shares. Every statement is sent whole (unnamed, parameters
// and results in binary form, every name qualified by the schema) and no
// setting lives in the session, so that a pooler may hand each transaction
// to another server connection. Every wait is bounded: the server's own time
// limits for locks and statements, set in each transaction, and one deadline
// of the client's for each library call, whatever reconnects happen within
// it. A connection found lost is opened again and the statement sent again,
// outside a transaction: every statement is idempotent but a failed
// attempt's, which a lost answer may then count twice (never not at all).
// A connection that does not lead to a primary is not used. The servers of
// a list are tried one after another, each with a timer of its own, so that
// one that hangs costs its connect_timeout, not the call.
#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "log.h"
#include "store.h"
#include "store_conf.h"
#include "store_pg_module.h"
#include "store_pg_schema.h"

namespace {
constexpr char kLogUnit[] = "store_pg";

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;

// A late answer beyond the server's own limits: the connection is taken as
// lost.
constexpr int kGraceMs = 1000;

// How long one server may take to connect when conninfo says nothing, and
// to answer one request: a server that accepts connections and then says
// nothing (stopped, or cut off after the handshake) is left after that, for
// the next server in the list. No statement of the store waits longer on a
// working server: the longest is a wait for a subject's lock, which a
// stalled holder keeps for kIdleInTransactionMs at most.
constexpr int kHostConnectS = 5;
constexpr int kAnswerMs = 7000;

// The advisory lock of the schema's creation and migration. Writers take
// no lock of the store's: a failed attempt takes its subject's (in its
// function), and other writes meet only on the rows they change.
const std::string kBeginSchema = "BEGIN;SELECT pg_advisory_xact_lock(" +
                                 std::to_string(kPgStoreLocks) + "," +
                                 std::to_string(kPgSchemaLock) + ")";

// How long a transaction may sit idle on the server: the library never
// waits between the statements of one, so a longer pause is a client that
// stopped (or hung) holding its rows and its subject's lock.
constexpr int kIdleInTransactionMs = 5000;

// The tables, for qualifying the units' statements with the schema.
constexpr const char *kTables[] = {"config", "sig",   "token",  "trust",   "ufail",
                                   "ujail",  "tfail", "tjail",  "version", "ustreak",
                                   "sfail",  "sjail", "sstreak"};
constexpr const char *kBeforeTable[] = {"FROM", "INTO", "UPDATE", "JOIN", "TABLE"};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The length of the word at p when it is one of words, else 0.
size_t word_at(const char *p, const char *const *words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::strlen(words[i]);
    if (strncasecmp(p, words[i], n) == 0 && !word_char(p[n])) return n;
  }
  return 0;
}

// sql with every table after FROM, INTO, UPDATE, JOIN or TABLE named by its
// schema (statements that need a name elsewhere write it qualified).
std::string qualified(const char *sql) {
  std::string out;
  out.reserve(std::strlen(sql) + 64);
  for (const char *p = sql; *p != '\0';) {
    size_t kw =
        (p == sql || !word_char(p[-1])) ? word_at(p, kBeforeTable, std::size(kBeforeTable)) : 0;
    if (kw == 0) {
      out += *p++;
      continue;
    }
    out.append(p, kw);
    p += kw;
    while (*p == ' ' || *p == '\t' || *p == '\n') out += *p++;
    if (word_at(p, kTables, std::size(kTables)) != 0) out.append(kPgSchemaName).append(".");
  }
  return out;
}

// SQLSTATEs of a missing table, schema and function.
constexpr char kUndefinedTable[] = "42P01";
constexpr char kUndefinedSchema[] = "3F000";
constexpr char kUndefinedFunction[] = "42883";

using Clock = std::chrono::steady_clock;

struct ResultFree {
  void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// The server's texts end with a line break; the log adds its own.
std::string one_line(const char *text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

bool succeeded(const PGresult *r) {
  auto status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

enum class Wait { ready, lost, timeout };

// Reads until the answer of the command in flight is complete.
Wait await(PGconn *conn, Clock::time_point deadline) {
  while (PQisBusy(conn)) {
    int left = ms_left(deadline);
    if (left == 0) return Wait::timeout;
    pollfd p{PQsocket(conn), POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno != EINTR) return Wait::lost;
    if (r > 0 && !PQconsumeInput(conn)) return Wait::lost;
  }
  return Wait::ready;
}

// What one request to the server gave: its result, or why there is none.
struct Outcome {
  Result result;      // set on success only
  bool lost = false;  // the connection went (and was closed)
  std::string error;  // the failure's text
  std::string state;  // the failure's SQLSTATE, when the server gave one
};

void quiet(void *, const char *) {}

// No exception leaves the store: running out of memory fails the call like
// any other failure.
template <typename Fn, typename R>
R guarded(Fn fn, R failed) {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    return failed;
  }
}

// One server of conninfo's list, with the connection string libpq gets for
// it alone (a string, not keyword arrays: libpq takes an empty value in an
// array as none given and fills it from the environment).
struct Server {
  std::string conninfo;
  std::string name;    // for the log
  int timeout_ms = 0;  // its connect_timeout, 0 for none
};

std::vector<std::string> split_list(const char *list) {
  std::vector<std::string> out(1);
  for (const char *p = list != nullptr ? list : ""; *p != '\0'; ++p) {
    if (*p == ',')
      out.emplace_back();
    else
      out.back() += *p;
  }
  return out;
}

// key='value' after what out holds.
void append_keyword(std::string *out, std::string_view key, const std::string &value) {
  if (!out->empty()) *out += ' ';
  out->append(key).append("='");
  for (char c : value) {
    if (c == '\'' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '\'';
}

// conninfo, explicit in every keyword, as one connection per server, the
// lists of host, hostaddr and port matched as libpq matches them. libpq
// would try them in turn itself, but with one timer for all of them (which
// PQconnectPoll does not even keep): a first server that accepts and then
// hangs would hold every call until its deadline.
bool servers_of(const std::string &conninfo, std::vector<Server> *out, std::string *why) {
  PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) {
    *why = "cannot read the connection string";
    return false;
  }
  const char *host = nullptr, *hostaddr = nullptr, *port = nullptr, *timeout = nullptr;
  for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
    std::string_view key = o->keyword;
    if (key == "host") host = o->val;
    if (key == "hostaddr") hostaddr = o->val;
    if (key == "port") port = o->val;
    if (key == "connect_timeout") timeout = o->val;
  }
  std::vector<std::string> hosts = split_list(host), addrs = split_list(hostaddr),
                           ports = split_list(port);
  const bool by_addr = hostaddr != nullptr && hostaddr[0] != '\0';
  const size_t n = by_addr ? addrs.size() : hosts.size();
  bool ok = true;
  if (by_addr && host != nullptr && host[0] != '\0' && hosts.size() != n) {
    *why = "conninfo gives " + std::to_string(hosts.size()) + " hosts and " + std::to_string(n) +
           " hostaddr values";
    ok = false;
  } else if (ports.size() != 1 && ports.size() != n) {
    *why = "conninfo gives " + std::to_string(n) + " hosts and " + std::to_string(ports.size()) +
           " ports";
    ok = false;
  }
  // libpq's reading: none at 0 or below, 2 seconds at least.
  int seconds = timeout != nullptr ? std::atoi(timeout) : 0;
  if (seconds == 1) seconds = 2;
  for (size_t i = 0; ok && i < n; ++i) {
    Server s;
    const std::string &h = hosts.size() == n ? hosts[i] : hosts[0];
    const std::string &a = by_addr ? addrs[i] : std::string();
    const std::string &p = ports.size() == n ? ports[i] : ports[0];
    s.name = !h.empty() ? h : !a.empty() ? a : "the default host";
    if (!p.empty()) s.name += " port " + p;
    s.timeout_ms = seconds > 0 ? seconds * 1000 : 0;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
      std::string_view key = o->keyword;
      if (o->val == nullptr) continue;
      // The store needs a primary whatever the string asks for, and checks
      // that itself on each server.
      append_keyword(&s.conninfo, key,
                     key == "host"                   ? h
                     : key == "hostaddr"             ? a
                     : key == "port"                 ? p
                     : key == "target_session_attrs" ? std::string("any")
                                                     : std::string(o->val));
    }
    out->push_back(std::move(s));
  }
  PQconninfoFree(options);
  return ok;
}

// The newest timeline seen of each server system (its identifier), by any
// store of this process: a primary found on an older one is an old primary
// that came back without being fenced, and what it holds is out of date.
std::mutex epoch_mutex;
std::map<std::string, unsigned long> newest_timeline;

// Whether timeline is the newest seen of system; *newest the newest then.
bool epoch_current(const std::string &system, unsigned long timeline, unsigned long *newest) {
  std::lock_guard<std::mutex> hold(epoch_mutex);
  unsigned long &seen = newest_timeline[system];
  seen = std::max(seen, timeline);
  *newest = seen;
  return timeline == seen;
}

// What a server is: a standby, read-only, and its system's identifier and
// current timeline (the first eight hex digits of its WAL file's name),
// all readable by any role.
constexpr char kServerRoleSql[] =
    "SELECT pg_is_in_recovery(), current_setting('transaction_read_only') = 'on', "
    "(SELECT system_identifier FROM pg_control_system())::text, CASE WHEN pg_is_in_recovery() "
    "THEN '' ELSE pg_walfile_name(pg_current_wal_lsn()) END";

class PgStore;

class PgStatement final : public Statement {
 public:
  PgStatement(PgStore &store, size_t slot, std::string sql, std::vector<Oid> types)
      : store_(store),
        slot_(slot),
        sql_(std::move(sql)),
        types_(std::move(types)),
        values_(types_.size(), nullptr),
        lengths_(types_.size(), 0),
        formats_(types_.size(), 1),
        ints_(types_.size(), 0) {}

  bool bind_int64(int index, int64_t value) override {
    return guarded([&] { return bind_int64_at(index, value); }, false);
  }
  bool bind_blob(int index, const void *data, size_t len) override {
    return guarded([&] { return bind_blob_at(index, data, len); }, false);
  }
  bool bind_text(int index, const char *text, int len) override {
    return guarded([&] { return bind_text_at(index, text, len); }, false);
  }
  Step step() override {
    return guarded([&] { return step_once(); }, Step::error);
  }

 private:
  bool bind_int64_at(int index, int64_t value) {
    if (!parameter(index, kInt8Oid, kInt8Oid)) return false;
    size_t i = static_cast<size_t>(index - 1);
    ints_[i] = htobe64(static_cast<uint64_t>(value));
    values_[i] = reinterpret_cast<const char *>(&ints_[i]);
    lengths_[i] = sizeof ints_[i];
    return true;
  }
  bool bind_blob_at(int index, const void *data, size_t len) {
    if (!parameter(index, kByteaOid, kByteaOid)) return false;
    return bytes(index, static_cast<const char *>(data), len);
  }
  bool bind_text_at(int index, const char *text, int len) {
    if (!parameter(index, kByteaOid, kTextOid)) return false;
    size_t n = text == nullptr ? 0 : len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    return bytes(index, text, n);
  }

  Step step_once();

 public:
  int64_t column_int64(int col) override {
    const char *v = value(col);
    if (v == nullptr) return 0;
    switch (PQftype(result_.get(), col)) {
      case kInt8Oid: {
        uint64_t be;
        std::memcpy(&be, v, sizeof be);
        return static_cast<int64_t>(be64toh(be));
      }
      case kInt4Oid: {
        uint32_t be;
        std::memcpy(&be, v, sizeof be);
        return static_cast<int32_t>(be32toh(be));
      }
      case kInt2Oid: {
        uint16_t be;
        std::memcpy(&be, v, sizeof be);
        return static_cast<int16_t>(be16toh(be));
      }
      case kBoolOid:
        return v[0] != 0;
      default:
        return 0;
    }
  }
  const void *column_blob(int col, size_t *len) override { return column_text(col, len); }
  // libpq ends every value with a NUL, binary ones too.
  const char *column_text(int col, size_t *len) override {
    const char *v = value(col);
    *len = v == nullptr ? 0 : static_cast<size_t>(PQgetlength(result_.get(), row_, col));
    return v;
  }

  bool column_is_null(int col) override { return value(col) == nullptr; }
  bool column_is_integer(int col) override {
    if (value(col) == nullptr) return false;
    Oid type = PQftype(result_.get(), col);
    return type == kInt8Oid || type == kInt4Oid || type == kInt2Oid;
  }
  void reset() override {
    result_.reset();
    row_ = -1;
    done_ = false;
  }
  bool busy() override { return result_ != nullptr && !done_; }
  const char *error_text() override { return error_.c_str(); }

  // For the store: what it sends.
  const char *sql() const { return sql_.c_str(); }
  size_t slot() const { return slot_; }
  int count() const { return static_cast<int>(types_.size()); }
  const Oid *types() const { return types_.data(); }
  const char *const *values() const { return values_.data(); }
  const int *lengths() const { return lengths_.data(); }
  const int *formats() const { return formats_.data(); }
  void failed(std::string text) { error_ = std::move(text); }

 private:
  // Checks that index names a parameter the server takes as one of the two
  // types, so that a statement text and its binding never disagree.
  bool parameter(int index, Oid a, Oid b) {
    if (index < 1 || index > count()) {
      error_ = "column index out of range";
      return false;
    }
    Oid type = types_[static_cast<size_t>(index - 1)];
    if (type != a && type != b) {
      error_ = "parameter " + std::to_string(index) + " has type " + std::to_string(type);
      return false;
    }
    return true;
  }
  bool bytes(int index, const char *data, size_t len) {
    if (len > static_cast<size_t>(INT_MAX)) {
      error_ = "string or blob too big";
      return false;
    }
    size_t i = static_cast<size_t>(index - 1);
    // A null pointer is SQL NULL; an empty value needs a pointer of its own.
    values_[i] = data == nullptr ? nullptr : len == 0 ? "" : data;
    lengths_[i] = static_cast<int>(len);
    return true;
  }
  const char *value(int col) {
    PGresult *r = result_.get();
    if (r == nullptr || row_ < 0 || row_ >= PQntuples(r) || col < 0 || col >= PQnfields(r) ||
        PQgetisnull(r, row_, col))
      return nullptr;
    return PQgetvalue(r, row_, col);
  }

  PgStore &store_;
  size_t slot_;
  std::string sql_;
  std::vector<Oid> types_;
  std::vector<const char *> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<uint64_t> ints_;  // the big-endian forms the int64 values point into
  Result result_;
  int row_ = -1;
  bool done_ = false;
  std::string error_;
};

class PgStore final : public Store {
 public:
  PgStore(const StoreConf &conf, size_t slots, int wait_ms)
      : conf_(conf),
        where_("postgresql" + pg_module_functions().describe(conf.conninfo)),
        wait_ms_(wait_ms),
        slots_(slots) {
    begin_call();
  }
  ~PgStore() override { close(); }

  Backend backend() const override { return Backend::postgresql; }

  // Connects and brings the schema to this library's version.
  bool open() {
    if (!store_conf_pg_conninfo(conf_, kHostConnectS, &conninfo_)) return false;
    std::string why;
    if (!servers_of(conninfo_, &servers_, &why)) {
      VLOG("cannot connect to %s: %s", where_.c_str(), why.c_str());
      return false;
    }
    return connect() && ensure_schema();
  }

  void begin_call() override {
    deadline_ = Clock::now() + std::chrono::milliseconds(wait_ms_ + kGraceMs);
  }

  Statement *prepare(size_t slot, const StmtSql &sql) override {
    return guarded([&] { return prepare_slot(slot, sql); }, static_cast<Statement *>(nullptr));
  }
  bool begin() override { return begin(WriterKind::any); }
  bool begin(WriterKind kind) override {
    return guarded([&] { return begin_writer(kind); }, false);
  }
  bool commit() override {
    return guarded([&] { return commit_writer(); }, false);
  }
  void rollback() override {
    guarded([&] { return rollback_writer(), true; }, false);
  }
  // The server offers no counter of commits a client could read without a
  // statement: nothing is cached across calls on it.
  unsigned data_version() override { return 0; }
  bool check() override {
    return guarded([&] { return check_schema(); }, false);
  }

  // The statement is parsed and described once (one round trip, as one
  // pipeline, so that a pooler keeps both on one server connection), for
  // its errors and its parameters' types; it is sent whole with each
  // execution, as no server connection is sure to keep it.
  Statement *prepare_slot(size_t slot, const StmtSql &sql) {
    if (slot >= slots_.size()) return nullptr;
    if (slots_[slot]) return slots_[slot].get();
    if (sql.postgresql == nullptr) {
      VLOG("PQprepare(%zu) error: no statement text", slot);
      return nullptr;
    }
    std::string text = qualified(sql.postgresql);
    for (;;) {
      if (in_tx_ ? conn_ == nullptr || tx_lost_ : !usable()) break;
      Outcome described = describe(text.c_str());
      if (!described.result) {
        if (described.lost && !in_tx_ && ms_left(deadline_) > 0) continue;
        VLOG("PQprepare(%zu) error: %s", slot, described.error.c_str());
        return nullptr;
      }
      std::vector<Oid> types(static_cast<size_t>(PQnparams(described.result.get())));
      for (size_t i = 0; i < types.size(); ++i)
        types[i] = PQparamtype(described.result.get(), static_cast<int>(i));
      slots_[slot] = std::make_unique<PgStatement>(*this, slot, std::move(text), std::move(types));
      return slots_[slot].get();
    }
    VLOG("PQprepare(%zu) error: %s", slot, last_error_.c_str());
    return nullptr;
  }

  Statement *prepared(size_t slot) override {
    return slot < slots_.size() ? slots_[slot].get() : nullptr;
  }

  bool begin_writer(WriterKind kind) {
    if (in_tx_) {
      VLOG("begin error: a transaction is open");
      return false;
    }
    if (!usable()) {
      VLOG("begin error: %s", last_error_.c_str());
      return false;
    }
    // The time limits belong to the transaction, not to a session that a
    // pooler may give to another client.
    std::string limit =
        std::to_string(std::max(1, std::min(ms_left(deadline_), kAnswerMs) - kGraceMs));
    std::string begin =
        "BEGIN;SET LOCAL lock_timeout = " + limit + ";SET LOCAL statement_timeout = " + limit +
        ";SET LOCAL idle_in_transaction_session_timeout = " + std::to_string(kIdleInTransactionMs);
    // Its own statement, so that the transaction's reads, each with a
    // snapshot of its own, see what the previous holder committed.
    if (kind == WriterKind::signing_key)
      begin += ";SELECT pg_advisory_xact_lock(" + std::to_string(kPgStoreLocks) + ", " +
               std::to_string(kPgSigningKeyLock) + ")";
    Outcome o = exec(begin.c_str());
    if (!o.result) {
      VLOG("begin error: %s", o.error.c_str());
      if (conn_ != nullptr) exec("ROLLBACK");
      return false;
    }
    in_tx_ = true;
    return true;
  }

  bool commit_writer() {
    if (!in_tx_) {
      VLOG("commit error: no transaction is open");
      return false;
    }
    in_tx_ = false;
    if (tx_lost_) {
      tx_lost_ = false;
      VLOG("commit error: the connection was lost during the transaction");
      return false;
    }
    Outcome o = exec("COMMIT");
    // A transaction that failed earlier ends in a ROLLBACK even when asked
    // to commit.
    if (o.result && std::strcmp(PQcmdStatus(o.result.get()), "COMMIT") == 0) return true;
    VLOG("commit error: %s", o.result ? "the transaction had failed" : o.error.c_str());
    return false;
  }

  void rollback_writer() {
    if (!in_tx_) return;
    in_tx_ = false;
    if (tx_lost_) {
      tx_lost_ = false;
      return;
    }
    if (conn_ != nullptr) exec("ROLLBACK");
  }

  bool close() override {
    for (auto &slot : slots_) slot.reset();
    drop();
    return true;
  }

  bool check_schema() {
    if (in_tx_ || !usable()) {
      VLOG("store check error: %s", in_tx_ ? "a transaction is open" : last_error_.c_str());
      return false;
    }
    long long version = read_version();
    if (version < 0) return false;
    if (version > pg_newest_schema()) return refuse_newer(version);
    if (version >= pg_oldest_schema()) return true;
    VLOG("schema %s is missing or at version %lld", kPgSchemaName, version);
    return false;
  }

  bool schema_versions(long long *at, long long *oldest, long long *newest) const override {
    if (version_ < 0) return false;
    *at = version_;
    *oldest = pg_oldest_schema();
    *newest = pg_newest_schema();
    return true;
  }

  // Runs a statement on the connection (opening it again when it was lost,
  // outside a transaction, while the call's deadline allows). The result, or
  // null with the statement's error text set.
  Result run(PgStatement &st) {
    for (;;) {
      if (!usable()) break;
      Outcome o = request([&](PGconn *c) {
        return PQsendQueryParams(c, st.sql(), st.count(), st.types(), st.values(), st.lengths(),
                                 st.formats(), 1);
      });
      if (o.result) return std::move(o.result);
      if (o.lost && !in_tx_ && ms_left(deadline_) > 0) continue;
      st.failed(o.error);
      return nullptr;
    }
    st.failed(last_error_);
    return nullptr;
  }

 private:
  // Whether there is a connection to send on: the one there is when it is
  // still up, else a new one, never within a transaction (whose session is
  // gone with its connection).
  bool usable() {
    if (tx_lost_) {
      last_error_ = "the connection was lost during the transaction";
      return false;
    }
    if (alive()) return true;
    drop();
    if (in_tx_) {
      tx_lost_ = true;
      last_error_ = "the connection was lost during the transaction";
      return false;
    }
    return connect();
  }

  // A server that ended the session while it was idle (a restart, a
  // terminated backend) has sent its last message and closed the socket:
  // read what is there, without waiting, to find out.
  bool alive() {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return false;
    for (int i = 0; i < 4; ++i) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) return false;
    }
    return true;
  }

  void drop() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

  std::string late() const {
    return "no answer within the call's " + std::to_string(wait_ms_ + kGraceMs) + " ms";
  }

  // When the answer to a request sent now is due, and why it was not.
  Clock::time_point answer_due() const {
    return std::min(deadline_, Clock::now() + std::chrono::milliseconds(kAnswerMs));
  }
  std::string late(Clock::time_point due) const {
    return due == deadline_ ? late()
                            : "no answer within " + std::to_string(kAnswerMs) +
                                  " ms: the server is taken as hung";
  }

  // The next connection starts after server i, which hung.
  void leave(size_t i) {
    if (first_ == i) first_ = (i + 1) % servers_.size();
  }

  // A connection to the first server of the list that is a primary, from
  // where the last connection was made (or after a server that hung).
  bool connect() {
    drop();
    std::string why;
    const size_t start = first_;
    for (size_t k = 0; k < servers_.size(); ++k) {
      size_t i = (start + k) % servers_.size();
      std::string error;
      if (connect_to(i, &error)) {
        // The servers passed over are worth a line: one may hang, or be an
        // old primary back.
        if (!why.empty())
          VLOG("%s: %s; connected to %s", where_.c_str(), why.c_str(), servers_[i].name.c_str());
        first_ = i;
        return true;
      }
      if (!why.empty()) why += "; ";
      if (servers_.size() > 1) why += servers_[i].name + ": ";
      why += error;
      if (ms_left(deadline_) == 0) break;
    }
    last_error_ = why;
    VLOG("cannot connect to %s: %s", where_.c_str(), last_error_.c_str());
    return false;
  }

  // Connects to server i within its own connect_timeout and the call's
  // deadline, and keeps the connection when it leads to a current primary.
  bool connect_to(size_t i, std::string *error) {
    const Server &server = servers_[i];
    if (ms_left(deadline_) == 0) {
      *error = late();
      return false;
    }
    Clock::time_point due = deadline_;
    if (server.timeout_ms > 0)
      due = std::min(due, Clock::now() + std::chrono::milliseconds(server.timeout_ms));
    // Every keyword is given: nothing comes from the environment.
    PGconn *c = PQconnectStart(server.conninfo.c_str());
    if (c == nullptr) {
      *error = "out of memory";
      return false;
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    bool too_late = false;
    while (PQstatus(c) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
      int left = ms_left(due);
      if (left == 0) {
        too_late = true;
        break;
      }
      pollfd p{PQsocket(c), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
               0};
      int r = poll(&p, 1, left);
      if (r < 0 && errno != EINTR) break;
      if (r > 0) state = PQconnectPoll(c);
    }
    if (state != PGRES_POLLING_OK || PQstatus(c) != CONNECTION_OK) {
      if (!too_late)
        *error = one_line(PQerrorMessage(c));
      else if (due == deadline_)
        *error = late();
      else
        *error = "no answer within its connect_timeout of " +
                 std::to_string(server.timeout_ms / 1000) + " s";
      if (too_late) leave(i);
      PQfinish(c);
      return false;
    }
    PQsetNoticeProcessor(c, quiet, nullptr);
    conn_ = c;
    current_ = i;
    // After a failover a host name may lead to the old primary, or to a
    // standby: only a primary takes the fleet's records, and only one on
    // the newest timeline seen of its system.
    Outcome o = exec(kServerRoleSql);
    const PGresult *r = o.result.get();
    if (r == nullptr || PQntuples(r) != 1 || PQnfields(r) != 4) {
      *error = r != nullptr ? std::string("the server's role is unknown") : o.error;
      drop();
      return false;
    }
    std::string system = PQgetvalue(r, 0, 2), wal = PQgetvalue(r, 0, 3);
    unsigned long timeline = std::strtoul(wal.substr(0, 8).c_str(), nullptr, 16), newest = 0;
    if (std::strcmp(PQgetvalue(r, 0, 0), "f") != 0)
      *error = "the server is a standby (in recovery), not a primary";
    else if (std::strcmp(PQgetvalue(r, 0, 1), "f") != 0)
      *error = "the server takes no writes (transaction_read_only is on)";
    else if (!epoch_current(system, timeline, &newest))
      *error = "the server is on timeline " + std::to_string(timeline) + " of system " + system +
               ", which has since reached timeline " + std::to_string(newest) +
               ": an old primary, not fenced";
    else
      return true;
    drop();
    return false;
  }

  // Sends one request and collects its whole answer within the call's
  // deadline.
  template <typename Send>
  Outcome request(Send send) {
    Outcome out;
    if (conn_ == nullptr) {
      out.lost = true;
      out.error = "no connection";
      return out;
    }
    Wait why = Wait::ready;
    Result kept;
    const Clock::time_point due = answer_due();
    if (send(conn_)) {
      for (;;) {
        why = await(conn_, due);
        if (why != Wait::ready) break;
        PGresult *r = PQgetResult(conn_);
        if (r == nullptr) break;
        // Of several results the first failure counts.
        if (kept && !succeeded(kept.get()))
          PQclear(r);
        else
          kept.reset(r);
      }
    }
    if (why == Wait::ready && kept && succeeded(kept.get())) {
      out.result = std::move(kept);
      return out;
    }
    if (why == Wait::timeout) {
      out.error = late(due);
      leave(current_);
    } else if (kept) {
      out.error = one_line(PQresultErrorMessage(kept.get()));
      const char *state = PQresultErrorField(kept.get(), PG_DIAG_SQLSTATE);
      if (state != nullptr) out.state = state;
    } else {
      out.error = one_line(PQerrorMessage(conn_));
    }
    // A standby answers a write with read_only_sql_transaction: the
    // connection leads to the wrong server now, and the next one may not.
    if (why != Wait::ready || PQstatus(conn_) != CONNECTION_OK || out.state == "25006") {
      out.lost = true;
      drop();
      if (in_tx_) tx_lost_ = true;
    }
    return out;
  }

  // Parses sql as the unnamed statement and describes it, in one pipeline:
  // the description, or why there is none.
  Outcome describe(const char *sql) {
    Outcome out;
    Wait why = Wait::ready;
    Result parsed, described;
    bool synced = false;
    const Clock::time_point due = answer_due();
    if (PQenterPipelineMode(conn_) && PQsendPrepare(conn_, "", sql, 0, nullptr) &&
        PQsendDescribePrepared(conn_, "") && PQpipelineSync(conn_)) {
      // Each request's results end in a null; the pipeline's in its sync.
      for (int request = 0; !synced;) {
        why = await(conn_, due);
        if (why != Wait::ready) break;
        PGresult *r = PQgetResult(conn_);
        if (r == nullptr) {
          ++request;
          continue;
        }
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) synced = true;
        if (request == 0 && !parsed)
          parsed.reset(r);
        else if (request == 1 && !described)
          described.reset(r);
        else
          PQclear(r);
        if (PQstatus(conn_) != CONNECTION_OK) break;
      }
    }
    if (synced) PQexitPipelineMode(conn_);
    if (synced && parsed && succeeded(parsed.get()) && described &&
        PQresultStatus(described.get()) == PGRES_COMMAND_OK) {
      out.result = std::move(described);
      return out;
    }
    if (why == Wait::timeout) {
      out.error = late(due);
      leave(current_);
    } else if (parsed && !succeeded(parsed.get())) {
      out.error = one_line(PQresultErrorMessage(parsed.get()));
      const char *state = PQresultErrorField(parsed.get(), PG_DIAG_SQLSTATE);
      if (state != nullptr) out.state = state;
    } else {
      out.error = one_line(PQerrorMessage(conn_));
    }
    if (!synced || PQstatus(conn_) != CONNECTION_OK) {
      out.lost = true;
      drop();
      if (in_tx_) tx_lost_ = true;
    }
    return out;
  }

  // A command of the connection itself (no parameters, text results).
  Outcome exec(const char *sql) {
    return request([&](PGconn *c) { return PQsendQuery(c, sql); });
  }

  // The schema's version: 0 when there is none yet, -1 on failure (logged).
  // The schema's version, kept for schema_version().
  long long read_version() {
    version_ = schema_version(false);
    return version_;
  }

  // Through the schema's function where it has one, which a sign-in role
  // may call; a layout older than the roles has only the table, which the
  // owner's migration reads (a failed call would end its transaction).
  long long schema_version(bool by_table) {
    Outcome o;
    if (!by_table) o = exec("SELECT " VARNEX_PG_SCHEMA ".schema_version()");
    if (by_table || (!o.result && o.state == kUndefinedFunction))
      o = exec("SELECT max(version) FROM " VARNEX_PG_SCHEMA ".version");
    if (o.result) return std::atoll(PQgetvalue(o.result.get(), 0, 0));
    if (o.state == kUndefinedTable || o.state == kUndefinedSchema) return 0;
    VLOG("cannot read the version of schema %s: %s", kPgSchemaName, o.error.c_str());
    return -1;
  }

  bool refuse_newer(long long version) {
    VLOG(
        "schema %s is at version %lld, newer than this library's %d and the step after it: "
        "update the library on this host",
        kPgSchemaName, version, kPgSchemaVersion);
    return false;
  }

  // Whether this login may migrate the schema: its owner's (or a member of
  // that role), or anyone while there is no schema yet.
  bool may_migrate() {
    Outcome o = exec(
        "SELECT coalesce((SELECT pg_catalog.pg_has_role(nspowner, 'MEMBER') FROM "
        "pg_catalog.pg_namespace WHERE nspname = '" VARNEX_PG_SCHEMA "'), true)");
    return o.result && std::strcmp(PQgetvalue(o.result.get(), 0, 0), "t") == 0;
  }

  // Creates the schema or takes it to this library's version, one host at a
  // time and all or nothing (the server's DDL is transactional).
  bool ensure_schema() {
    long long version = read_version();
    if (version < 0) return false;
    if (version > pg_newest_schema()) return refuse_newer(version);
    if (version >= kPgSchemaVersion) return true;
    // An older layout is migrated by its owner; other logins work on it
    // while this library still can.
    if (!may_migrate()) {
      if (version >= pg_oldest_schema()) return true;
      VLOG(
          "schema %s is at version %lld, older than this library works with (%d to %d): its "
          "owner runs varnexctl store check once",
          kPgSchemaName, version, pg_oldest_schema(), pg_newest_schema());
      return false;
    }
    Outcome o = exec(kBeginSchema.c_str());
    bool ok = o.result != nullptr;
    // The version again, now that no other host changes it: the table may
    // have appeared meanwhile. A missing one must not fail the transaction.
    if (ok) o = exec("SELECT to_regclass('" VARNEX_PG_SCHEMA ".version') IS NOT NULL");
    ok = ok && o.result != nullptr;
    if (ok && std::strcmp(PQgetvalue(o.result.get(), 0, 0), "t") == 0) {
      version = schema_version(true);
      ok = version >= 0;
      if (ok && version >= kPgSchemaVersion) {
        exec("ROLLBACK");
        version_ = version;
        return version <= pg_newest_schema() || refuse_newer(version);
      }
    } else if (ok) {
      version = 0;
      o = exec("DO $$BEGIN IF to_regnamespace('" VARNEX_PG_SCHEMA
               "') IS NULL THEN CREATE SCHEMA " VARNEX_PG_SCHEMA
               "; "
               "END IF; END$$;"
               "CREATE TABLE " VARNEX_PG_SCHEMA
               ".version(version bigint NOT NULL);"
               "INSERT INTO " VARNEX_PG_SCHEMA ".version VALUES (0)");
      ok = o.result != nullptr;
    }
    for (long long v = version; ok && v < kPgSchemaVersion; ++v) {
      o = exec(kPgSchemaSteps[v]);
      ok = o.result != nullptr;
    }
    if (ok) {
      std::string set =
          "UPDATE " VARNEX_PG_SCHEMA ".version SET version = " + std::to_string(kPgSchemaVersion);
      o = exec(set.c_str());
      ok = o.result != nullptr;
    }
    if (ok) {
      o = exec("COMMIT");
      ok = o.result != nullptr && std::strcmp(PQcmdStatus(o.result.get()), "COMMIT") == 0;
    }
    if (ok) {
      version_ = kPgSchemaVersion;
      return true;
    }
    VLOG("cannot create schema %s (its owner runs varnexctl store check once): %s", kPgSchemaName,
         o.error.c_str());
    if (conn_ != nullptr) exec("ROLLBACK");
    return false;
  }

  StoreConf conf_;
  std::string conninfo_;  // explicit in every keyword
  std::string where_;     // for the log: the server, without a password
  int wait_ms_;
  Clock::time_point deadline_;   // of the library call under way
  std::vector<Server> servers_;  // conninfo's, in its order
  size_t first_ = 0;             // where the next connection starts
  size_t current_ = 0;           // the server conn_ leads to
  PGconn *conn_ = nullptr;
  bool in_tx_ = false;
  bool tx_lost_ = false;
  long long version_ = -1;  // the schema's, as last read
  std::string last_error_;
  std::vector<std::unique_ptr<PgStatement>> slots_;
};

Step PgStatement::step_once() {
  if (done_) reset();
  if (result_ == nullptr) {
    result_ = store_.run(*this);
    if (result_ == nullptr) {
      VLOG("PQexecPrepared(%zu) error: %s", slot_, error_.c_str());
      return Step::error;
    }
    row_ = -1;
  }
  if (++row_ < PQntuples(result_.get())) return Step::row;
  done_ = true;
  return Step::done;
}
}  // namespace

std::unique_ptr<Store> pg_store_open(const char *conninfo, size_t slots, int wait_ms) {
  try {
    StoreConf conf;
    conf.backend = Backend::postgresql;
    conf.conninfo = conninfo;
    return pg_store_open(conf, slots, wait_ms);
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    return nullptr;
  }
}

std::unique_ptr<Store> pg_store_open(const StoreConf &conf, size_t slots, int wait_ms) {
  try {
    auto store = std::make_unique<PgStore>(conf, slots, wait_ms);
    if (!store->open()) return nullptr;
    return store;
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    return nullptr;
  }
}
