// SPDX-License-Identifier: MIT
#include "helper.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "common.h"

namespace {
constexpr char kLogUnit[] = "helper";
// stmt_row is only used on statements that always yield a row; this bound
// only keeps a statement that yields none from repeating forever.
constexpr int kRowRetries = 3;
}  // namespace

// The arguments must match fmt as for printf, since they pass on unconverted as a va_list.
void log_line(const char *unit, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  varnex::vlog_line(unit, line, fmt, ap);
  va_end(ap);
}

void log_at(const CallSite &site, const char *fmt, ...) {
  // The unit is the base name of the caller's file, without its extension.
  const char *file = site.file_name();
  // A path without a slash is used whole.
  if (const char *slash = std::strrchr(file, '/')) file = slash + 1;
  char unit[64];
  // The name is cut at its first dot, so "src/engine/failure.cpp" logs as "failure" and "a.b.cpp"
  // would log as "a"; snprintf keeps at most 63 characters of it.
  std::snprintf(unit, sizeof unit, "%.*s", static_cast<int>(std::strcspn(file, ".")), file);
  va_list ap;
  va_start(ap, fmt);
  varnex::vlog_line(unit, static_cast<int>(site.line()), fmt, ap);
  va_end(ap);
}

// Call it only from inside a catch handler: the bare throw raises the exception in flight again to
// sort it by type, and with none in flight it would end the process.
void log_entry_exception(const CallSite &site) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    log_at(site, "%s failed: out of memory", site.function_name());
  } catch (const std::exception &e) {
    log_at(site, "%s failed: %s", site.function_name(), e.what());
  } catch (...) {
    log_at(site, "%s failed: unknown exception", site.function_name());
  }
}

bool stmt_init(VarnexContext *ctx, const StmtSlot &stmt) {
  // A reference to the context's own member, so the assignment below keeps the statement for later
  // calls; a failed prepare leaves it null and the next call tries again. The store must be open
  // by the first use of a slot.
  Statement *&slot = ctx->*stmt.slot;
  if (slot == nullptr)
    slot = ctx->store->prepare(slot_index(stmt.slot), {stmt.sql, stmt.postgresql});
  return slot != nullptr;
}

Statement *stmt_prepare(VarnexContext *ctx, const StmtSlot &stmt, const CallSite &site) {
  if (stmt_init(ctx, stmt)) return ctx->*stmt.slot;
  log_at(site, "stmt_init(%s) error", slot_name(stmt.slot));
  return nullptr;
}

Step stmt_step(Statement *stmt) { return stmt->step(); }

// Steps at most four times, the first try and kRowRetries more, and repeats only after done; any
// other result ends it at once. On true the statement stands on its row, ready for its columns to
// be read.
bool stmt_row(Statement *stmt) {
  Step rc = stmt_step(stmt);
  for (int i = 0; rc == Step::done && i < kRowRetries; ++i) {
    VLOG("stmt_row get SQLITE_DONE");
    rc = stmt_step(stmt);
  }
  return rc == Step::row;
}

// Steps past every row the statement yields, dropping them, so that it runs to its end; true only
// if that end is done.
bool stmt_done(Statement *stmt) {
  Step rc = stmt_step(stmt);
  while (rc == Step::row) {
    VLOG("stmt_done get SQLITE_ROW");
    rc = stmt_step(stmt);
  }
  return rc == Step::done;
}

namespace {
// The bind has already run when this is called, so error_text still tells of that bind.
bool bind_result(bool ok, Statement *stmt, const char *what, const CallSite &site) {
  if (ok) return true;
  log_at(site, "bind %s failed: %s", what, stmt->error_text());
  return false;
}
}  // namespace

bool bind_blob(Statement *stmt, int index, const void *data, size_t len, const char *what,
               const CallSite &site) {
  return bind_result(stmt->bind_blob(index, data, len), stmt, what, site);
}

// A uid goes in as its 32 bits read as a signed integer.
bool bind_uid(Statement *stmt, int index, uid_t uid, const CallSite &site) {
  // Uid 4294967294 is bound as -2, so a column compared with it must hold the same signed form.
  return bind_result(stmt->bind_int64(index, static_cast<int32_t>(uid)), stmt, "uid", site);
}

bool bind_text(Statement *stmt, int index, const char *text, int len, const char *what,
               const CallSite &site) {
  return bind_result(stmt->bind_text(index, text, len), stmt, what, site);
}

bool bind_int64(Statement *stmt, int index, int64_t value, const char *what, const CallSite &site) {
  return bind_result(stmt->bind_int64(index, value), stmt, what, site);
}

Transaction::Transaction(VarnexContext *ctx, const CallSite &site)
    : Transaction(ctx, WriterKind::any, site) {}

Transaction::Transaction(VarnexContext *ctx, WriterKind kind, const CallSite &site) : ctx_(ctx) {
  // A failed begin does not throw: the object exists with begun_ false, and commit and the
  // destructor then leave the store alone.
  begun_ = kind == WriterKind::any ? ctx->store->begin() : ctx->store->begin(kind);
  if (!begun_) log_at(site, "stmt_begin error");
}

bool Transaction::commit(const CallSite &site) {
  if (!begun_) return false;
  // On failure committed_ stays false, which leaves the rollback to the destructor.
  committed_ = ctx_->store->commit();
  if (!committed_) log_at(site, "stmt_commit error");
  return committed_;
}

unsigned data_version(VarnexContext *ctx) { return ctx->store->data_version(); }

// A failed commit can leave the transaction open; end it either way, so the
// context's later writes are not swallowed by it.
Transaction::~Transaction() {
  // This also undoes the writes of a caller that returns early or throws before commit.
  if (begun_ && !committed_) ctx_->store->rollback();
}
