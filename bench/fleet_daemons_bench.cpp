// SPDX-License-Identifier: MIT
// A fleet of hosts' daemons against one PostgreSQL server, all processes on
// this machine: each host has its own root (its store.conf names the server
// through a login of the sign-in role) and its own peltovarnexd. A fifth of
// the hosts get a steady stream of failed attempts (several client threads
// each, a new account per failure, so that nothing locks and no owner is
// told); the other hosts' honest sign-ins (account-state, then success, on
// one connection as a PAM handle makes them) are timed. Beside it, the same
// sign-ins with no attack: the floor. Quiet and attacked phases alternate,
// round after round, so the machine's load falls on both; then all of it
// again with every host's store.conf naming a pgbouncer in transaction mode
// in front of the same server (the daemons restarted on it).
//
//   fleet_daemons_bench [--hosts N] [--threads T] [--seconds S] [--rounds R] [--dir DIR]
//
// The server and pgbouncer are the bench's own (as user postgres, in a
// directory that user owns, Unix sockets only); everything it started is
// stopped at exit, also when it fails.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kRole[] = "fleet_host";
// Each daemon's workers each hold a context, and so a server connection;
// its metrics writer one more.
constexpr int kWorkersPerDaemon = 8;
constexpr int kConnectionsPerDaemon = kWorkersPerDaemon + 1;
// The attackers' accounts: a range of kPerThread for each thread and phase
// (of at most kPhases), far below the honest hosts' accounts.
constexpr uint64_t kFirstAttacked = 1000000, kPerThread = 100000, kPhases = 64;
constexpr uid_t kFirstHonest = 4000000000u;

std::string g_dir, g_state, g_bouncer_dir;
std::vector<pid_t> g_daemons;

void stop_daemons() {
  for (pid_t pid : g_daemons) kill(pid, SIGTERM);
  for (pid_t pid : g_daemons) waitpid(pid, nullptr, 0);
  g_daemons.clear();
}

void stop_bouncer() {
  if (g_bouncer_dir.empty()) return;
  std::ifstream pidfile(g_bouncer_dir + "/pgbouncer.pid");
  long pid = 0;
  if (pidfile >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
  g_bouncer_dir.clear();
}

void cleanup() {
  stop_daemons();
  stop_bouncer();
  if (!g_state.empty())
    (void)std::system((std::string(VARNEX_PG_SCRIPT) + " stop '" + g_state + "'").c_str());
  if (!g_dir.empty()) (void)std::system(("rm -rf '" + g_dir + "'").c_str());
}

std::string root(int h) { return g_dir + "/h" + std::to_string(h); }
std::string socket_of(int h) { return root(h) + "/run/peltovarnex/socket"; }

void make_host(int h, const std::string &conninfo) {
  put(root(h) + "/etc/peltoinfo.conf", "varnex=\"yes\"\n", 0644);
  put(root(h) + "/etc/peltovarnex/store.conf",
      "backend=\"postgresql\"\nconninfo=\"" + conninfo + "\"\n", 0600);
  put(root(h) + "/etc/peltovarnex/daemon.conf", "group=\"nogroup\"\n", 0644);
  sh("mkdir -p '" + root(h) + "/var/lib' '" + root(h) + "/var/log'");
}

// Every host's daemon, each answering its status before this returns.
void start_daemons(int hosts) {
  for (int h = 0; h < hosts; ++h) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      setenv("VARNEX_ROOT", root(h).c_str(), 1);
      execl(PELTOVARNEXD_PATH, PELTOVARNEXD_PATH, static_cast<char *>(nullptr));
      _exit(127);
    }
    g_daemons.push_back(pid);
  }
  for (int h = 0; h < hosts; ++h) {
    const varnexd::Client probe(socket_of(h), 2000);
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      up = probe.status(nullptr) == varnexd::Status::ok;
      if (!up) usleep(10000);
    }
    if (!up) die("host " + std::to_string(h) + "'s daemon did not start");
  }
}

// pgbouncer in transaction mode before the server, passing each client's
// user on (so the hosts stay in the sign-in role); its directory.
std::string start_bouncer(const std::string &server, int clients, int pool) {
  std::string dir = g_dir + "/bouncer";
  sh("mkdir -p '" + dir + "' && chown postgres: '" + dir + "'");
  put(dir + "/users", std::string("\"") + kRole + "\" \"\"\n\"postgres\" \"\"\n", 0644);
  put(dir + "/pgbouncer.ini",
      "[databases]\n* = host=" + server +
          "\n[pgbouncer]\nlisten_addr =\nlisten_port = 5432\nunix_socket_dir = " + dir +
          "\nauth_type = trust\nauth_file = " + dir +
          "/users\npool_mode = transaction\ndefault_pool_size = " + std::to_string(pool) +
          "\nmax_client_conn = " + std::to_string(clients) + "\npidfile = " + dir +
          "/pgbouncer.pid\nlogfile = " + dir + "/pgbouncer.log\n",
      0644);
  g_bouncer_dir = dir;
  sh("runuser -u postgres -- pgbouncer -d -q '" + dir + "/pgbouncer.ini'");
  for (int i = 0; i < 200 && access((dir + "/.s.PGSQL.5432").c_str(), F_OK) != 0; ++i)
    usleep(50000);
  if (access((dir + "/.s.PGSQL.5432").c_str(), F_OK) != 0) die("pgbouncer did not start");
  return dir;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  std::vector<double> quiet, attacked;  // ms per honest sign-in
  double attack_s = 0;                  // seconds the attacks ran
  long long attacks = 0, attack_failed = 0, not_ok = 0;
};

// One honest sign-in of uid on a host: the preauth's account state, then
// the success, on one connection; ms, or -1 when either was not answered.
double sign_in(const std::string &socket, uid_t uid) {
  const auto t0 = Clock::now();
  varnexd::Client c(socket);
  c.keep_connection();
  varnexd::LockState state;
  if (c.account_state(uid, &state, "192.0.2.10") != varnexd::Status::ok || state.locked) return -1;
  if (c.succeeded(uid, "", "192.0.2.10", "bench") != varnexd::Status::ok) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One phase: the honest hosts sign in back to back for seconds, while the
// attacked hosts' threads fail (when attack).
void phase(int hosts, int attacked, int threads, double seconds, bool attack, int round,
           Figures *f) {
  std::atomic<bool> stop{false};
  std::atomic<long long> attacks{0}, attack_failed{0};
  std::vector<std::thread> attackers;
  if (attack) {
    for (int h = 0; h < attacked; ++h)
      for (int t = 0; t < threads; ++t)
        attackers.emplace_back([&, h, t] {
          const varnexd::Client c(socket_of(h));
          // A new account for every failure, none another thread's or an
          // honest host's: none locks.
          const uint64_t slot = (static_cast<uint64_t>(h) * static_cast<uint64_t>(threads) +
                                 static_cast<uint64_t>(t)) *
                                    kPhases +
                                static_cast<uint64_t>(round);
          auto uid = static_cast<uid_t>(kFirstAttacked + slot * kPerThread);
          while (!stop.load(std::memory_order_relaxed)) {
            if (c.account_failed(uid++, "203.0.113.66", "attack") == varnexd::Status::ok)
              attacks.fetch_add(1, std::memory_order_relaxed);
            else
              attack_failed.fetch_add(1, std::memory_order_relaxed);
          }
        });
    usleep(500000);  // the attack at full strength before the clock starts
  }
  const long long attacks0 = attacks.load();
  std::vector<std::vector<double>> times(static_cast<size_t>(hosts - attacked));
  std::atomic<long long> not_ok{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> honest;
  for (int h = attacked; h < hosts; ++h)
    honest.emplace_back([&, h] {
      auto &mine = times[static_cast<size_t>(h - attacked)];
      while (!done.load(std::memory_order_relaxed)) {
        const double ms = sign_in(socket_of(h), static_cast<uid_t>(kFirstHonest + h));
        if (ms < 0)
          not_ok.fetch_add(1);
        else
          mine.push_back(ms);
      }
    });
  const auto t0 = Clock::now();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  done = true;
  for (std::thread &t : honest) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long long attacks1 = attacks.load();
  stop = true;
  for (std::thread &t : attackers) t.join();
  auto &into = attack ? f->attacked : f->quiet;
  for (const auto &v : times) into.insert(into.end(), v.begin(), v.end());
  f->not_ok += not_ok.load();
  if (attack) {
    f->attacks += attacks1 - attacks0;
    f->attack_s += elapsed;
    f->attack_failed += attack_failed.load();
  }
}

// first: the first of the rounds+1 attacker phases' account ranges.
Figures measure(int hosts, int attacked, int threads, double seconds, int rounds, int first) {
  Figures f;
  // Every daemon's workers connect and parse before the clock runs.
  phase(hosts, attacked, threads, 1, true, first + rounds, &f);
  f = Figures{};
  for (int r = 0; r < rounds; ++r)
    for (int side = 0; side < 2; ++side)
      phase(hosts, attacked, threads, seconds, (side + r) % 2 == 1, first + r, &f);
  return f;
}

void print(const char *through, const Figures &f) {
  std::printf("%-10s %9.2f %9.2f %9.2f %9.2f %7.2fx %10.0f %8zu %8zu %7lld %7lld\n", through,
              pct(f.quiet, 0.5), pct(f.quiet, 0.99), pct(f.attacked, 0.5), pct(f.attacked, 0.99),
              pct(f.quiet, 0.99) > 0 ? pct(f.attacked, 0.99) / pct(f.quiet, 0.99) : 0.0,
              f.attack_s > 0 ? static_cast<double>(f.attacks) / f.attack_s : 0.0, f.quiet.size(),
              f.attacked.size(), f.not_ok, f.attack_failed);
}

}  // namespace

int main(int argc, char **argv) {
  int hosts = 100, threads = 4, rounds = 2;
  double seconds = 4;
  std::string base = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--hosts") hosts = std::atoi(argv[i + 1]);
    if (option == "--threads") threads = std::atoi(argv[i + 1]);
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (option == "--dir") base = argv[i + 1];
  }
  if (hosts < 2 || hosts > 1000 || threads < 1 || threads > 64 || rounds < 1 ||
      2 * rounds + 2 > static_cast<int>(kPhases) || seconds <= 0)
    die("usage: fleet_daemons_bench [--hosts 2..1000] [--threads 1..64] [--seconds S] [--rounds "
        "1..31] "
        "[--dir DIR]");
  if (geteuid() != 0) die("needs root: each daemon serves its root as root does");
  const int attacked = std::max(1, hosts / 5);
  if (kFirstAttacked +
          static_cast<uint64_t>(attacked) * static_cast<uint64_t>(threads) * kPhases * kPerThread >
      kFirstHonest)
    die("too many attacked hosts' threads for their accounts' ranges");
  std::atexit(cleanup);
  signal(SIGINT, [](int) { std::exit(130); });
  signal(SIGTERM, [](int) { std::exit(143); });
  signal(SIGPIPE, SIG_IGN);

  std::string tmpl = base + "/varnex-fdb-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + base);
  g_dir = tmpl;
  if (chmod(g_dir.c_str(), 0755) != 0) die("chmod " + g_dir);
  g_state = g_dir + "/pg.state";
  // Every daemon's workers' connections, the bench's own and headroom.
  const int connections = hosts * kConnectionsPerDaemon + 100;
  sh("VARNEX_PG_MAX_CONNECTIONS=" + std::to_string(connections) + " " VARNEX_PG_SCRIPT " start '" +
     g_state + "'");
  std::string server;
  std::getline(std::ifstream(g_state), server);
  // The schema, made by its owner through the library's first host (whose
  // daemon migrates on start), then the sign-in login every host uses.
  make_host(0, "host=" + server + " dbname=postgres user=postgres");
  start_daemons(1);
  stop_daemons();
  sh("runuser -u postgres -- psql -qAt -h '" + server + "' -d postgres -c 'CREATE ROLE " + kRole +
     " LOGIN IN ROLE peltovarnex_signin'");

  std::printf(
      "== %d hosts' peltovarnexd on one PostgreSQL server (%d workers each; one machine): honest "
      "sign-ins (account-state, success) on %d hosts, quiet and while %d hosts take %d threads' "
      "failed attempts each; %d rounds of %.0f s each side\n",
      hosts, kWorkersPerDaemon, hosts - attacked, attacked, threads, rounds, seconds);
  std::printf("%-10s %9s %9s %9s %9s %8s %10s %8s %8s %7s %7s\n", "through", "quiet p50",
              "quiet p99", "att. p50", "att. p99", "p99 x", "attacks/s", "quiet n", "att. n",
              "not ok", "att.err");
  std::fflush(stdout);

  for (int h = 0; h < hosts; ++h)
    make_host(h, "host=" + server + " dbname=postgres user=" + kRole + " connect_timeout=5");
  start_daemons(hosts);
  print("direct", measure(hosts, attacked, threads, seconds, rounds, 0));
  std::fflush(stdout);
  const std::string held =
      "runuser -u postgres -- psql -qAt -h '" + server +
      "' -d postgres -c \"SELECT count(1) FROM pg_stat_activity WHERE usename = '" + kRole + "'\"";
  std::printf("(direct: the daemons held ");
  std::fflush(stdout);
  sh(held + " | tr -d '\\n'");
  std::printf(" server connections)\n");
  stop_daemons();

  // As many server connections through the pooler as honest hosts and
  // attack threads could keep busy at once, far fewer than the daemons'.
  const int pool = std::min(hosts * kConnectionsPerDaemon, hosts - attacked + attacked * threads);
  const std::string bouncer = start_bouncer(server, connections, pool);
  for (int h = 0; h < hosts; ++h)
    make_host(h, "host=" + bouncer + " dbname=postgres user=" + kRole + " connect_timeout=5");
  start_daemons(hosts);
  print("pgbouncer", measure(hosts, attacked, threads, seconds, rounds, rounds + 1));
  std::printf("(pgbouncer: transaction mode, at most %d server connections for the daemons' %d)\n",
              pool, hosts * kConnectionsPerDaemon);
  return 0;
}
