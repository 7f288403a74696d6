// The PostgreSQL backend of the store: one libpq connection to a server that
// a fleet of hosts shares, a named prepared statement per slot, parameters
// and results in binary form. Every wait is bounded: the server's own time
// limits for locks and statements, and a deadline of the client's for every
// answer, so that no call hangs on a server that went away. A connection
// found lost is opened again once and the statement sent again, outside a
// transaction: every statement is idempotent but the insert of a failed
// attempt, which a lost answer may then count twice (never not at all).
#include <endian.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "helper.h"
#include "store.h"
#include "store_conf.h"

// The layouts, oldest first: step i takes version i to version i + 1. The
// tables are those of the SQLite file, with bigint for INT and bytea for
// BLOB; client addresses and agents are bytea too, as they are never
// interpreted and need not be valid in the server's encoding.
const char *const kPgSchemaSteps[] = {
    "CREATE TABLE config(key bigint PRIMARY KEY,value bigint NOT NULL);"
    "CREATE TABLE sig(key bytea NOT NULL,nonce bytea NOT NULL,x boolean UNIQUE);"
    "CREATE TABLE token(nonce bytea PRIMARY KEY,ctime bigint NOT NULL,uid bigint NOT NULL,"
    "atime bigint NOT NULL,ip bytea NOT NULL,agent bytea NOT NULL);"
    "CREATE TABLE trust(uid bigint NOT NULL,"
    "nonce bytea NOT NULL REFERENCES token(nonce) ON DELETE CASCADE,time bigint NOT NULL,"
    "ip bytea NOT NULL,agent bytea NOT NULL);"
    "CREATE UNIQUE INDEX ix_trust ON trust(uid,nonce);"
    "CREATE INDEX ix_trust_nonce ON trust(nonce);"
    "CREATE TABLE ufail(uid bigint NOT NULL,time bigint NOT NULL);"
    "CREATE INDEX ix_ufail ON ufail(uid,time DESC);"
    "CREATE TABLE ujail(uid bigint PRIMARY KEY,time bigint NOT NULL,ip bytea NOT NULL,"
    "agent bytea NOT NULL);"
    "CREATE TABLE tfail(nonce bytea NOT NULL REFERENCES token(nonce) ON DELETE CASCADE,"
    "time bigint NOT NULL);"
    "CREATE INDEX ix_tfail ON tfail(nonce,time DESC);"
    "CREATE TABLE tjail(nonce bytea PRIMARY KEY REFERENCES token(nonce) ON DELETE CASCADE,"
    "time bigint NOT NULL,ip bytea NOT NULL,agent bytea NOT NULL)",
    // The removal of old failures and locks and the token pages go by time.
    "CREATE INDEX ix_ufail_time ON ufail(time);"
    "CREATE INDEX ix_tfail_time ON tfail(time);"
    "CREATE INDEX ix_ujail_time ON ujail(time);"
    "CREATE INDEX ix_tjail_time ON tjail(time);"
    "CREATE INDEX ix_token_atime ON token(atime)",
};
const int kPgSchemaVersion = sizeof kPgSchemaSteps / sizeof kPgSchemaSteps[0];

namespace {
constexpr char kLogUnit[] = "store";

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;

// A late answer beyond the server's own limits: the connection is taken as
// lost.
constexpr int kGraceMs = 1000;

// The advisory locks of the store's transactions (one writer at a time, as
// in the SQLite file) and of the schema's creation and migration.
constexpr char kBeginWriter[] = "BEGIN;SELECT pg_advisory_xact_lock(1885695086,1)";
constexpr char kBeginSchema[] = "BEGIN;SELECT pg_advisory_xact_lock(1885695086,2)";

// SQLSTATEs of a missing table and a missing schema.
constexpr char kUndefinedTable[] = "42P01";
constexpr char kUndefinedSchema[] = "3F000";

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
  Result result;       // set on success only
  bool lost = false;   // the connection went (and was closed)
  std::string error;   // the failure's text
  std::string state;   // the failure's SQLSTATE, when the server gave one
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

class PgStore;

class PgStatement final : public Statement {
 public:
  PgStatement(PgStore &store, size_t slot, const char *sql, std::vector<Oid> types,
              unsigned generation)
      : store_(store),
        slot_(slot),
        sql_(sql),
        name_("varnex_" + std::to_string(slot)),
        types_(std::move(types)),
        values_(types_.size(), nullptr),
        lengths_(types_.size(), 0),
        formats_(types_.size(), 1),
        ints_(types_.size(), 0),
        generation_(generation) {}

  bool bind_int64(int index, int64_t value) override {
    return guarded([&] { return bind_int64_at(index, value); }, false);
  }
  bool bind_blob(int index, const void *data, size_t len) override {
    return guarded([&] { return bind_blob_at(index, data, len); }, false);
  }
  bool bind_text(int index, const char *text, int len) override {
    return guarded([&] { return bind_text_at(index, text, len); }, false);
  }
  Step step() override { return guarded([&] { return step_once(); }, Step::error); }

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
  void reset() override {
    result_.reset();
    row_ = -1;
    done_ = false;
  }
  bool busy() override { return result_ != nullptr && !done_; }
  const char *error_text() override { return error_.c_str(); }

  // For the store: what it sends, and on which connection it was prepared.
  const char *name() const { return name_.c_str(); }
  const char *sql() const { return sql_; }
  size_t slot() const { return slot_; }
  int count() const { return static_cast<int>(types_.size()); }
  const char *const *values() const { return values_.data(); }
  const int *lengths() const { return lengths_.data(); }
  const int *formats() const { return formats_.data(); }
  unsigned generation() const { return generation_; }
  void prepared_on(unsigned generation) { generation_ = generation; }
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
  const char *sql_;
  std::string name_;
  std::vector<Oid> types_;
  std::vector<const char *> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<uint64_t> ints_;  // the big-endian forms the int64 values point into
  unsigned generation_;
  Result result_;
  int row_ = -1;
  bool done_ = false;
  std::string error_;
};

class PgStore final : public Store {
 public:
  PgStore(std::string conninfo, size_t slots, int wait_ms)
      : conninfo_(std::move(conninfo)),
        where_(store_name(StoreConf{Backend::postgresql, conninfo_})),
        wait_ms_(wait_ms),
        slots_(slots) {}
  ~PgStore() override { close(); }

  Backend backend() const override { return Backend::postgresql; }

  // Connects and brings the schema to this library's version.
  bool open() { return connect() && ensure_schema(); }

  Statement *prepare(size_t slot, const StmtSql &sql) override {
    return guarded([&] { return prepare_slot(slot, sql); }, static_cast<Statement *>(nullptr));
  }
  bool begin() override { return guarded([&] { return begin_writer(); }, false); }
  bool commit() override { return guarded([&] { return commit_writer(); }, false); }
  void rollback() override {
    guarded([&] { return rollback_writer(), true; }, false);
  }
  bool check() override { return guarded([&] { return check_schema(); }, false); }

  Statement *prepare_slot(size_t slot, const StmtSql &sql) {
    if (slot >= slots_.size()) return nullptr;
    if (slots_[slot]) return slots_[slot].get();
    if (sql.postgresql == nullptr) {
      VLOG("PQprepare(%zu) error: no statement text", slot);
      return nullptr;
    }
    std::string name = "varnex_" + std::to_string(slot);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!usable()) break;
      Outcome made = request([&](PGconn *c) {
        return PQsendPrepare(c, name.c_str(), sql.postgresql, 0, nullptr);
      });
      if (!made.result) {
        if (made.lost && attempt == 0 && !in_tx_) continue;
        VLOG("PQprepare(%zu) error: %s", slot, made.error.c_str());
        return nullptr;
      }
      Outcome described =
          request([&](PGconn *c) { return PQsendDescribePrepared(c, name.c_str()); });
      if (!described.result) {
        if (conn_ != nullptr) exec(("DEALLOCATE " + name).c_str());
        if (described.lost && attempt == 0 && !in_tx_) continue;
        VLOG("PQprepare(%zu) error: %s", slot, described.error.c_str());
        return nullptr;
      }
      std::vector<Oid> types(static_cast<size_t>(PQnparams(described.result.get())));
      for (size_t i = 0; i < types.size(); ++i)
        types[i] = PQparamtype(described.result.get(), static_cast<int>(i));
      slots_[slot] = std::make_unique<PgStatement>(*this, slot, sql.postgresql, std::move(types),
                                                   generation_);
      return slots_[slot].get();
    }
    VLOG("PQprepare(%zu) error: %s", slot, last_error_.c_str());
    return nullptr;
  }

  Statement *prepared(size_t slot) override {
    return slot < slots_.size() ? slots_[slot].get() : nullptr;
  }

  bool begin_writer() {
    if (in_tx_) {
      VLOG("begin error: a transaction is open");
      return false;
    }
    if (!usable()) {
      VLOG("begin error: %s", last_error_.c_str());
      return false;
    }
    Outcome o = exec(kBeginWriter);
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
    long long version = schema_version();
    if (version == kPgSchemaVersion) return true;
    if (version > kPgSchemaVersion) return refuse_newer(version);
    if (version >= 0) VLOG("schema %s is missing or at version %lld", kPgSchemaName, version);
    return false;
  }

  // Runs a statement's execution on the connection (opening it again when
  // it was lost, and preparing the statement on a new one). The result, or
  // null with the statement's error text set.
  Result run(PgStatement &st) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!usable()) break;
      if (st.generation() != generation_) {
        Outcome made = request(
            [&](PGconn *c) { return PQsendPrepare(c, st.name(), st.sql(), 0, nullptr); });
        if (!made.result) {
          if (made.lost && attempt == 0 && !in_tx_) continue;
          st.failed(made.error);
          return nullptr;
        }
        st.prepared_on(generation_);
      }
      Outcome o = request([&](PGconn *c) {
        return PQsendQueryPrepared(c, st.name(), st.count(), st.values(), st.lengths(),
                                   st.formats(), 1);
      });
      if (o.result) return std::move(o.result);
      if (o.lost && attempt == 0 && !in_tx_) continue;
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

  bool connect() {
    drop();
    // Defaults the connection string may override, given before it.
    std::string timeout = std::to_string(std::max(1, (wait_ms_ + 999) / 1000));
    const char *keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char *values[] = {timeout.c_str(), "peltovarnex", conninfo_.c_str(), nullptr};
    PGconn *c = PQconnectStartParams(keys, values, 1);
    if (c == nullptr) {
      last_error_ = "out of memory";
      VLOG("cannot connect to %s: %s", where_.c_str(), last_error_.c_str());
      return false;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms_ + kGraceMs);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    bool late = false;
    while (PQstatus(c) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
      int left = ms_left(deadline);
      if (left == 0) {
        late = true;
        break;
      }
      pollfd p{PQsocket(c), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
               0};
      int r = poll(&p, 1, left);
      if (r < 0 && errno != EINTR) break;
      if (r > 0) state = PQconnectPoll(c);
    }
    if (state != PGRES_POLLING_OK || PQstatus(c) != CONNECTION_OK) {
      last_error_ = late ? "no answer within " + std::to_string(wait_ms_ + kGraceMs) + " ms"
                         : one_line(PQerrorMessage(c));
      PQfinish(c);
      VLOG("cannot connect to %s: %s", where_.c_str(), last_error_.c_str());
      return false;
    }
    PQsetNoticeProcessor(c, quiet, nullptr);
    conn_ = c;
    ++generation_;
    std::string limits = "SET lock_timeout = " + std::to_string(wait_ms_) +
                         ";SET statement_timeout = " + std::to_string(wait_ms_) +
                         ";SET search_path = " + kPgSchemaName;
    Outcome o = exec(limits.c_str());
    if (!o.result) {
      last_error_ = o.error;
      VLOG("cannot connect to %s: %s", where_.c_str(), last_error_.c_str());
      drop();
      return false;
    }
    return true;
  }

  // Sends one request and collects its whole answer within the deadline.
  template <typename Send>
  Outcome request(Send send) {
    Outcome out;
    if (conn_ == nullptr) {
      out.lost = true;
      out.error = "no connection";
      return out;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms_ + kGraceMs);
    Wait why = Wait::ready;
    Result kept;
    if (send(conn_)) {
      for (;;) {
        why = await(conn_, deadline);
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
      out.error = "no answer within " + std::to_string(wait_ms_ + kGraceMs) + " ms";
    } else if (kept) {
      out.error = one_line(PQresultErrorMessage(kept.get()));
      const char *state = PQresultErrorField(kept.get(), PG_DIAG_SQLSTATE);
      if (state != nullptr) out.state = state;
    } else {
      out.error = one_line(PQerrorMessage(conn_));
    }
    if (why != Wait::ready || PQstatus(conn_) != CONNECTION_OK) {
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
  long long schema_version() {
    Outcome o = exec("SELECT max(version) FROM version");
    if (o.result) return std::atoll(PQgetvalue(o.result.get(), 0, 0));
    if (o.state == kUndefinedTable || o.state == kUndefinedSchema) return 0;
    VLOG("cannot read the version of schema %s: %s", kPgSchemaName, o.error.c_str());
    return -1;
  }

  bool refuse_newer(long long version) {
    VLOG("schema %s is at version %lld, newer than this library's %d: update the library on "
         "this host",
         kPgSchemaName, version, kPgSchemaVersion);
    return false;
  }

  // Creates the schema or takes it to this library's version, one host at a
  // time and all or nothing (the server's DDL is transactional).
  bool ensure_schema() {
    long long version = schema_version();
    if (version == kPgSchemaVersion) return true;
    if (version < 0) return false;
    if (version > kPgSchemaVersion) return refuse_newer(version);
    Outcome o = exec(kBeginSchema);
    bool ok = o.result != nullptr;
    // The version again, now that no other host changes it: the table may
    // have appeared meanwhile. A missing one must not fail the transaction.
    if (ok) o = exec("SELECT to_regclass('version') IS NOT NULL");
    ok = ok && o.result != nullptr;
    if (ok && std::strcmp(PQgetvalue(o.result.get(), 0, 0), "t") == 0) {
      version = schema_version();
      ok = version >= 0;
      if (ok && version > kPgSchemaVersion) {
        exec("ROLLBACK");
        return refuse_newer(version);
      }
    } else if (ok) {
      version = 0;
      o = exec(
          "DO $$BEGIN IF to_regnamespace('peltovarnex') IS NULL THEN CREATE SCHEMA peltovarnex; "
          "END IF; END$$;"
          "CREATE TABLE version(version bigint NOT NULL);"
          "INSERT INTO version VALUES (0)");
      ok = o.result != nullptr;
    }
    for (long long v = version; ok && v < kPgSchemaVersion; ++v) {
      o = exec(kPgSchemaSteps[v]);
      ok = o.result != nullptr;
    }
    if (ok) {
      std::string set = "UPDATE version SET version = " + std::to_string(kPgSchemaVersion);
      o = exec(set.c_str());
      ok = o.result != nullptr;
    }
    if (ok) {
      o = exec("COMMIT");
      ok = o.result != nullptr && std::strcmp(PQcmdStatus(o.result.get()), "COMMIT") == 0;
    }
    if (ok) return true;
    VLOG("cannot create schema %s: %s", kPgSchemaName, o.error.c_str());
    if (conn_ != nullptr) exec("ROLLBACK");
    return false;
  }

  std::string conninfo_;
  std::string where_;  // for the log: the server, without a password
  int wait_ms_;
  PGconn *conn_ = nullptr;
  // Counts connections: a statement prepared on an earlier one is prepared
  // again before it runs.
  unsigned generation_ = 0;
  bool in_tx_ = false;
  bool tx_lost_ = false;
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
    auto store = std::make_unique<PgStore>(conninfo, slots, wait_ms);
    if (!store->open()) return nullptr;
    return store;
  } catch (const std::bad_alloc &) {
    VLOG("malloc failed: %m");
    return nullptr;
  }
}
