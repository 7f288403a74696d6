// SPDX-License-Identifier: MIT
#include "fault_store.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "context.h"
#include "helper.h"

namespace fault_store {
namespace {

// The slots' names by their index, as the store knows them.
constexpr const char *kSlotNames[] = {
#define FAULT_SLOT_NAME(name) #name,
    VARNEX_STATEMENT_SLOTS(FAULT_SLOT_NAME)
#undef FAULT_SLOT_NAME
};
// Keeps kSlotNames[slot] in wrap() in range, since wrapped_ has kSlotCount entries too.
static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == kSlotCount);

// Guards the four variables below, which stores and statements in the whole process share.
std::mutex g_mutex;
std::string g_pattern;  // empty: off
int g_code = SQLITE_OK;
// Matching calls still to let through before the failures start.
int g_pass = 0;
int g_failed = 0;

// What the server says for the trouble a SQLite result code stands for.
std::string server_error(int code) {
  // An extended code keeps its primary code in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "ERROR:  canceling statement due to lock timeout";
    case SQLITE_FULL:
      return "ERROR:  could not extend file \"base/16384/16400\": No space left on device";
    case SQLITE_IOERR:
      return "ERROR:  could not read block 0 in file \"base/16384/16400\": Input/output error";
    case SQLITE_CONSTRAINT:
      return "ERROR:  new row violates check constraint";
    default:
      return std::string("ERROR:  ") + sqlite3_errstr(code);
  }
}

constexpr char kAborted[] =
    "ERROR:  current transaction is aborted, commands ignored until end of transaction block";

// The armed code for this step of what name or sql names, or SQLITE_OK to
// let it through.
int planned(const char *name, const char *sql) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pattern.empty()) return SQLITE_OK;
  // The name must match whole, the SQL only in part. begin() and commit() give no SQL, so they
  // match by name alone.
  bool named = g_pattern == name || (sql != nullptr && std::strstr(sql, g_pattern.c_str()));
  if (!named) return SQLITE_OK;
  // With after = 2 the first two matches take g_pass from 2 to 0 and go through; the third and
  // later ones fail. The countdown is shared by whatever matches, not kept per statement.
  if (g_pass > 0) {
    --g_pass;
    return SQLITE_OK;
  }
  ++g_failed;
  return g_code;
}

class FaultStore;

// Stands in for one slot's backend statement: binds and columns go straight through, and step()
// decides whether the backend is asked at all. It owns neither inner_ nor the name and SQL it
// points to, and it refers back to its store for the transaction's state.
class FaultStatement final : public Statement {
 public:
  FaultStatement(FaultStore &store, Statement *inner, const char *name, const char *sql,
                 size_t slot)
      : store_(store), inner_(inner), name_(name), sql_(sql), slot_(slot) {}
  Statement *inner() const { return inner_; }

  // A call that reaches the backend has the backend's error text.
  bool bind_int64(int index, int64_t value) override {
    failed_ = false;
    return inner_->bind_int64(index, value);
  }
  bool bind_blob(int index, const void *data, size_t len) override {
    failed_ = false;
    return inner_->bind_blob(index, data, len);
  }
  bool bind_text(int index, const char *text, int len) override {
    failed_ = false;
    return inner_->bind_text(index, text, len);
  }
  Step step() override;
  int64_t column_int64(int col) override { return inner_->column_int64(col); }
  const void *column_blob(int col, size_t *len) override { return inner_->column_blob(col, len); }
  const char *column_text(int col, size_t *len) override { return inner_->column_text(col, len); }
  bool column_is_null(int col) override { return inner_->column_is_null(col); }
  bool column_is_integer(int col) override { return inner_->column_is_integer(col); }
  void reset() override { inner_->reset(); }
  bool busy() override { return inner_->busy(); }
  // After a failure made here the pointer is into error_, so the next failure or the wrapper's end
  // invalidates it.
  const char *error_text() override { return failed_ ? error_.c_str() : inner_->error_text(); }

 private:
  // Fails this step as the backend does, with its log line and text.
  Step fail(Backend backend, int code, const std::string &server_text) {
    // The switch is asked at each step, so a fault can strike after some rows were already
    // returned; the reset ends that run on the backend.
    inner_->reset();
    failed_ = true;
    if (backend == Backend::sqlite) {
      error_ = sqlite3_errstr(code);
      log_line("store_sqlite", __LINE__, "sqlite3_step error: %d %s", code, sqlite3_errstr(code));
    } else {
      error_ = server_text;
      log_line("store_pg", __LINE__, "PQexecPrepared(%zu) error: %s", slot_, error_.c_str());
    }
    return Step::error;
  }

  FaultStore &store_;
  Statement *inner_;
  const char *name_;
  const char *sql_;
  size_t slot_;
  bool failed_ = false;
  std::string error_;
};

// Owns the real store and one wrapper per slot, and plays the server's failed-transaction state.
// begin() sets in_tx_, step_failed() may then set aborted_, and from there steps, new prepares and
// the commit fail until end() clears both flags. On SQLite aborted_ stays false.
class FaultStore final : public Store {
 public:
  explicit FaultStore(std::unique_ptr<Store> inner)
      : inner_(std::move(inner)), wrapped_(kSlotCount) {}
  Store *inner() const { return inner_.get(); }

  Backend backend() const override { return inner_->backend(); }

  Statement *prepare(size_t slot, const StmtSql &sql) override {
    // Only a new prepare has to ask the server, which refuses it in an aborted transaction. A slot
    // prepared earlier is still handed out, and its step() fails instead.
    if (aborted_ && inner_->prepared(slot) == nullptr) {
      log_line("store_pg", __LINE__, "PQprepare(%zu) error: %s", slot, kAborted);
      return nullptr;
    }
    Statement *st = inner_->prepare(slot, sql);
    return st != nullptr ? wrap(slot, st, on_server() ? sql.postgresql : sql.sqlite) : nullptr;
  }
  Statement *prepared(size_t slot) override {
    // A wrapper counts only while it holds the backend's current statement for the slot; a stale
    // or missing one reads as not prepared.
    Statement *st = inner_->prepared(slot);
    return st != nullptr && slot < wrapped_.size() && wrapped_[slot] &&
                   wrapped_[slot]->inner() == st
               ? wrapped_[slot].get()
               : nullptr;
  }

  bool begin() override { return begin(WriterKind::any); }
  bool begin(WriterKind kind) override {
    // A planned failure returns before the backend is asked, so no transaction is opened and the
    // flags stay as they were.
    if (int code = planned("begin", nullptr)) {
      fail_end("begin", code);
      return false;
    }
    in_tx_ = kind == WriterKind::any ? inner_->begin() : inner_->begin(kind);
    aborted_ = false;
    return in_tx_;
  }
  bool commit() override {
    // Tested before planned(), so a commit that is lost anyway neither uses up a pass nor counts
    // in failed_steps().
    if (aborted_) {
      // The server ends a failed transaction with a ROLLBACK however it
      // is asked to end it.
      end();
      inner_->rollback();
      log_line("store_pg", __LINE__, "commit error: the transaction had failed");
      return false;
    }
    if (int code = planned("commit", nullptr)) {
      fail_end("commit", code);
      // A failed COMMIT ends the server's transaction; SQLite's stays open
      // until rolled back.
      if (on_server()) {
        end();
        inner_->rollback();
      }
      return false;
    }
    end();
    return inner_->commit();
  }
  void rollback() override {
    end();
    inner_->rollback();
  }
  bool begin_read() override { return inner_->begin_read(); }
  void end_read() override { inner_->end_read(); }
  void checkpoint() override { inner_->checkpoint(); }
  bool close() override {
    // The wrappers point at the backend's statements, so they go first. Pointers handed out by
    // prepare() or prepared() must not be used after this.
    wrapped_.clear();
    return inner_->close();
  }
  unsigned data_version() override { return inner_->data_version(); }
  bool check() override { return inner_->check(); }
  const char *stale() override { return inner_->stale(); }
  void begin_call() override { inner_->begin_call(); }

  bool on_server() const { return inner_->backend() == Backend::postgresql; }
  // A step inside a transaction on the server that an earlier failure
  // aborted fails too.
  bool aborted() const { return aborted_; }
  // Records only failures the switch made. After a genuine error the server itself refuses the
  // rest of the transaction.
  void step_failed() {
    if (in_tx_ && on_server()) aborted_ = true;
  }

 private:
  Statement *wrap(size_t slot, Statement *st, const char *sql) {
    if (slot >= wrapped_.size()) return st;
    auto &w = wrapped_[slot];
    // The same backend statement keeps its wrapper, so pointers callers hold stay valid; a
    // different one replaces the wrapper and ends the old one.
    if (!w || w->inner() != st)
      w = std::make_unique<FaultStatement>(*this, st, kSlotNames[slot], sql, slot);
    return w.get();
  }
  void fail_end(const char *what, int code) {
    if (on_server())
      log_line("store_pg", __LINE__, "%s error: %s", what, server_error(code).c_str());
    else
      log_line("store_sqlite", __LINE__, "sqlite3_step error: %d %s", code, sqlite3_errstr(code));
  }
  void end() {
    in_tx_ = false;
    aborted_ = false;
  }

  std::unique_ptr<Store> inner_;
  // Declared after inner_ and so destroyed before it, while the statements the wrappers point at
  // still exist.
  std::vector<std::unique_ptr<FaultStatement>> wrapped_;
  bool in_tx_ = false;
  bool aborted_ = false;
};

Step FaultStatement::step() {
  failed_ = false;
  Backend backend = store_.backend();
  // Comes before planned(), so follow-on failures are not counted: one armed fault followed by
  // three more steps in the transaction leaves failed_steps() at 1.
  if (store_.aborted()) return fail(backend, SQLITE_ERROR, kAborted);
  int code = planned(name_, sql_);
  if (code == SQLITE_OK) return inner_->step();
  Step failed = fail(backend, code, server_error(code));
  // Marks the transaction only after fail() has reset the statement and logged the error that
  // caused it, so later steps report the aborted transaction instead.
  store_.step_failed();
  return failed;
}

}  // namespace

// Replaces whatever was armed before, with both counters started afresh; patterns do not add up.
void arm(const std::string &pattern, int code, int after) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pattern = pattern;
  g_code = code;
  g_pass = after;
  g_failed = 0;
}

// Leaves g_failed readable. A transaction already marked aborted keeps failing until it is ended.
void disarm() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pattern.clear();
}

int failed_steps() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_failed;
}

// Null comes back as null, since the cast of a null pointer gives null.
Store *backend_of(Store *store) {
  auto *fault = dynamic_cast<FaultStore *>(store);
  return fault != nullptr ? fault->inner() : store;
}

Statement *backend_of(Statement *st) {
  auto *fault = dynamic_cast<FaultStatement *>(st);
  return fault != nullptr ? fault->inner() : st;
}

}  // namespace fault_store

// Every store the library opens in this binary goes through the switch.
std::unique_ptr<Store> store_in_use(std::unique_ptr<Store> opened) {
  // Wrapped even while nothing is armed, because arm() may be called after the store was opened.
  return std::make_unique<fault_store::FaultStore>(std::move(opened));
}
