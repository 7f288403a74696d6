// SPDX-License-Identifier: MIT
#include "reliability.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nss_files.h"

namespace vtest {
namespace {

// Prepares the host that the reliability tests run against and checks what the library left
// behind. The fake users are registered during static initialisation, so their files exist before
// the first test. Each test then gets a new root with its configuration files, and small wrappers
// make the library calls with fixed addresses and names. The checks go round the library: they
// open its SQLite database read-only, or read the notification log, under the same root.
[[maybe_unused]] auto *const kNssFiles =
    ::testing::AddGlobalTestEnvironment(new NssFiles("alice:x:4701:4701::/home/alice:/bin/sh\n"
                                                     "bob:x:4702:4702::/home/bob:/bin/sh\n"
                                                     "carol:x:4711:4711::/home/carol:/bin/sh\n"
                                                     "dave:x:4712:4712::/home/dave:/bin/sh\n",
                                                     "users:x:100:\n", "reliability.example"));

}  // namespace

void Reliability::SetUp() {
  // The base class makes the root that write_file writes into, so it runs first.
  TempRoot::SetUp();
  write_file("/etc/peltovarnex/mail.conf", "carol=\"carol@example.org\"\n");
  write_file("/etc/peltoinfo.conf", "# host settings\nvarnex=\"yes\"\nother=\"kept\"\n");
}

VarnexContext *Reliability::open_context() {
  VarnexContext *ctx = nullptr;
  // Reports no failure itself; the caller has to check for null.
  return VarnexInitialize(&ctx) == 0 ? ctx : nullptr;
}

void Reliability::configure(VarnexConfigKey key, uint32_t value) {
  VarnexContext *ctx = open_context();
  // A fatal assertion leaves this function but not the test that called it.
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(VarnexConfigSet(ctx, key, value), 0);
  EXPECT_EQ(VarnexFinalize(ctx), 0);
}

int Reliability::fail_account(VarnexContext *ctx, uid_t uid) {
  return VarnexUntrustedFailed(ctx, uid, "192.0.2.9", -1, "load", -1);
}

int Reliability::fail_token(VarnexContext *ctx, const std::string &token) {
  // The length is passed along, so a token containing zero bytes is handed over whole.
  return VarnexTrustedFailed(ctx, token.data(), token.size(), "192.0.2.9", -1, "load", -1);
}

std::string Reliability::issue(VarnexContext *ctx, uid_t uid, int *rc) {
  // The library writes straight into the string, which therefore has its full size beforehand. On
  // failure the buffer is dropped and an empty string returned, with the code in *rc.
  std::string token(VarnexTokenSize(), '\0');
  *rc = VarnexCreateToken(ctx, uid, "192.0.2.1", -1, "issue", -1, token.data(), token.size());
  return *rc == 0 ? token : std::string();
}

long long Reliability::scalar(const std::string &sql) {
  sqlite3 *db = nullptr;
  // -1 stands for no answer: a failed open, bad SQL and a query without rows all leave it and fail
  // the test, so a query must not have -1 as its real result.
  long long value = -1;
  if (sqlite3_open_v2(path("/var/lib/peltovarnex/db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    // Waits up to 10 seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  EXPECT_NE(value, -1) << sql;
  return value;
}

std::string Reliability::database_faults() {
  sqlite3 *db = nullptr;
  std::string found;
  if (sqlite3_open_v2(path("/var/lib/peltovarnex/db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK)
    return "cannot open the database";
  sqlite3_busy_timeout(db, 10000);
  // Joins all columns of all rows, each followed by a space, with NULL spelled out. A statement
  // that cannot be prepared gives its error text, so it shows up as a fault.
  auto rows = [&](const char *sql) {
    std::string out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
      return std::string(sqlite3_errmsg(db));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        auto text = sqlite3_column_text(st, c);
        out += (text ? reinterpret_cast<const char *>(text) : "NULL") + std::string(" ");
      }
    // A scan cut short, for example by a lock, adds its error and so cannot pass for an empty
    // result.
    if (rc != SQLITE_DONE) out += sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return out;
  };
  std::string integrity = rows("PRAGMA integrity_check");
  // The single row "ok" comes back from rows as "ok " with its trailing space. The foreign key
  // check below is the opposite case: it gives a row per violation, so empty is good.
  if (integrity != "ok ") found += "integrity_check: " + integrity;
  std::string keys = rows("PRAGMA foreign_key_check");
  if (!keys.empty()) found += " foreign_key_check: " + keys;
  sqlite3_close(db);
  return found.empty() ? "ok" : found;
}

namespace {

size_t lock_notices_in(const std::string &log) {
  size_t n = 0;
  std::istringstream in(log);
  // Counts lines, so a line adds at most one.
  for (std::string line; std::getline(in, line);)
    n += line.find("\"tag\":\"VarnexUntrustLock\"") != std::string::npos;
  return n;
}

}  // namespace

size_t Reliability::lock_notices() {
  // A log that does not exist reads as empty and gives 0.
  return lock_notices_in(read_file("/var/log/peltonotify.log"));
}

}  // namespace vtest
