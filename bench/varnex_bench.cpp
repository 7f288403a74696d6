// The library's hot calls, each against its floor: a bare SQLite and
// libsodium program doing the same essential work on a copy of the same
// database on the same disk, with an index on every column a statement
// ranges over. Run at several sizes of rows of other subjects.
//
//   varnex_bench [--rounds N] [--sizes 0,1000,...] [--batch-ms MS] [--dir DIR]
#include <sodium.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "peltovarnex.h"

namespace {

constexpr uid_t kSubject = 500;     // the account whose calls are timed
constexpr uid_t kIssuer = 501;      // the account the issued tokens go to
constexpr int64_t kOtherUid = 1000000;   // first uid of the other subjects
constexpr int64_t kSprayUid = 2000000;   // first uid of the failing accounts
constexpr int kPage = 100;
constexpr char kIp[] = "192.0.2.1";
constexpr char kAgent[] = "bench-agent/1.0 (X11; Linux x86_64)";
// Settings that keep every timed row alive and no threshold reached; the
// floors bind the same values.
constexpr uint32_t kAttempts = 999;
constexpr uint32_t kWindowMin = 999;
constexpr uint32_t kLockMin = 999999;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "varnex_bench: %s\n", what.c_str());
  std::exit(1);
}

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
    token_add_ = Stmt(db_, "INSERT INTO token VALUES (?1, strftime('%s','now'), ?2, "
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
      l.ban = prep("SELECT count(1) >= ?2 FROM " + fail + " WHERE " + who + " = ?1 AND time >= " +
                   now + " - ?3");
      l.clean = prep("DELETE FROM " + jail + " WHERE time < " + now + " - ?1");
      l.in = prep("SELECT count(1) FROM " + jail + " WHERE " + who + " = ?1");
    }
    count_ = Stmt(db_, "SELECT count(1) FROM token");
    all_ = Stmt(db_, "SELECT nonce, ctime, atime, ip, agent FROM token ORDER BY atime");
    page_ = Stmt(db_, "SELECT nonce, ctime, atime, ip, agent FROM token ORDER BY atime "
                      "LIMIT ?1 OFFSET ?2");
  }
  ~Floor() {
    sig_ = {}, begin_ = {}, commit_ = {}, token_add_ = {}, trust_add_ = {};
    for (Lock &l : lock_) l = {};
    count_ = {}, all_ = {}, page_ = {};
    sqlite3_close(db_);
  }
  Floor(const Floor &) = delete;
  Floor &operator=(const Floor &) = delete;

  sqlite3 *db() const { return db_; }

  // Decode, read the sealed key, unseal it into one guarded allocation,
  // tag, compare, wipe.
  int validate(const char *text) {
    unsigned char bytes[64];
    size_t n = 0;
    sodium_base642bin(bytes, sizeof bytes, text, 86, nullptr, &n, nullptr,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    unsigned char tag[32];
    if (!tag_of(bytes, tag)) return 0;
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

  Stmt prep(const std::string &sql) { return Stmt(db_, sql.c_str()); }

  static void bind_who(sqlite3_stmt *st, int64_t uid, const unsigned char *nonce) {
    if (nonce != nullptr)
      sqlite3_bind_blob(st, 1, nonce, 32, SQLITE_STATIC);
    else
      sqlite3_bind_int64(st, 1, uid);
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
  for (const char *d : {"/etc", "/var", "/var/lib", "/var/log"})
    mkdir((s.root + d).c_str(), 0755);
  std::ofstream(s.root + "/etc/peltoinfo.conf") << "varnex=\"yes\"\n";
  s.db_path = s.root + "/var/lib/peltovarnex/db.sqlite";
  s.floor_path = s.root + "/floor.sqlite";
  check(VarnexInitialize(&s.ctx) == 0, "VarnexInitialize");
  const uint32_t settings[VARNEX_CONFIG_COUNT] = {1,         kAttempts, kWindowMin, kLockMin,
                                                  kAttempts, kWindowMin, kLockMin};
  check(VarnexConfigSetAll(s.ctx, settings) == 0, "VarnexConfigSetAll");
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
// lock of its account and of its token, all live for the whole run.
void grow(Sandbox &s, int64_t n) {
  exec(s.admin, "BEGIN");
  Stmt token(s.admin, "INSERT INTO token VALUES (?1, ?2, ?3, ?2, ?4, ?5)");
  Stmt trust(s.admin, "INSERT INTO trust VALUES (?3, ?1, ?2, ?4, ?5)");
  Stmt ufail(s.admin, "INSERT INTO ufail VALUES (?3, ?2)");
  Stmt ujail(s.admin, "INSERT INTO ujail VALUES (?3, ?2, ?4, ?5)");
  Stmt tfail(s.admin, "INSERT INTO tfail VALUES (?1, ?2)");
  Stmt tjail(s.admin, "INSERT INTO tjail VALUES (?1, ?2, ?4, ?5)");
  int64_t now = time(nullptr);
  for (int64_t i = s.others; i < n; ++i) {
    unsigned char nonce[32];
    randombytes_buf(nonce, sizeof nonce);
    for (Stmt *st : {&token, &trust, &ufail, &ujail, &tfail, &tjail}) {
      sqlite3_bind_blob(st->st, 1, nonce, 32, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st->st, 2, now - i % 600);
      sqlite3_bind_int64(st->st, 3, kOtherUid + i);
      sqlite3_bind_text(st->st, 4, "198.51.100.7", -1, SQLITE_STATIC);
      sqlite3_bind_text(st->st, 5, kAgent, -1, SQLITE_STATIC);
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
  auto both = [&s, &f](std::string sql) {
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
                    need(VarnexUntrustedFailed(s.ctx, static_cast<uid_t>(spray++), kIp, -1,
                                               kAgent, -1) == 0,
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
                    need(VarnexEnumTokensLimited(
                             s.ctx, offset, kPage, &total, &counted,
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--rounds" && next) opt.rounds = std::atoi(argv[++i]);
    else if (a == "--sizes" && next) sizes = parse_sizes(argv[++i]);
    else if (a == "--batch-ms" && next) opt.batch_ms = std::atof(argv[++i]);
    else if (a == "--dir" && next) dir = argv[++i];
    else die("usage: varnex_bench [--rounds N] [--sizes 0,1000,...] [--batch-ms MS] [--dir DIR]");
  }
  check(sodium_init() >= 0, "sodium_init");
  Sandbox s;
  make_sandbox(s, dir);
  std::printf("machine: %s\ndatabase directory: %s\n", machine().c_str(), s.root.c_str());
  std::printf("ratio: median over %d rounds of the call's time / the floor's time, the two "
              "interleaved op by op; spread: smallest-largest round; batch: ops per side and "
              "round\n", opt.rounds);
  struct Walk {
    int64_t rows;
    double call_us, floor_us;
  };
  std::vector<Walk> walks;
  for (int64_t n : sizes) {
    grow(s, n);
    auto floor = copy_floor(s);
    struct stat st {};
    stat(s.db_path.c_str(), &st);
    char title[128];
    std::snprintf(title, sizeof title, "== %lld rows of other subjects (database %.1f MB)",
                  static_cast<long long>(n), static_cast<double>(st.st_size) / 1e6);
    bench::print_header(title);
    for (const auto &pair : pairs(s, *floor)) {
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
  sqlite3_close(s.admin);
  VarnexFinalize(s.ctx);
  sodium_free(s.wrap);
  std::filesystem::remove_all(s.root);
  return 0;
}
