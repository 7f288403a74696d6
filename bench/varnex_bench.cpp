// SPDX-License-Identifier: MIT
// The library's hot calls, each against its floor: a bare SQLite and
// libsodium program doing the same essential work on a copy of the same
// database on the same disk, with an index on every column a statement
// ranges over. Run at several sizes of rows of other subjects.
//
//   varnex_bench [--rounds N] [--sizes 0,1000,...] [--batch-ms MS] [--dir DIR] [--only NAME]
//                [--no-load] [--listings-only] [--procs 1,2,...] [--phase-ms MS]
//                [--listing-rows N] [--varnexctl PATH]
//
// Then, unless --no-load: lock checks and failed attempts from many
// processes at once against their floors, a lock check's p99 while 16
// processes record failures, and varnexctl's listings at --listing-rows
// rows (0: none) against the sqlite3 program.
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "peltovarnex.h"
#include "setup.h"

namespace {

constexpr uid_t kSubject = 500;         // the account whose calls are timed
constexpr uid_t kIssuer = 501;          // the account the issued tokens go to
constexpr int64_t kOtherUid = 1000000;  // first uid of the other subjects
constexpr int64_t kSprayUid = 2000000;  // first uid of the failing accounts
constexpr int kPage = 100;
constexpr char kIp[] = "192.0.2.1";
constexpr char kSource[] = "192.0.2.1/32";  // kIp's source at the default prefix
constexpr char kAgent[] = "bench-agent/1.0 (X11; Linux x86_64)";
// Settings that keep every timed row alive and no threshold reached; the
// floors bind the same values.
constexpr uint32_t kAttempts = 999;
constexpr uint32_t kWindowMin = 999;
constexpr uint32_t kLockMin = 999999;
constexpr uint32_t kSourceAttempts = 99999;  // the most a source's threshold may be
// The account's long window as the library has it by default.
constexpr uint32_t kLongAttempts = 50;
constexpr uint32_t kLongMin = 1440;

void check(bool ok, const std::string &what) {
  if (!ok) die(what);
}

void exec(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    die(sql.substr(0, 60) + ": " + (err ? err : "?"));
}

sqlite3 *open_db(const std::string &path) {
  sqlite3 *db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open " + path);
  sqlite3_busy_timeout(db, 30000);
  return db;
}

// The library's connection settings, which every floor shares.
constexpr char kSettings[] =
    "PRAGMA secure_delete = true;PRAGMA foreign_keys = ON;PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = FULL;";

// The indexes a floor ranges over (the declared ones come with the copy).
constexpr char kFloorIndexes[] =
    "CREATE INDEX IF NOT EXISTS ix_ufail_time ON ufail(time);"
    "CREATE INDEX IF NOT EXISTS ix_tfail_time ON tfail(time);"
    "CREATE INDEX IF NOT EXISTS ix_ujail_time ON ujail(time);"
    "CREATE INDEX IF NOT EXISTS ix_tjail_time ON tjail(time);"
    "CREATE INDEX IF NOT EXISTS ix_token_atime ON token(atime);";

struct Stmt {
  sqlite3_stmt *st = nullptr;
  Stmt() = default;
  Stmt(sqlite3 *db, const char *sql) {
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK,
          std::string("prepare ") + sql + ": " + sqlite3_errmsg(db));
  }
  Stmt(Stmt &&o) noexcept : st(o.st) { o.st = nullptr; }
  Stmt &operator=(Stmt &&o) noexcept {
    std::swap(st, o.st);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(st); }
  // Steps to the end; the number of rows passed.
  int run() {
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
    check(rc == SQLITE_DONE, std::string("step: ") + sqlite3_errstr(rc));
    sqlite3_reset(st);
    return rows;
  }
};

std::string hex(const unsigned char *p, size_t n) {
  std::string s = "x'";
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s + "'";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the floors ----

// A bare program on a copy of the library's database with the indexes on
// time: what each call has to do, and nothing else.
class Floor {
 public:
  Floor(const std::string &path, const std::string &root, const unsigned char *wrap)
      : path_(path),
        settings_path_(root + "/etc/peltoinfo.conf"),
        lock_path_(root + "/etc/peltoinfo.conf.lock"),
        wrap_(wrap) {
    db_ = open_db(path);
    exec(db_, kSettings);
    exec(db_, kFloorIndexes);
    sig_ = Stmt(db_, "SELECT key, nonce FROM sig LIMIT 1");
    begin_ = Stmt(db_, "BEGIN IMMEDIATE");
    commit_ = Stmt(db_, "COMMIT");
    token_add_ = Stmt(db_,
                      "INSERT INTO token VALUES (?1, strftime('%s','now'), ?2, "
                      "strftime('%s','now'), ?3, ?4)");
    trust_add_ = Stmt(db_, "INSERT INTO trust VALUES (?2, ?1, strftime('%s','now'), ?3, ?4)");
    for (int t = 0; t < 2; ++t) {
      const std::string fail = t == 0 ? "ufail" : "tfail";
      const std::string jail = t == 0 ? "ujail" : "tjail";
      const std::string who = t == 0 ? "uid" : "nonce";
      Lock &l = lock_[t];
      const std::string now = "strftime('%s','now')";
      l.shrink = prep("DELETE FROM " + fail + " WHERE time < " + now + " - ?1");
      l.add = prep("INSERT INTO " + fail + " VALUES (?1, " + now + ")");
      l.ban = prep("SELECT count(1) >= ?2 FROM " + fail + " WHERE " + who +
                   " = ?1 AND time >= " + now + " - ?3");
      l.clean = prep("DELETE FROM " + jail + " WHERE time < " + now + " - ?1");
      l.in = prep("SELECT count(1) FROM " + jail + " WHERE " + who + " = ?1");
    }
    {
      const std::string now = "strftime('%s','now')";
      // The failure counted in the account's run, in one statement.
      streak_set_ = prep(
          "INSERT INTO ustreak VALUES (?1, 0, 0, 1, 0) ON CONFLICT (uid) DO UPDATE SET run = run "
          "+ 1");
      src_shrink_ = prep("DELETE FROM sfail WHERE time < " + now + " - ?1");
      src_add_ = prep("INSERT INTO sfail VALUES (?1, " + now + ")");
      src_ban_ =
          prep("SELECT count(1) >= ?2 FROM sfail WHERE prefix = ?1 AND time >= " + now + " - ?3");
      // A subject's lock in force, its failures in the window and its
      // streak's end, in one statement.
      for (int k = 0; k < 2; ++k) {
        const std::string jail = k == 0 ? "ujail" : "sjail";
        const std::string fail = k == 0 ? "ufail" : "sfail";
        const std::string streak = k == 0 ? "ustreak" : "sstreak";
        const std::string who = k == 0 ? "uid" : "prefix";
        state_[k] = prep("SELECT (SELECT time FROM " + jail + " WHERE " + who +
                         " = ?1 AND time >= " + now + " - ?2), (SELECT count(1) FROM " + fail +
                         " WHERE " + who + " = ?1 AND time >= " + now + " - ?3), (SELECT until " +
                         "FROM " + streak + " WHERE " + who + " = ?1)");
      }
      read_ = prep("BEGIN");
    }
    count_ = Stmt(db_, "SELECT count(1) FROM token");
    all_ = Stmt(db_, "SELECT nonce, ctime, atime, ip, agent FROM token ORDER BY atime");
    page_ = Stmt(db_,
                 "SELECT nonce, ctime, atime, ip, agent FROM token ORDER BY atime "
                 "LIMIT ?1 OFFSET ?2");
  }
  ~Floor() {
    sodium_free(signing_);
    sig_ = {}, begin_ = {}, commit_ = {}, token_add_ = {}, trust_add_ = {};
    for (Lock &l : lock_) l = {};
    streak_set_ = {}, src_shrink_ = {}, src_add_ = {}, src_ban_ = {}, read_ = {};
    for (Stmt &st : state_) st = {};
    count_ = {}, all_ = {}, page_ = {};
    sqlite3_close(db_);
  }
  Floor(const Floor &) = delete;
  Floor &operator=(const Floor &) = delete;

  sqlite3 *db() const { return db_; }

  // The strict floor: decode, the indexed read of the key's row, then the
  // keyed BLAKE2b with the signing key at hand (unsealed once), compare.
  int validate(const char *text) {
    unsigned char bytes[64];
    size_t n = 0;
    sodium_base642bin(bytes, sizeof bytes, text, 86, nullptr, &n, nullptr,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    if (signing_ == nullptr) {
      signing_ = static_cast<unsigned char *>(sodium_malloc(64));
      check(signing_ != nullptr && unseal(signing_), "floor unseal");
    }
    bool row = sqlite3_step(sig_.st) == SQLITE_ROW && sqlite3_column_bytes(sig_.st, 0) == 80;
    sqlite3_reset(sig_.st);
    unsigned char tag[32];
    if (!row || crypto_generichash(tag, 32, signing_, 64, bytes, 32) != 0) return 0;
    return sodium_memcmp(tag, bytes + 32, 32) == 0;
  }

  // A fresh nonce and its tag; the token and trust rows in one commit.
  void issue(char *text) {
    unsigned char bytes[64];
    randombytes_buf(bytes, 32);
    check(tag_of(bytes, bytes + 32), "floor tag");
    begin_.run();
    for (Stmt *s : {&token_add_, &trust_add_}) {
      sqlite3_bind_blob(s->st, 1, bytes, 32, SQLITE_STATIC);
      sqlite3_bind_int64(s->st, 2, kIssuer);
      sqlite3_bind_text(s->st, 3, kIp, -1, SQLITE_STATIC);
      sqlite3_bind_text(s->st, 4, kAgent, -1, SQLITE_STATIC);
      s->run();
    }
    commit_.run();
    char b64[96];
    sodium_bin2base64(b64, sizeof b64, bytes, 64, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::memcpy(text, b64, 86);
  }

  // Shrink, record, count: t 0 for an account (uid), 1 for a token (nonce).
  int failed(int t, int64_t uid, const unsigned char *nonce) {
    Lock &l = lock_[t];
    sqlite3_bind_int64(l.shrink.st, 1, int64_t{kWindowMin} * 120);
    l.shrink.run();
    bind_who(l.add.st, uid, nonce);
    l.add.run();
    bind_who(l.ban.st, uid, nonce);
    sqlite3_bind_int64(l.ban.st, 2, kAttempts);
    sqlite3_bind_int64(l.ban.st, 3, int64_t{kWindowMin} * 60);
    sqlite3_step(l.ban.st);
    int met = sqlite3_column_int(l.ban.st, 0);
    sqlite3_reset(l.ban.st);
    return met;
  }

  // A failure counted for its source too, in one write: the account's
  // record, its counts in the short window and (not met) the long one, its
  // run in the streak row; the source's record and count.
  int failed_with_source(int64_t uid) {
    begin_.run();
    int met = failed(0, uid, nullptr);
    if (met == 0) met = count(lock_[0].ban, uid, kLongAttempts, kLongMin);
    sqlite3_bind_int64(streak_set_.st, 1, uid);
    streak_set_.run();
    sqlite3_bind_int64(src_shrink_.st, 1, int64_t{kWindowMin} * 120);
    src_shrink_.run();
    sqlite3_bind_text(src_add_.st, 1, kSource, -1, SQLITE_STATIC);
    src_add_.run();
    sqlite3_bind_text(src_ban_.st, 1, kSource, -1, SQLITE_STATIC);
    sqlite3_bind_int64(src_ban_.st, 2, kSourceAttempts);
    sqlite3_bind_int64(src_ban_.st, 3, int64_t{kWindowMin} * 60);
    sqlite3_step(src_ban_.st);
    met += sqlite3_column_int(src_ban_.st, 0);
    sqlite3_reset(src_ban_.st);
    commit_.run();
    return met;
  }

  // The sign-in's checks before the password, in one read transaction: the
  // account's state (its lock in force, its failures in the window, its
  // streak's end), then its source's.
  int preauth(int64_t uid) {
    read_.run();
    int in = 0;
    for (int k = 0; k < 2; ++k) {
      sqlite3_stmt *st = state_[k].st;
      if (k == 0)
        sqlite3_bind_int64(st, 1, uid);
      else
        sqlite3_bind_text(st, 1, kSource, -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, int64_t{kLockMin} * 60);
      sqlite3_bind_int64(st, 3, int64_t{kWindowMin} * 60);
      check(sqlite3_step(st) == SQLITE_ROW, "floor state");
      in += sqlite3_column_type(st, 0) != SQLITE_NULL;
      sink_ += sqlite3_column_int64(st, 1) + sqlite3_column_int64(st, 2);
      sqlite3_reset(st);
    }
    commit_.run();
    return in;
  }

  // Drop the expired locks, then look for the subject's.
  int locked(int t, int64_t uid, const unsigned char *nonce) {
    Lock &l = lock_[t];
    sqlite3_bind_int64(l.clean.st, 1, int64_t{kLockMin} * 60);
    l.clean.run();
    bind_who(l.in.st, uid, nonce);
    sqlite3_step(l.in.st);
    int in = sqlite3_column_int(l.in.st, 0);
    sqlite3_reset(l.in.st);
    return in == 1;
  }

  // Every token in atime order, each with its id text.
  int64_t list_all() {
    int64_t seen = 0;
    while (sqlite3_step(all_.st) == SQLITE_ROW) seen += deliver(all_.st);
    sqlite3_reset(all_.st);
    return seen;
  }

  // The count, then pages of kPage until a short one.
  int64_t walk() {
    sqlite3_step(count_.st);
    int64_t total = sqlite3_column_int64(count_.st, 0);
    sqlite3_reset(count_.st);
    int64_t seen = 0;
    for (int64_t offset = 0;; offset += kPage) {
      sqlite3_bind_int64(page_.st, 1, kPage);
      sqlite3_bind_int64(page_.st, 2, offset);
      int got = 0;
      while (sqlite3_step(page_.st) == SQLITE_ROW) got += deliver(page_.st);
      sqlite3_reset(page_.st);
      seen += got;
      if (got < kPage) break;
    }
    return seen == total ? seen : -1;
  }

  // The feature switch read under the settings lock, then a new
  // connection: settings, the look at the schema and at the free pages
  // (the file is compacted only when a quarter is free), close.
  void open_close() const {
    int lock = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    check(lock >= 0 && flock(lock, LOCK_SH) == 0, "settings lock");
    check(read_file(settings_path_).find("varnex=\"yes\"") != std::string::npos, "switch");
    flock(lock, LOCK_UN);
    close(lock);
    sqlite3 *db = open_db(path_);
    exec(db, kSettings);
    exec(db, "SELECT count(1) FROM sqlite_master;PRAGMA freelist_count;PRAGMA page_count");
    sqlite3_close(db);
  }

 private:
  struct Lock {
    Stmt shrink, add, ban, clean, in;
  };
  Stmt streak_set_, src_shrink_, src_add_, src_ban_, read_;
  Stmt state_[2];

  Stmt prep(const std::string &sql) { return Stmt(db_, sql.c_str()); }

  // The count of ban for uid against attempts in minutes.
  static int count(Stmt &ban, int64_t uid, uint32_t attempts, uint32_t minutes) {
    sqlite3_bind_int64(ban.st, 1, uid);
    sqlite3_bind_int64(ban.st, 2, attempts);
    sqlite3_bind_int64(ban.st, 3, int64_t{minutes} * 60);
    sqlite3_step(ban.st);
    int met = sqlite3_column_int(ban.st, 0);
    sqlite3_reset(ban.st);
    return met;
  }

  static void bind_who(sqlite3_stmt *st, int64_t uid, const unsigned char *nonce) {
    if (nonce != nullptr)
      sqlite3_bind_blob(st, 1, nonce, 32, SQLITE_STATIC);
    else
      sqlite3_bind_int64(st, 1, uid);
  }

  bool unseal(unsigned char *key) {
    bool ok = sqlite3_step(sig_.st) == SQLITE_ROW && sqlite3_column_bytes(sig_.st, 0) == 80 &&
              crypto_secretbox_open_easy(
                  key, static_cast<const unsigned char *>(sqlite3_column_blob(sig_.st, 0)), 80,
                  static_cast<const unsigned char *>(sqlite3_column_blob(sig_.st, 1)), wrap_) == 0;
    sqlite3_reset(sig_.st);
    return ok;
  }

  int tag_of(const unsigned char *nonce, unsigned char *tag) {
    sqlite3_step(sig_.st);
    bool sized = sqlite3_column_bytes(sig_.st, 0) == 80 && sqlite3_column_bytes(sig_.st, 1) == 24;
    auto *key = static_cast<unsigned char *>(sodium_malloc(64));
    int ok = key != nullptr && sized &&
             crypto_secretbox_open_easy(
                 key, static_cast<const unsigned char *>(sqlite3_column_blob(sig_.st, 0)), 80,
                 static_cast<const unsigned char *>(sqlite3_column_blob(sig_.st, 1)), wrap_) == 0 &&
             crypto_generichash(tag, 32, key, 64, nonce, 32) == 0;
    sqlite3_reset(sig_.st);
    sodium_free(key);  // zeroes before it frees
    return ok;
  }

  int deliver(sqlite3_stmt *st) {
    char id[48];
    sodium_bin2base64(id, sizeof id, static_cast<const unsigned char *>(sqlite3_column_blob(st, 0)),
                      32, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sink_ += sqlite3_column_int64(st, 1) + sqlite3_column_int64(st, 2) +
             sqlite3_column_bytes(st, 3) + sqlite3_column_bytes(st, 4) + id[0];
    return 1;
  }

  std::string path_, settings_path_, lock_path_;
  const unsigned char *wrap_;
  unsigned char *signing_ = nullptr;
  sqlite3 *db_ = nullptr;
  Stmt sig_, begin_, commit_, token_add_, trust_add_;
  Lock lock_[2];
  Stmt count_, all_, page_;
  int64_t sink_ = 0;
};

// ---- the library's side ----

struct Sandbox {
  std::string root;
  std::string db_path;
  std::string floor_path;
  VarnexContext *ctx = nullptr;
  sqlite3 *admin = nullptr;  // the fixture's own connection to the library's database
  char token[86];            // the subject's trusted token
  unsigned char nonce[32];
  unsigned char *wrap = nullptr;  // the wrapping key, for the floors
  int64_t others = 0;
};

void make_sandbox(Sandbox &s, const std::string &dir) {
  std::string tmpl = dir + "/varnex-bench.XXXXXX";
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp in " + dir);
  s.root = tmpl;
  setenv("VARNEX_ROOT", s.root.c_str(), 1);
  for (const char *d : {"/etc", "/var", "/var/lib", "/var/log"}) mkdir((s.root + d).c_str(), 0755);
  std::ofstream(s.root + "/etc/peltoinfo.conf") << "varnex=\"yes\"\n";
  s.db_path = s.root + "/var/lib/peltovarnex/db.sqlite";
  s.floor_path = s.root + "/floor.sqlite";
  check(VarnexInitialize(&s.ctx) == 0, "VarnexInitialize");
  const uint32_t settings[VARNEX_CONFIG_COUNT] = {1,         kAttempts,  kWindowMin, kLockMin,
                                                  kAttempts, kWindowMin, kLockMin};
  check(VarnexConfigSetAll(s.ctx, settings) == 0, "VarnexConfigSetAll");
  // A source's threshold out of reach too, its window and lock the others'.
  check(VarnexConfigSet(s.ctx, VARNEX_CONFIG_SOURCE_ATTEMPTS, kSourceAttempts) == 0 &&
            VarnexConfigSet(s.ctx, VARNEX_CONFIG_SOURCE_ATTEMPT_MIN, kWindowMin) == 0 &&
            VarnexConfigSet(s.ctx, VARNEX_CONFIG_SOURCE_LOCK_MIN, kLockMin) == 0,
        "VarnexConfigSet");
  check(VarnexCreateToken(s.ctx, kSubject, kIp, -1, kAgent, -1, s.token, 86) == 0,
        "VarnexCreateToken");
  size_t n = 0;
  unsigned char bytes[64];
  sodium_base642bin(bytes, sizeof bytes, s.token, 86, nullptr, &n, nullptr,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::memcpy(s.nonce, bytes, 32);
  std::string key = read_file(s.root + "/etc/peltovarnex/wrap.key");
  check(key.size() == 32, "wrap.key");
  s.wrap = static_cast<unsigned char *>(sodium_malloc(32));
  std::memcpy(s.wrap, key.data(), 32);
  s.admin = open_db(s.db_path);
  exec(s.admin, "PRAGMA foreign_keys = ON");
}

// Adds other subjects up to n: each has a token it trusts, a failure and a
// lock of its account and of its token, a streak of its account, and a
// source of its own with a failure, a lock and a streak, all live for the
// whole run.
void grow(Sandbox &s, int64_t n) {
  exec(s.admin, "BEGIN");
  Stmt token(s.admin, "INSERT INTO token VALUES (?1, ?2, ?3, ?2, ?4, ?5)");
  Stmt trust(s.admin, "INSERT INTO trust VALUES (?3, ?1, ?2, ?4, ?5)");
  Stmt ufail(s.admin, "INSERT INTO ufail VALUES (?3, ?2)");
  Stmt ujail(s.admin, "INSERT INTO ujail VALUES (?3, ?2, ?4, ?5)");
  Stmt tfail(s.admin, "INSERT INTO tfail VALUES (?1, ?2)");
  Stmt tjail(s.admin, "INSERT INTO tjail VALUES (?1, ?2, ?4, ?5)");
  Stmt ustreak(s.admin, "INSERT INTO ustreak VALUES (?3, 1, ?2, 1, 0)");
  Stmt sfail(s.admin, "INSERT INTO sfail VALUES (?6, ?2)");
  Stmt sjail(s.admin, "INSERT INTO sjail VALUES (?6, ?2, ?4, ?5)");
  Stmt sstreak(s.admin, "INSERT INTO sstreak VALUES (?6, 1, ?2, 0, 0)");
  int64_t now = time(nullptr);
  for (int64_t i = s.others; i < n; ++i) {
    unsigned char nonce[32];
    randombytes_buf(nonce, sizeof nonce);
    char source[32];
    std::snprintf(source, sizeof source, "10.%d.%d.%d/32", static_cast<int>(i >> 16 & 255),
                  static_cast<int>(i >> 8 & 255), static_cast<int>(i & 255));
    for (Stmt *st :
         {&token, &trust, &ufail, &ujail, &tfail, &tjail, &ustreak, &sfail, &sjail, &sstreak}) {
      const int params = sqlite3_bind_parameter_count(st->st);
      sqlite3_bind_blob(st->st, 1, nonce, 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st->st, 2, now - i % 600);
      sqlite3_bind_int64(st->st, 3, kOtherUid + i);
      sqlite3_bind_text(st->st, 4, "198.51.100.7", -1, SQLITE_STATIC);
      sqlite3_bind_text(st->st, 5, kAgent, -1, SQLITE_STATIC);
      if (params >= 6) sqlite3_bind_text(st->st, 6, source, -1, SQLITE_TRANSIENT);
      st->run();
    }
  }
  exec(s.admin, "COMMIT");
  // Both sides start from a compact file with the same layout (the floor's
  // is a copy), with an empty log.
  exec(s.admin, "VACUUM");
  exec(s.admin, "PRAGMA wal_checkpoint(TRUNCATE)");
  s.others = n;
}

// A fresh floor: a copy of the library's database as it now stands.
std::unique_ptr<Floor> copy_floor(Sandbox &s) {
  for (const char *suffix : {"", "-wal", "-shm"}) unlink((s.floor_path + suffix).c_str());
  exec(s.admin, "VACUUM INTO '" + s.floor_path + "'");
  return std::make_unique<Floor>(s.floor_path, s.root, s.wrap);
}

void token_sink(void *data, const VarnexTokenInfo *info) {
  *static_cast<int64_t *>(data) += info->atime + static_cast<int64_t>(info->ip_len) + info->id[0];
}

std::vector<bench::Pair> pairs(Sandbox &s, Floor &f) {
  using bench::Pair;
  std::vector<Pair> v;
  static int64_t spray = kSprayUid;  // a new account for every failure
  static int64_t sink = 0;
  static char text[86];
  const std::string nonce = hex(s.nonce, 32);
  auto both = [&s, &f](const std::string &sql) {
    return [&s, &f, sql] {
      exec(s.admin, sql);
      exec(f.db(), sql);
    };
  };
  auto need = [](bool ok, const char *what) { check(ok, what); };

  v.push_back({"validation",
               {[&s, need] { need(VarnexIsValidToken(s.ctx, s.token, 86) == 1, "valid"); }},
               {[&f, &s, need] { need(f.validate(s.token) == 1, "floor valid"); }}});
  {
    auto drop = both("DELETE FROM token WHERE uid = " + std::to_string(kIssuer));
    v.push_back({"token issue",
                 {[&s, need] {
                    need(VarnexCreateToken(s.ctx, kIssuer, kIp, -1, kAgent, -1, text, 86) == 0,
                         "issue");
                  },
                  drop},
                 {[&f] { f.issue(text); }, drop}});
  }
  {
    auto drop = both("DELETE FROM ufail WHERE uid >= " + std::to_string(kSprayUid));
    v.push_back({"failed attempt, account",
                 {[&s, need] {
                    need(VarnexUntrustedFailed(s.ctx, static_cast<uid_t>(spray++), kIp, -1, kAgent,
                                               -1) == 0,
                         "failed");
                  },
                  drop},
                 {[&f] { f.failed(0, spray++, nullptr); }, drop}});
  }
  {
    auto drop = both("DELETE FROM tfail WHERE nonce = " + nonce);
    v.push_back({"failed attempt, token",
                 {[&s, need] {
                    need(VarnexTrustedFailed(s.ctx, s.token, 86, kIp, -1, kAgent, -1) == 0,
                         "failed");
                  },
                  drop},
                 {[&f, &s] { f.failed(1, 0, s.nonce); }, drop}});
  }
  {
    // High enough that the source never locks during a round.
    auto drop = both("DELETE FROM ufail WHERE uid >= " + std::to_string(kSprayUid) +
                     "; DELETE FROM ustreak WHERE uid >= " + std::to_string(kSprayUid) +
                     "; DELETE FROM sfail; DELETE FROM sstreak; DELETE FROM sjail");
    v.push_back(
        {"failed attempt, account and source",
         {[&s, need] {
            const VarnexAttempt a{static_cast<uid_t>(spray++), nullptr, 0, kIp, -1, kAgent, -1};
            VarnexFailure out{};
            need(VarnexRecordAttempts(s.ctx, &a, 1, &out) == 0 && out.result == 0, "failed");
          },
          drop},
         {[&f] { f.failed_with_source(spray++); }, drop}});
  }
  v.push_back({"preauth, account and source",
               {[&s, need] {
                 VarnexLockState account{}, source{};
                 need(VarnexGetSignInLockState(s.ctx, kSubject, kIp, -1, &account, &source) == 0,
                      "locked");
               }},
               {[&f] { f.preauth(kSubject); }}});
  v.push_back({"lock check, account",
               {[&s, need] { need(VarnexIsUntrustedLocked(s.ctx, kSubject) == 0, "locked"); }},
               {[&f] { f.locked(0, kSubject, nullptr); }}});
  v.push_back({"lock check, token",
               {[&s, need] { need(VarnexIsTrustedLocked(s.ctx, s.token, 86) == 0, "locked"); }},
               {[&f, &s] { f.locked(1, 0, s.nonce); }}});
  v.push_back({"opening a context",
               {[need] {
                 VarnexContext *c = nullptr;
                 need(VarnexInitialize(&c) == 0 && VarnexFinalize(c) == 0, "open");
               }},
               {[&f] { f.open_close(); }}});
  v.push_back({"listing all tokens",
               {[&s, need] { need(VarnexEnumTokens(s.ctx, &sink, token_sink) == 0, "enum"); }},
               {[&f] { f.list_all(); }}});
  v.push_back({"paged walk, pages of 100",
               {[&s, need] {
                 int64_t total = 0, seen = 0;
                 for (int64_t offset = 0;; offset += kPage) {
                   int64_t counted = 0;
                   need(VarnexEnumTokensLimited(s.ctx, offset, kPage, &total, &counted,
                                                [](void *d, const VarnexTokenInfo *info) {
                                                  token_sink(&sink, info);
                                                  ++*static_cast<int64_t *>(d);
                                                }) == 0,
                        "page");
                   seen += counted;
                   if (counted < kPage) break;
                 }
                 need(seen == total, "walk total");
               }},
               {[&f, need] { need(f.walk() >= 0, "floor walk"); }}});
  return v;
}

// ---- many processes at once ----
//
// Each phase forks its processes, which open their own context or
// connection, start together and run one operation until the phase ends,
// recording each operation's time in shared memory; the call's phase and the
// floor's alternate, round after round, and the figures are medians over the
// rounds.

struct Shared {
  std::atomic<int> stop;
  std::atomic<int64_t> ops[64];
  std::atomic<int64_t> failed[64];
  // The latencies of each process (microseconds), kSamplesEach at most.
  static constexpr int kSamplesEach = 400000;
  std::atomic<int64_t> samples[64];
  float us[64][kSamplesEach];
};

Shared *shared_area() {
  void *p =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  check(p != MAP_FAILED, "mmap");
  return static_cast<Shared *>(p);
}

// An operation, made in the child: true when it did its work.
using Op = std::function<bool()>;
using MakeOp = std::function<Op(int worker)>;

struct PhaseResult {
  double per_second;
  double p99_us;
  int64_t failed;
};

double percentile(std::vector<float> &v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Runs workers processes of make_op for ms milliseconds.
PhaseResult run_phase(Shared *sh, int workers, double ms, const MakeOp &make_op) {
  sh->stop = 0;
  for (int w = 0; w < workers; ++w) sh->ops[w] = 0, sh->failed[w] = 0, sh->samples[w] = 0;
  int go[2];
  check(pipe(go) == 0, "pipe");
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
      close(go[1]);
      Op op = make_op(w);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);
      int64_t n = 0, bad = 0;
      while (!sh->stop.load(std::memory_order_relaxed)) {
        double t0 = bench::now_us();
        bool ok = op();
        double t1 = bench::now_us();
        if (!ok) ++bad;
        if (n < Shared::kSamplesEach) sh->us[w][n] = static_cast<float>(t1 - t0);
        ++n;
      }
      sh->ops[w] = n;
      sh->failed[w] = bad;
      sh->samples[w] = std::min<int64_t>(n, Shared::kSamplesEach);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  usleep(100000);  // every child has opened its context
  double start = bench::now_us();
  close(go[1]);
  usleep(static_cast<useconds_t>(ms * 1000));
  sh->stop = 1;
  double elapsed = bench::now_us() - start;
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  int64_t ops = 0, bad = 0;
  std::vector<float> all;
  for (int w = 0; w < workers; ++w) {
    ops += sh->ops[w];
    bad += sh->failed[w];
    all.insert(all.end(), sh->us[w], sh->us[w] + sh->samples[w]);
  }
  return {static_cast<double>(ops) / (elapsed / 1e6), percentile(all, 0.99), bad};
}

struct LoadOptions {
  std::vector<int> procs = {1, 2, 4, 8, 16, 32};
  double phase_ms = 1500;
  int rounds = 3;
};

// The call's phase and the floor's alternately; medians over the rounds.
void compare_phases(Shared *sh, const std::string &name, int workers, const LoadOptions &lo,
                    const MakeOp &call, const MakeOp &floor, const std::function<void()> &reset) {
  std::vector<double> ct, ft, cp, fp;
  int64_t failed = 0;
  for (int r = 0; r < lo.rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      bool is_call = (side + r) % 2 == 0;
      PhaseResult pr = run_phase(sh, workers, lo.phase_ms, is_call ? call : floor);
      (is_call ? ct : ft).push_back(pr.per_second);
      (is_call ? cp : fp).push_back(pr.p99_us);
      if (is_call) failed += pr.failed;
      reset();
    }
  }
  double c = bench::median(ct), f = bench::median(ft);
  std::printf("%-26s %4d %12.0f %12.0f %8.2fx %12.0f %12.0f %8.2fx %8lld\n", name.c_str(), workers,
              c, f, f / c, bench::median(cp), bench::median(fp),
              bench::median(cp) / bench::median(fp), static_cast<long long>(failed));
  std::fflush(stdout);
}

void print_load_header(const char *title) {
  std::printf("\n%s\n%-26s %4s %12s %12s %9s %12s %12s %9s %8s\n", title, "call", "procs",
              "call ops/s", "floor ops/s", "fl/call", "call p99 us", "floor p99 us", "p99 ratio",
              "call -1");
}

sqlite3_stmt *prepare_or_die(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql);
  return st;
}

// The plain indexed read a lock check stands for, on its own connection.
Op read_floor(const std::string &db_path) {
  sqlite3 *db = open_db(db_path);
  sqlite3_stmt *st = prepare_or_die(
      db, "SELECT count(1) FROM ujail WHERE uid = ?1 AND time >= strftime('%s','now') - ?2");
  return [st] {
    sqlite3_bind_int64(st, 1, kSubject);
    sqlite3_bind_int64(st, 2, int64_t{kLockMin} * 60);
    bool ok = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_reset(st);
    return ok;
  };
}

Op check_call() {
  VarnexContext *ctx = nullptr;
  check(VarnexInitialize(&ctx) == 0, "VarnexInitialize");
  return [ctx] { return VarnexIsUntrustedLocked(ctx, kSubject) == 0; };
}

// A failed attempt against a new account each time, so that none locks.
Op failure_call(int worker) {
  VarnexContext *ctx = nullptr;
  check(VarnexInitialize(&ctx) == 0, "VarnexInitialize");
  auto next = std::make_shared<int64_t>(kSprayUid + int64_t{worker} * 10000000);
  return [ctx, next] {
    return VarnexUntrustedFailed(ctx, static_cast<uid_t>((*next)++), kIp, -1, kAgent, -1) == 0;
  };
}

// The durable floor of a failure: one flock, one appended line, one
// fdatasync, on one file all processes share.
Op failure_floor(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  check(fd >= 0, "open " + path);
  return [fd] {
    char line[96];
    int n = std::snprintf(line, sizeof line, "%d %lld %s\n", getpid(),
                          static_cast<long long>(time(nullptr)), kIp);
    bool ok = flock(fd, LOCK_EX) == 0 && write(fd, line, static_cast<size_t>(n)) == n &&
              fdatasync(fd) == 0;
    flock(fd, LOCK_UN);
    return ok;
  };
}

void load_benchmarks(Sandbox &s, const LoadOptions &lo) {
  Shared *sh = shared_area();
  const std::string tally = s.root + "/floor.tally";
  auto drop_spray = [&s, tally] {
    exec(s.admin, "DELETE FROM ufail WHERE uid >= " + std::to_string(kSprayUid));
    truncate(tally.c_str(), 0);
  };
  std::printf(
      "\nprocesses: each phase %.0f ms, %d rounds, call and floor alternating; "
      "fl/call: floor's throughput / call's\n",
      lo.phase_ms, lo.rounds);

  print_load_header("== lock checks, 1..32 processes, against a plain indexed read");
  for (int p : lo.procs)
    compare_phases(
        sh, "lock check, account", p, lo, [](int) { return check_call(); },
        [&s](int) { return read_floor(s.db_path); }, [] {});

  print_load_header("== failed attempts, 2..32 processes, against flock + append + fdatasync");
  for (int p : lo.procs)
    if (p >= 2)
      compare_phases(
          sh, "failed attempt, account", p, lo, failure_call,
          [tally](int) { return failure_floor(tally); }, drop_spray);

  // One process checks an account while 16 record failures at full speed;
  // the check and the plain read alternate in the same process.
  std::printf("\n== a lock check while 16 processes record failures\n");
  std::vector<double> ratios, calls, floors;
  for (int r = 0; r < lo.rounds; ++r) {
    sh->stop = 0;
    std::vector<pid_t> writers;
    for (int w = 0; w < 16; ++w) {
      pid_t pid = fork();
      check(pid >= 0, "fork");
      if (pid == 0) {
        Op op = failure_call(w);
        while (!sh->stop.load(std::memory_order_relaxed)) op();
        _exit(0);
      }
      writers.push_back(pid);
    }
    usleep(200000);
    Op call = check_call();
    Op floor = read_floor(s.db_path);
    std::vector<float> c, f;
    double end = bench::now_us() + lo.phase_ms * 1000;
    for (int i = 0; bench::now_us() < end; ++i) {
      for (int side = 0; side < 2; ++side) {
        bool is_call = (side + i) % 2 == 0;
        double t0 = bench::now_us();
        (is_call ? call : floor)();
        (is_call ? c : f).push_back(static_cast<float>(bench::now_us() - t0));
      }
    }
    sh->stop = 1;
    for (pid_t pid : writers) waitpid(pid, nullptr, 0);
    double cp = percentile(c, 0.99), fp = percentile(f, 0.99);
    calls.push_back(cp);
    floors.push_back(fp);
    ratios.push_back(cp / fp);
    drop_spray();
  }
  std::printf("%-34s %8s %12s %12s\n%-34s %7.2fx %12.1f %12.1f\n", "call", "p99 ratio",
              "call p99 us", "floor p99 us", "lock check, account", bench::median(ratios),
              bench::median(calls), bench::median(floors));
  munmap(sh, sizeof(Shared));
}

// ---- varnexctl against the sqlite3 program on the same query ----

struct Run {
  double seconds;
  long max_rss_kib;
  int status;
};

Run run_program(const std::vector<std::string> &argv) {
  double start = bench::now_us();
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  return {(bench::now_us() - start) / 1e6, ru.ru_maxrss, status};
}

void varnexctl_benchmarks(Sandbox &s, const std::string &varnexctl, const std::string &sqlite3_cli,
                          int64_t rows) {
  // rows tokens and rows locked accounts, all live.
  grow(s, rows);
  std::printf(
      "\n== varnexctl at %lld rows against the sqlite3 program on the same query\n"
      "%-18s %10s %10s %8s %12s %12s\n",
      static_cast<long long>(rows), "listing", "call s", "floor s", "ratio", "call MiB",
      "floor MiB");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *sql;
    const char *before;  // run on the database first, when set
  };
  const Case cases[] = {
      {"tokens",
       {"tokens", "--json"},
       "SELECT nonce, ctime, atime, ip, agent, uid FROM token ORDER BY atime, rowid",
       nullptr},
      {"tokens --numeric",
       {"tokens", "--json", "--numeric"},
       "SELECT nonce, ctime, atime, ip, agent, uid FROM token ORDER BY atime, rowid",
       nullptr},
      {"locked accounts",
       {"locked", "accounts", "--json"},
       "SELECT uid, time, ip, agent FROM ujail ORDER BY time",
       nullptr},
      // Both parts: every token locked too, each with its owner.
      {"locked",
       {"locked", "--json"},
       "SELECT uid, time, ip, agent FROM ujail ORDER BY time; SELECT j.nonce, j.time, j.ip, "
       "j.agent, (SELECT uid FROM token k WHERE k.nonce = j.nonce) FROM tjail j ORDER BY time",
       nullptr},
      {"locked --numeric",
       {"locked", "--json", "--numeric"},
       "SELECT uid, time, ip, agent FROM ujail ORDER BY time; SELECT j.nonce, j.time, j.ip, "
       "j.agent, (SELECT uid FROM token k WHERE k.nonce = j.nonce) FROM tjail j ORDER BY time",
       nullptr},
      // Every row above has an owner of its own whose name the host is asked
      // for; here the tokens belong to 1000 accounts, as on a real host.
      {"tokens, 1000 owners",
       {"tokens", "--json"},
       "SELECT nonce, ctime, atime, ip, agent, uid FROM token ORDER BY atime, rowid",
       "UPDATE token SET uid = 1000000 + rowid % 1000"},
  };
  for (const auto &c : cases) {
    if (c.before != nullptr) exec(s.admin, c.before);
    std::vector<std::string> call = {varnexctl};
    call.insert(call.end(), c.args.begin(), c.args.end());
    std::vector<std::string> floor = {sqlite3_cli, "-json", s.db_path, c.sql};
    std::vector<double> ratios;
    Run cr{}, fr{};
    // Three rounds, or one when a listing takes long.
    for (int r = 0; r < 3 && (r == 0 || cr.seconds < 5); ++r) {
      cr = run_program(call);
      fr = run_program(floor);
      check(cr.status == 0 && fr.status == 0, std::string("listing ") + c.name);
      ratios.push_back(cr.seconds / fr.seconds);
    }
    std::printf("%-18s %10.2f %10.2f %7.2fx %12.1f %12.1f\n", c.name, cr.seconds, fr.seconds,
                bench::median(ratios), static_cast<double>(cr.max_rss_kib) / 1024,
                static_cast<double>(fr.max_rss_kib) / 1024);
  }
}

// ---- the sweep of vanished accounts against two set-based DELETEs ----

// What a sign-in service beside the sweep saw: its longest call and how
// many calls failed.
struct Beside {
  std::atomic<int> stop;
  double longest_ms;
  long calls, failures;
};

// A sign-in service in a process of its own: each round a failure recorded
// and the account's failures reset, both writers, until told to stop.
pid_t start_signins(Beside *b) {
  b->stop = 0;
  b->longest_ms = 0;
  b->calls = b->failures = 0;
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid != 0) return pid;
  VarnexContext *c = nullptr;
  if (VarnexInitialize(&c) != 0) _exit(1);
  while (b->stop.load() == 0) {
    for (int k = 0; k < 2; ++k) {
      double t = bench::now_us();
      int rc = k == 0 ? VarnexUntrustedFailed(c, kSubject, kIp, -1, kAgent, -1)
                      : VarnexResetAccountFailures(c, kSubject);
      b->longest_ms = std::max(b->longest_ms, (bench::now_us() - t) / 1000);
      ++b->calls;
      if (rc < 0) ++b->failures;
    }
  }
  VarnexFinalize(c);
  _exit(0);
}

void copy_file(const std::string &from, const std::string &to) {
  for (const char *ext : {"-wal", "-shm"}) std::filesystem::remove(to + ext);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// One set-based deletion of the vanished accounts' rows on a copy of the
// file, with the library's connection settings and the sweep's page cache
// (cache_kib; 0: SQLite's default); its seconds.
double sweep_floor(const std::string &path, int64_t gone_uid, int cache_kib) {
  sqlite3 *f = open_db(path);
  // The library's connection settings: deleted rows are overwritten.
  exec(f,
       "PRAGMA secure_delete = true; PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; "
       "PRAGMA journal_mode = WAL");
  if (cache_kib > 0) exec(f, "PRAGMA cache_size = -" + std::to_string(cache_kib));
  const double t = bench::now_us();
  exec(f, "BEGIN IMMEDIATE; DELETE FROM ujail WHERE uid >= " + std::to_string(gone_uid) +
              "; DELETE FROM token WHERE uid >= " + std::to_string(gone_uid) + "; COMMIT");
  const double seconds = (bench::now_us() - t) / 1e6;
  sqlite3_close(f);
  return seconds;
}

// The host's answers for the vanished uids, asked one after another, as the
// sweep must before it may delete: its seconds, and how many said "no such
// user" (all of them must).
double lookups_floor(int64_t first_uid, int64_t uids, int64_t *missing) {
  std::vector<char> buf(16384);
  *missing = 0;
  const double t = bench::now_us();
  for (int64_t i = 0; i < uids; ++i) {
    passwd pw{};
    passwd *found = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(first_uid + i), &pw, buf.data(), buf.size(), &found);
    if (found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH)) ++*missing;
  }
  return (bench::now_us() - t) / 1e6;
}

// tokens rows of tokens/2 vanished accounts (two each, each trusted by its
// owner, with a failure and a lock), beside the sandbox's own; the sweep on
// the library's file against the floor's DELETEs on a copy, round by round,
// with a sign-in service writing beside the sweep. The floor's cache is the
// sweep's (32 MiB); the same DELETEs with SQLite's default cache, and the
// look-ups the sweep makes, asked one after another, are shown beside.
void sweep_benchmarks(Sandbox &s, const std::vector<int64_t> &counts, int rounds) {
  constexpr int64_t kGoneUid = 3000000;
  constexpr int kSweepCacheKib = 32768;
  std::printf(
      "\n== the sweep against two set-based DELETEs of the same rows (median of %d rounds)\n"
      "floor: the DELETEs with the sweep's 32 MiB cache; default cache: with SQLite's own; "
      "look-ups: the sweep's NSS look-ups one after another\n"
      "%10s %9s %9s %7s %15s %7s %11s %8s %14s %9s\n",
      rounds, "tokens", "sweep s", "floor s", "ratio", "default cache s", "ratio", "look-ups s",
      "ratio*", "signin max ms", "failures");
  auto *b = static_cast<Beside *>(
      mmap(nullptr, sizeof(Beside), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  check(b != MAP_FAILED, "mmap");
  const std::string tmpl = s.root + "/sweep-template.sqlite";
  for (int64_t n : counts) {
    exec(s.admin, "DELETE FROM token WHERE uid >= " + std::to_string(kGoneUid) +
                      "; DELETE FROM ujail WHERE uid >= " + std::to_string(kGoneUid));
    exec(s.admin, "BEGIN");
    {
      Stmt token(s.admin, "INSERT INTO token VALUES (?1, ?2, ?3, ?2, ?4, ?5)");
      Stmt trust(s.admin, "INSERT INTO trust VALUES (?3, ?1, ?2, ?4, ?5)");
      Stmt tfail(s.admin, "INSERT INTO tfail VALUES (?1, ?2)");
      Stmt ujail(s.admin, "INSERT OR REPLACE INTO ujail VALUES (?3, ?2, ?4, ?5)");
      const int64_t now = time(nullptr);
      for (int64_t i = 0; i < n; ++i) {
        unsigned char nonce[32];
        randombytes_buf(nonce, sizeof nonce);
        for (Stmt *st : {&token, &trust, &tfail, &ujail}) {
          sqlite3_bind_blob(st->st, 1, nonce, 32, SQLITE_TRANSIENT);
          sqlite3_bind_int64(st->st, 2, now);
          sqlite3_bind_int64(st->st, 3, kGoneUid + i / 2);
          sqlite3_bind_text(st->st, 4, kIp, -1, SQLITE_STATIC);
          sqlite3_bind_text(st->st, 5, kAgent, -1, SQLITE_STATIC);
          st->run();
        }
      }
    }
    exec(s.admin, "COMMIT");
    exec(s.admin, "PRAGMA wal_checkpoint(TRUNCATE)");
    copy_file(s.db_path, tmpl);
    // The library's file is replaced under no open connection.
    sqlite3_close(s.admin);
    VarnexFinalize(s.ctx);
    std::vector<double> ratios, calls, floors, plain_floors, plain_ratios, waits;
    long failures = 0;
    for (int r = 0; r < rounds; ++r) {
      copy_file(tmpl, s.floor_path);
      plain_floors.push_back(sweep_floor(s.floor_path, kGoneUid, 0));
      copy_file(tmpl, s.db_path);
      copy_file(tmpl, s.floor_path);
      floors.push_back(sweep_floor(s.floor_path, kGoneUid, kSweepCacheKib));

      pid_t child = start_signins(b);
      usleep(100000);  // the service is running before the sweep begins
      VarnexContext *c = nullptr;
      check(VarnexInitialize(&c) == 0, "VarnexInitialize");
      const double t = bench::now_us();
      check(VarnexStripUsers(c) == 0, "VarnexStripUsers");
      calls.push_back((bench::now_us() - t) / 1e6);
      VarnexFinalize(c);
      b->stop = 1;
      int status = 0;
      waitpid(child, &status, 0);
      check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "sign-in service");
      waits.push_back(b->longest_ms);
      failures += b->failures;
      ratios.push_back(calls.back() / floors.back());
      plain_ratios.push_back(calls.back() / plain_floors.back());
    }
    int64_t missing = 0;
    const double lookups = lookups_floor(kGoneUid, (n + 1) / 2, &missing);
    check(missing == (n + 1) / 2, "the vanished uids are unknown to the host");
    // ratio*: against the floor's DELETEs and the look-ups one after another.
    std::printf("%10lld %9.3f %9.3f %6.2fx %15.3f %6.2fx %11.3f %7.2fx %14.1f %9ld\n",
                static_cast<long long>(n), bench::median(calls), bench::median(floors),
                bench::median(ratios), bench::median(plain_floors), bench::median(plain_ratios),
                lookups, bench::median(calls) / (bench::median(floors) + lookups),
                *std::max_element(waits.begin(), waits.end()), failures);
    std::fflush(stdout);
    copy_file(tmpl, s.db_path);
    check(VarnexInitialize(&s.ctx) == 0, "VarnexInitialize");
    s.admin = open_db(s.db_path);
    exec(s.admin, "PRAGMA foreign_keys = ON");
  }
  munmap(b, sizeof(Beside));
}

std::string machine() {
  std::string model = "?";
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);)
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  struct utsname u {};
  uname(&u);
  char out[512];
  std::snprintf(out, sizeof out, "%s, %ld CPUs, Linux %s; SQLite %s, libsodium %s", model.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), u.release, sqlite3_libversion(),
                sodium_version_string());
  return out;
}

std::vector<int64_t> parse_sizes(const char *arg) {
  std::vector<int64_t> sizes;
  std::stringstream ss(arg);
  for (std::string item; std::getline(ss, item, ',');) sizes.push_back(std::stoll(item));
  return sizes;
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options opt;
  std::vector<int64_t> sizes = {0, 1000, 10000, 100000};
  std::string dir = ".";
  std::string only;  // run only the pairs whose name starts with this
  LoadOptions lo;
  bool load = true;
  bool listings_only = false;  // only varnexctl against the sqlite3 program
  int64_t listing_rows = 1000000;
  // varnexctl beside this program's build directory, unless named.
  std::string varnexctl =
      std::filesystem::path(argv[0]).parent_path().string() + "/../tools/varnexctl/varnexctl";
  std::string sqlite3_cli = "/usr/bin/sqlite3";
  std::vector<int64_t> sweep_tokens = {20000, 300000};
  int sweep_rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--rounds" && next)
      opt.rounds = std::atoi(argv[++i]);
    else if (a == "--sizes" && next)
      sizes = parse_sizes(argv[++i]);
    else if (a == "--batch-ms" && next)
      opt.batch_ms = std::atof(argv[++i]);
    else if (a == "--dir" && next)
      dir = argv[++i];
    else if (a == "--only" && next)
      only = argv[++i];
    else if (a == "--no-load")
      load = false;
    else if (a == "--listings-only")
      listings_only = true;
    else if (a == "--procs" && next) {
      lo.procs.clear();
      for (int64_t p : parse_sizes(argv[++i])) lo.procs.push_back(static_cast<int>(p));
    } else if (a == "--phase-ms" && next)
      lo.phase_ms = std::atof(argv[++i]);
    else if (a == "--listing-rows" && next)
      listing_rows = std::atoll(argv[++i]);
    else if (a == "--varnexctl" && next)
      varnexctl = argv[++i];
    else if (a == "--sweep-tokens" && next)
      sweep_tokens = parse_sizes(argv[++i]);
    else if (a == "--sweep-rounds" && next)
      sweep_rounds = std::atoi(argv[++i]);
    else
      die("usage: varnex_bench [--rounds N] [--sizes 0,1000,...] [--batch-ms MS] [--dir DIR] "
          "[--only NAME] [--no-load] [--listings-only] [--procs 1,2,...] [--phase-ms MS] "
          "[--listing-rows N] [--varnexctl PATH] [--sweep-tokens 20000,...] [--sweep-rounds N]");
  }
  check(sodium_init() >= 0, "sodium_init");
  Sandbox s;
  make_sandbox(s, dir);
  std::printf("machine: %s\ndatabase directory: %s\n", machine().c_str(), s.root.c_str());
  std::printf(
      "ratio: median over %d rounds of the call's time / the floor's time, the two "
      "interleaved op by op; spread: smallest-largest round; batch: ops per side and "
      "round\n",
      opt.rounds);
  struct Walk {
    int64_t rows;
    double call_us, floor_us;
  };
  std::vector<Walk> walks;
  for (int64_t n : listings_only ? std::vector<int64_t>{} : sizes) {
    grow(s, n);
    auto floor = copy_floor(s);
    struct stat st {};
    stat(s.db_path.c_str(), &st);
    char title[128];
    std::snprintf(title, sizeof title, "== %lld rows of other subjects (database %.1f MB)",
                  static_cast<long long>(n), static_cast<double>(st.st_size) / 1e6);
    bench::print_header(title);
    for (const auto &pair : pairs(s, *floor)) {
      if (pair.name.rfind(only, 0) != 0) continue;
      auto r = bench::measure(pair, opt);
      bench::print_result(pair.name, r);
      if (pair.name.rfind("paged walk", 0) == 0) walks.push_back({n + 1, r.call_us, r.floor_us});
    }
  }
  std::printf("\npaged walk per token (flat when the walk is linear)\n%10s %14s %14s\n", "tokens",
              "call us/token", "floor us/token");
  for (const Walk &w : walks)
    std::printf("%10lld %14.2f %14.2f\n", static_cast<long long>(w.rows),
                w.call_us / static_cast<double>(w.rows), w.floor_us / static_cast<double>(w.rows));
  if (!listings_only && !sweep_tokens.empty() && sweep_tokens[0] > 0)
    sweep_benchmarks(s, sweep_tokens, sweep_rounds);
  if (load) {
    if (!listings_only) load_benchmarks(s, lo);
    if (listing_rows > 0 && access(varnexctl.c_str(), X_OK) == 0 &&
        access(sqlite3_cli.c_str(), X_OK) == 0)
      varnexctl_benchmarks(s, varnexctl, sqlite3_cli, listing_rows);
    else if (listing_rows > 0)
      std::printf("\nvarnexctl listings skipped: no %s or %s\n", varnexctl.c_str(),
                  sqlite3_cli.c_str());
  }
  sqlite3_close(s.admin);
  VarnexFinalize(s.ctx);
  sodium_free(s.wrap);
  std::filesystem::remove_all(s.root);
  return 0;
}
