// SPDX-License-Identifier: MIT
// The fleet store's cost: a failed attempt, a lock check and a token
// validation through the library on the SQLite file and on a local
// PostgreSQL server, each beside a bare libpq program that does the least
// the call must (one round trip: record and count; the lock read; the key
// read, unseal and tag); then failed attempts as the daemon records them
// (an account's and its source's, VarnexRecordAttempts) from 8 to 512
// processes on different accounts and sources, each call timed, against
// as many bare libpq processes doing the same essential writes in one
// round trip (both failures inserted and counted); and eight hosts against
// one SQLite file. The sides
// take turns call by call (or run by run); each figure is the median of the
// rounds.
//
//   fleet_bench [--rounds N] [--dir DIR]   (./scripts/bench.sh runs it too)
//
// It starts a PostgreSQL server of its own, as the tests do; the hosts'
// roots live in a temporary directory under DIR (default /tmp).
#include <libpq-fe.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "peltovarnex.h"
#include "setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 200;  // per measurement
constexpr int kHosts = 8;
constexpr int kHostFailures = 500;

// Microseconds per call of each of fns, over kCalls calls of each taken in
// turn, so that every side meets the same load of the machine.
std::vector<double> per_call(const std::vector<std::function<void()>> &fns) {
  std::vector<double> total(fns.size(), 0);
  for (int i = 0; i < kCalls; ++i)
    for (size_t f = 0; f < fns.size(); ++f) {
      auto start = Clock::now();
      fns[f]();
      total[f] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
  for (double &t : total) t /= kCalls;
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A host: its root with the switch on, the store it names and the wrap key.
std::string make_host(const std::string &dir, const std::string &conninfo) {
  put(dir + "/etc/peltoinfo.conf", "varnex=\"yes\"\n", 0644);
  if (!conninfo.empty())
    put(dir + "/etc/peltovarnex/store.conf",
        "backend=\"postgresql\"\nconninfo=\"" + conninfo + "\"\n", 0600);
  std::string key(32, '\x5a');
  put(dir + "/etc/peltovarnex/wrap.key", key, 0600);
  put(dir + "/var/log/.keep", "", 0644);
  return dir;
}

VarnexContext *open_host(const std::string &root) {
  setenv("VARNEX_ROOT", root.c_str(), 1);
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) die("cannot open the library in " + root);
  // No lock gets in the way of counting failures.
  if (VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, 999) != 0 ||
      VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_LONG_ATTEMPTS, 99999) != 0 ||
      VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_CONSECUTIVE, 0) != 0 ||
      VarnexConfigSet(ctx, VARNEX_CONFIG_SOURCE_ATTEMPTS, 999) != 0)
    die("config");
  return ctx;
}

std::string issue(VarnexContext *ctx) {
  std::string token(VarnexTokenSize(), '\0');
  if (VarnexCreateToken(ctx, 1000, "192.0.2.1", -1, "bench", -1, token.data(), token.size()) != 0)
    die("cannot issue a token");
  return token;
}

// The bare program: one connection, the library's statements prepared once.
class Bare {
 public:
  explicit Bare(const std::string &conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) die(PQerrorMessage(conn_));
    exec("SET search_path = peltovarnex");
    const char *now = "floor(extract(epoch FROM now()))::bigint";
    prepare("cfg",
            "SELECT COALESCE(MAX(value), $2::bigint) FROM config WHERE key = $1::bigint LIMIT 1");
    prepare("shrink", std::string("DELETE FROM ufail WHERE time < ") + now + " - $1::bigint");
    prepare("add", std::string("INSERT INTO ufail VALUES ($1::bigint, ") + now + ")");
    prepare("ban", std::string("SELECT count(1) >= $2::bigint FROM ufail WHERE uid = $1::bigint "
                               "AND time >= ") +
                       now + " - $3::bigint LIMIT 1");
    prepare("sig", "SELECT key, nonce FROM sig LIMIT 2");
    prepare("record", std::string("WITH i AS (INSERT INTO ufail VALUES ($1::bigint, ") + now +
                          ")) SELECT count(1) + 1 FROM ufail WHERE uid = $1::bigint AND time >= " +
                          now + " - 60");
    prepare("locked",
            std::string("SELECT count(1) FROM ujail WHERE uid = $1::bigint AND time >= ") + now +
                " - 1800");
    prepare("insert", std::string("INSERT INTO ufail VALUES ($1::bigint, ") + now + ")");
    prepare("attempt", std::string("WITH a AS (INSERT INTO ufail VALUES ($1::bigint, ") + now +
                           ")), s AS (INSERT INTO sfail VALUES ($2::bytea, " + now +
                           ")) SELECT (SELECT count(1) FROM ufail WHERE uid = $1::bigint AND "
                           "time >= " +
                           now +
                           " - 60) + 1, (SELECT count(1) FROM sfail WHERE prefix = "
                           "$2::bytea AND time >= " +
                           now + " - 600) + 1");
  }
  ~Bare() { PQfinish(conn_); }

  // The least a failed attempt must do: record and count, one round trip.
  void fail(long long uid) { run("record", {std::to_string(uid)}); }
  void locked(long long uid) { run("locked", {std::to_string(uid)}); }
  void insert(long long uid) { run("insert", {std::to_string(uid)}); }
  // The essential writes of an attempt the daemon records: the account's
  // failure and its source's, both counted, one round trip.
  void attempt(long long uid, const std::string &prefix) {
    run("attempt", {std::to_string(uid), prefix});
  }
  // What a validation runs: the sealed key (the only row), the unseal into
  // guarded memory and the tag.
  bool validate(const unsigned char *wrap, const unsigned char *token) {
    PGresult *r = PQexecPrepared(conn_, "sig", 0, nullptr, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) die("sig");
    auto *key = static_cast<unsigned char *>(sodium_malloc(64));
    bool ok = crypto_secretbox_open_easy(
                  key, reinterpret_cast<const unsigned char *>(PQgetvalue(r, 0, 0)),
                  static_cast<unsigned long long>(PQgetlength(r, 0, 0)),
                  reinterpret_cast<const unsigned char *>(PQgetvalue(r, 0, 1)), wrap) == 0;
    PQclear(r);
    unsigned char tag[32];
    ok = ok && crypto_generichash(tag, sizeof tag, key, 64, token, 32) == 0 &&
         sodium_memcmp(tag, token + 32, 32) == 0;
    sodium_free(key);
    return ok;
  }

 private:
  void exec(const char *sql) { PQclear(PQexec(conn_, sql)); }
  void prepare(const char *name, const std::string &sql) {
    PGresult *r = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQresultErrorMessage(r));
    PQclear(r);
  }
  void run(const char *name, const std::vector<std::string> &args) {
    std::vector<const char *> values;
    values.reserve(args.size());
    for (const auto &a : args) values.push_back(a.c_str());
    PGresult *r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(),
                                 nullptr, nullptr, 0);
    auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) die(PQresultErrorMessage(r));
    PQclear(r);
  }
  PGconn *conn_;
};

// Per-call microseconds of n processes that start together: each makes
// its call with setup(i) before the gate (its connection or context made),
// then calls of it, each timed. All of them, and the wall seconds.
struct Timed {
  std::vector<double> us;
  double seconds;
};
Timed timed_together(int n, int calls, const std::function<std::function<bool(int)>(int)> &setup) {
  const size_t total = static_cast<size_t>(n) * static_cast<size_t>(calls);
  void *shared = mmap(nullptr, total * sizeof(double), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) die("mmap");
  auto *lat = static_cast<double *>(shared);
  int gate[2], ready[2];
  if (pipe(gate) != 0 || pipe(ready) != 0) die("pipe");
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      close(ready[0]);
      std::function<bool(int)> call = setup(i);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(gate[0], &c, 1);
      for (int k = 0; k < calls; ++k) {
        auto start = Clock::now();
        if (!call(k)) _exit(2);
        lat[static_cast<size_t>(i) * calls + k] =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(ready[1]);
  for (int i = 0; i < n; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) die("a process did not get ready");
  }
  close(ready[0]);
  auto start = Clock::now();
  close(gate[1]);
  for (pid_t pid : pids) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
      die("a process of " + std::to_string(n) + " failed: " + std::to_string(WEXITSTATUS(ws)));
  }
  Timed t{std::vector<double>(lat, lat + total),
          std::chrono::duration<double>(Clock::now() - start).count()};
  munmap(shared, total * sizeof(double));
  return t;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Seconds for kHosts processes, each a host of its own, to fail
// kHostFailures times.
double fleet_seconds(const std::vector<std::string> &roots) {
  auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int h = 0; h < kHosts; ++h) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VARNEX_ROOT", roots[h].c_str(), 1);
      VarnexContext *ctx = nullptr;
      if (VarnexInitialize(&ctx) != 0) _exit(1);
      for (int i = 0; i < kHostFailures; ++i)
        if (VarnexUntrustedFailed(ctx, 5000 + h, "192.0.2.1", -1, "bench", -1) != 0) _exit(2);
      VarnexFinalize(ctx);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) die("a host failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7;
  std::string base = "/tmp";
  // The options the other benchmarks take pass by: each has one value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (option == "--dir") base = argv[i + 1];
  }
  if (rounds < 1 || sodium_init() < 0) die("usage: fleet_bench [--rounds N] [--dir DIR]");
  std::string tmpl = base + "/varnex-fleet-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + base);
  const std::string dir = tmpl;
  const std::string state = dir + "/pg.state";
  // 512 processes and their floor's, each a server connection.
  sh("VARNEX_PG_MAX_CONNECTIONS=1100 " + std::string(VARNEX_PG_SCRIPT) + " start '" + state + "'");
  std::string host;
  std::getline(std::ifstream(state), host);
  const std::string conninfo = "host=" + host + " dbname=postgres user=postgres";

  VarnexContext *lite = open_host(make_host(dir + "/sqlite", ""));
  VarnexContext *pg = open_host(make_host(dir + "/pg", conninfo));
  std::string lite_token = issue(lite), pg_token = issue(pg);
  Bare bare(conninfo);
  unsigned char wrap[32], raw[64];
  std::fill(std::begin(wrap), std::end(wrap), 0x5a);
  size_t raw_len = 0;
  if (sodium_base642bin(raw, sizeof raw, pg_token.data(), pg_token.size(), nullptr, &raw_len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      !bare.validate(wrap, raw))
    die("the bare validation does not match the library's token");

  std::vector<double> fail_lite, fail_pg, fail_bare, valid_lite, valid_pg, valid_bare;
  std::vector<double> check_lite, check_pg, check_bare;
  for (int r = 0; r < rounds; ++r) {
    auto fail = per_call({
        [&] { VarnexUntrustedFailed(lite, 1000, "192.0.2.1", -1, "b", -1); },
        [&] { VarnexUntrustedFailed(pg, 1000, "192.0.2.1", -1, "b", -1); },
        [&] { bare.fail(1001); },
    });
    auto valid = per_call({
        [&] { VarnexIsValidToken(lite, lite_token.data(), lite_token.size()); },
        [&] { VarnexIsValidToken(pg, pg_token.data(), pg_token.size()); },
        [&] { bare.validate(wrap, raw); },
    });
    fail_lite.push_back(fail[0]);
    fail_pg.push_back(fail[1]);
    fail_bare.push_back(fail[2]);
    valid_lite.push_back(valid[0]);
    valid_pg.push_back(valid[1]);
    valid_bare.push_back(valid[2]);
    auto check = per_call({
        [&] { VarnexIsUntrustedLocked(lite, 1000); },
        [&] { VarnexIsUntrustedLocked(pg, 1000); },
        [&] { bare.locked(1000); },
    });
    check_lite.push_back(check[0]);
    check_pg.push_back(check[1]);
    check_bare.push_back(check[2]);
  }
  VarnexFinalize(lite);
  VarnexFinalize(pg);

  std::vector<std::string> pg_roots, lite_roots;
  for (int h = 0; h < kHosts; ++h) {
    pg_roots.push_back(make_host(dir + "/fleet" + std::to_string(h), conninfo));
    lite_roots.push_back(dir + "/sqlite");  // one file, eight processes
  }
  double fleet_pg = fleet_seconds(pg_roots);
  double fleet_lite = fleet_seconds(lite_roots);

  // Failed attempts as the daemon records them, from n processes on
  // different accounts and sources, each call timed: the library's against
  // the floor's, run by run in turn.
  struct Scale {
    int processes;
    std::vector<double> lib_rate, bare_rate, lib_p50, bare_p50, lib_p99, bare_p99;
  };
  std::vector<Scale> scales = {{8, {}, {}, {}, {}, {}, {}},
                               {32, {}, {}, {}, {}, {}, {}},
                               {128, {}, {}, {}, {}, {}, {}},
                               {512, {}, {}, {}, {}, {}, {}}};
  const std::string root = dir + "/pg";
  auto address = [](int i, int k) {
    return std::to_string(i >> 8) + "." + std::to_string(i & 255) + "." + std::to_string(k % 100);
  };
  for (int r = 0; r < std::max(1, rounds / 2); ++r)
    for (Scale &sc : scales) {
      const int calls = std::max(40, 8000 / sc.processes);
      Timed lib = timed_together(sc.processes, calls, [&](int i) -> std::function<bool(int)> {
        setenv("VARNEX_ROOT", root.c_str(), 1);
        VarnexContext *ctx = nullptr;
        if (VarnexInitialize(&ctx) != 0) _exit(1);
        return [ctx, i, &address](int k) {
          const std::string ip = "10." + address(i, k);
          VarnexAttempt a{
              static_cast<uid_t>(100000 + i * 100 + k % 100), nullptr, 0, ip.c_str(), -1, "b", -1};
          VarnexFailure out{};
          return VarnexRecordAttempts(ctx, &a, 1, &out) == 0 && out.result == 0;
        };
      });
      Timed floor = timed_together(sc.processes, calls, [&](int i) -> std::function<bool(int)> {
        auto *b = new Bare(conninfo);
        return [b, i, &address](int k) {
          b->attempt(900000 + i * 100 + k % 100, "172." + address(i, k) + "/32");
          return true;
        };
      });
      const double done = static_cast<double>(sc.processes) * calls;
      sc.lib_rate.push_back(done / lib.seconds);
      sc.bare_rate.push_back(done / floor.seconds);
      sc.lib_p50.push_back(percentile(lib.us, 0.5));
      sc.bare_p50.push_back(percentile(floor.us, 0.5));
      sc.lib_p99.push_back(percentile(lib.us, 0.99));
      sc.bare_p99.push_back(percentile(floor.us, 0.99));
    }

  auto row = [](const char *what, double lib, double server, double floor) {
    std::printf("%-22s %10.1f %12.1f %12.1f %8.2fx\n", what, lib, server, floor, server / floor);
  };
  std::printf("%d rounds of %d calls, medians in microseconds per call\n", rounds, kCalls);
  std::printf("%-22s %10s %12s %12s %9s\n", "call", "sqlite", "postgresql", "bare libpq",
              "pg/bare");
  row("failed attempt", median(fail_lite), median(fail_pg), median(fail_bare));
  row("token validation", median(valid_lite), median(valid_pg), median(valid_bare));
  row("lock check", median(check_lite), median(check_pg), median(check_bare));
  std::printf(
      "attempts with their sources, different accounts: processes; attempts/s library, floor, "
      "floor/library; p50 and p99 us library, floor, library/floor\n");
  for (const Scale &sc : scales)
    std::printf("%5d %9.0f %9.0f %6.2fx   p50 %7.0f %7.0f %5.2fx   p99 %7.0f %7.0f %5.2fx\n",
                sc.processes, median(sc.lib_rate), median(sc.bare_rate),
                median(sc.bare_rate) / median(sc.lib_rate), median(sc.lib_p50), median(sc.bare_p50),
                median(sc.lib_p50) / median(sc.bare_p50), median(sc.lib_p99), median(sc.bare_p99),
                median(sc.lib_p99) / median(sc.bare_p99));
  const double failures = kHosts * kHostFailures;
  std::printf(
      "%d hosts x %d failures: postgresql %.0f/s (%.2f s), one sqlite file %.0f/s (%.2f s)\n",
      kHosts, kHostFailures, failures / fleet_pg, fleet_pg, failures / fleet_lite, fleet_lite);

  sh(std::string(VARNEX_PG_SCRIPT) + " stop '" + state + "'");
  sh("rm -rf '" + dir + "'");
  return 0;
}
