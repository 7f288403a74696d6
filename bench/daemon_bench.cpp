// SPDX-License-Identifier: MIT
// Many processes failing at once through peltovarnexd, against the durable
// floor of one failure: one flock, one appended line and one fdatasync on a
// file all processes share. The daemon writes the failures that arrive
// together in one transaction, so its throughput may pass the floor's; each
// process waits for its own answer (after the commit) before its next one.
// The two run in alternating phases of fixed length; medians over rounds.
// Then one account's sign-ins (a check, then a success or a failure) while
// P processes attack another account through the daemon, beside the same
// sign-ins with no attack: p50 and p99 of each. Last, root's and a sign-in
// group member's right-password sign-ins while an ordinary user's 200
// threads send their own failures as fast as the daemon takes them, beside
// the same sign-ins with no flood: the medians. And a lock check through
// the daemon while the same attack runs, against two floors, the three in
// turn: a plain indexed SELECT of the lock's row on the daemon's SQLite
// file from a connection of the bench's own, and the same SELECT asked of
// a bare server over a Unix socket (connect, one line, the SELECT, the
// answer, close: what any separate process's lock check does): the p99 of
// each.
//
//   daemon_bench [--rounds N] [--phase-ms MS] [--procs P] [--dir DIR]   (other arguments are
//   ignored)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "harness.h"
#include "setup.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kFirstUid = 100000;
constexpr char kIp[] = "198.51.100.77";

struct Shared {
  std::atomic<int> stop;
  int64_t ops[256];
  int64_t failed[256];
};

// Runs body in each of procs processes for ms; operations per second.
double run_phase(Shared *sh, int procs, double ms,
                 const std::function<std::function<bool()>(int)> &make, int64_t *failed) {
  sh->stop = 0;
  int go[2];
  if (pipe(go) != 0) die("pipe");
  std::vector<pid_t> pids;
  for (int w = 0; w < procs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(go[1]);
      std::function<bool()> op = make(w);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);
      int64_t n = 0, bad = 0;
      while (!sh->stop.load(std::memory_order_relaxed)) {
        if (!op()) ++bad;
        ++n;
      }
      sh->ops[w] = n;
      sh->failed[w] = bad;
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  usleep(100000);
  const double start = bench::now_us();
  close(go[1]);
  usleep(static_cast<useconds_t>(ms * 1000));
  sh->stop = 1;
  const double elapsed = bench::now_us() - start;
  int64_t ops = 0;
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  for (int w = 0; w < procs; ++w) ops += sh->ops[w], *failed += sh->failed[w];
  return static_cast<double>(ops) / (elapsed / 1e6);
}

// The p-th percentile (0..100) of v.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p / 100))];
}

// A sign-in as a service makes it: the lock read, then the success or (a
// wrong password) the failure. Its time in ms, or -1 when not answered ok.
double sign_in(const varnexd::Client &c, uid_t uid, bool right) {
  const double t0 = bench::now_us();
  varnexd::LockState st;
  if (c.account_state(uid, &st) != varnexd::Status::ok) return -1;
  const varnexd::Status s =
      right ? c.succeeded(uid, "", kIp, "bench") : c.account_failed(uid, kIp, "bench");
  return s == varnexd::Status::ok ? (bench::now_us() - t0) / 1000 : -1;
}

// procs processes checking and failing subject as fast as the daemon
// answers, until sh->stop.
std::vector<pid_t> start_attack(Shared *sh, int procs, const std::string &socket, uid_t subject) {
  sh->stop = 0;
  std::vector<pid_t> pids;
  for (int w = 0; w < procs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      const varnexd::Client c(socket);
      while (!sh->stop.load(std::memory_order_relaxed)) (void)sign_in(c, subject, false);
      _exit(0);
    }
    pids.push_back(pid);
  }
  return pids;
}

// An ordinary uid's threads sending its own failures, from a forked child,
// until killed.
pid_t start_flood(const std::string &socket, uid_t uid, int threads) {
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    const varnexd::Client c(socket);
    std::vector<std::thread> all;
    all.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i)
      all.emplace_back([&c, uid] {
        while (true) (void)c.account_failed(uid, kIp, "flood");
      });
    for (std::thread &t : all) t.join();
    _exit(0);
  }
  return pid;
}

// n right-password sign-ins (the check, the success) of subject by a peer
// (uid, gid, groups) from a forked child: their times in ms through the
// pipe, -1 for one not admitted.
std::vector<double> sign_ins_as(const std::string &socket, uid_t uid, gid_t gid,
                                const std::vector<gid_t> &groups, uid_t subject, int n) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(out[0]);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(126);
    const varnexd::Client c(socket);
    for (int i = 0; i < n; ++i) {
      const double ms = sign_in(c, subject, true);
      if (write(out[1], &ms, sizeof ms) != sizeof ms) _exit(1);
    }
    _exit(0);
  }
  close(out[1]);
  std::vector<double> times;
  double ms = 0;
  while (read(out[0], &ms, sizeof ms) == sizeof ms) times.push_back(ms);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return times;
}

// The bare server: one thread, its own connection to the file, one
// connection at a time.
class SelectServer {
 public:
  SelectServer(const std::string &socket, const std::string &db_path, uid_t uid) : socket_(socket) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    socket.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(socket.c_str());
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_, 64) != 0)
      die("cannot listen on " + socket);
    thread_ = std::thread([this, db_path, uid] { serve(db_path, uid); });
  }
  SelectServer(const SelectServer &) = delete;
  SelectServer &operator=(const SelectServer &) = delete;
  ~SelectServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    ::unlink(socket_.c_str());
  }
  // One lock check of it: its time in ms, -1 when not answered.
  double ask() const {
    const double t0 = bench::now_us();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    char buf[64];
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    write(fd, "check\n", 6) == 6 && read(fd, buf, sizeof buf) > 0;
    ::close(fd);
    return ok ? (bench::now_us() - t0) / 1000 : -1;
  }

 private:
  void serve(const std::string &db_path, uid_t uid) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT time FROM ujail WHERE uid=?", -1, &select, nullptr) !=
            SQLITE_OK)
      die("the bare server cannot read " + db_path);
    for (int conn; (conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(conn)) {
      char buf[64];
      if (read(conn, buf, sizeof buf) <= 0) continue;
      sqlite3_bind_int64(select, 1, uid);
      const bool locked = sqlite3_step(select) == SQLITE_ROW;
      sqlite3_reset(select);
      (void)!write(conn, locked ? "ok locked=1\n" : "ok locked=0\n", 12);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  std::string socket_;
  int listen_ = -1;
  std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
  int rounds = 3, procs = 32;
  double phase_ms = 2000;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value)
      rounds = std::atoi(argv[++i]);
    else if (a == "--phase-ms" && has_value)
      phase_ms = std::atof(argv[++i]);
    else if (a == "--procs" && has_value)
      procs = std::clamp(std::atoi(argv[++i]), 1, 256);
    else if (a == "--dir" && has_value)
      dir = argv[++i];
    else if (has_value && std::strncmp(argv[i + 1], "--", 2) != 0)
      ++i;  // another program's
  }
  const fs::path work = fs::absolute(fs::path(dir) / "daemon-bench");
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work / "root/etc");
  fs::create_directories(work / "root/var/lib");
  fs::create_directories(work / "root/var/log");
  fs::permissions(work / "root", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  std::ofstream(work / "root/etc/peltoinfo.conf") << "varnex=\"yes\"\n";
  // The sign-in group: a group the host has that no account of the bench
  // is in (the host's users are not served by this root).
  const struct group *signin = getgrnam("nogroup");
  const gid_t signin_gid = signin != nullptr ? signin->gr_gid : 0;
  if (signin != nullptr) {
    fs::create_directories(work / "root/etc/peltovarnex");
    std::ofstream(work / "root/etc/peltovarnex/daemon.conf") << "group=\"nogroup\"\n";
  }

  const pid_t daemon = fork();
  if (daemon == 0) {
    setenv("VARNEX_ROOT", (work / "root").c_str(), 1);
    execl(PELTOVARNEXD_PATH, PELTOVARNEXD_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  const std::string socket = (work / "root/run/peltovarnex/socket").string();
  const varnexd::Client probe(socket, 2000);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = probe.status(nullptr) == varnexd::Status::ok;
    if (!up) usleep(10000);
  }
  // The daemon must serve the bench's root, never the host's.
  if (!up || !fs::exists(work / "root/run/peltovarnex/lock"))
    die("the daemon did not start under " + work.string());

  Shared *sh = static_cast<Shared *>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) die("mmap");
  const std::string tally = (work / "floor.tally").string();

  // Each failure against an account of its own, in every phase, so that
  // none locks (a lock would notify an owner the host does not have).
  int phase = 0;
  auto through_daemon = [&socket, &phase](int w) -> std::function<bool()> {
    auto next = std::make_shared<uid_t>(kFirstUid + static_cast<uid_t>(phase * 256 + w) * 100000);
    const varnexd::Client c(socket);
    return [c, next] { return c.account_failed((*next)++, kIp, "bench") == varnexd::Status::ok; };
  };
  auto floor = [&tally](int) -> std::function<bool()> {
    const int fd = open(tally.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + tally);
    return [fd] {
      char line[96];
      const int n = std::snprintf(line, sizeof line, "%d %lld %s\n", getpid(),
                                  static_cast<long long>(time(nullptr)), kIp);
      const bool ok = flock(fd, LOCK_EX) == 0 && write(fd, line, static_cast<size_t>(n)) == n &&
                      fdatasync(fd) == 0;
      flock(fd, LOCK_UN);
      return ok;
    };
  };

  std::vector<double> calls, floors, ratios;
  int64_t failed = 0, floor_failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool is_call = (side + r) % 2 == 0;
      ++phase;
      const double per_s = is_call ? run_phase(sh, procs, phase_ms, through_daemon, &failed)
                                   : run_phase(sh, procs, phase_ms, floor, &floor_failed);
      (is_call ? calls : floors).push_back(per_s);
    }
    ratios.push_back(calls.back() / floors.back());
  }
  std::printf(
      "\n== %d processes failing at once: through the daemon against flock + append + "
      "fdatasync per failure (%d rounds of %.0f ms each)\n",
      procs, rounds, phase_ms);
  std::printf("%-34s %12s %12s %9s %9s %9s %8s\n", "call", "call ops/s", "floor ops/s", "ratio",
              "lo", "hi", "call -1");
  std::printf("%-34s %12.0f %12.0f %8.2fx %8.2fx %8.2fx %8lld\n", "failed attempt via peltovarnexd",
              bench::median(calls), bench::median(floors), bench::median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), static_cast<long long>(failed));

  // Another account's sign-ins, alternating rounds with and without the
  // attack; the account signs in right twice in three, so it never locks.
  constexpr uid_t kAttacked = 4000000000u, kSigningIn = 4000000001u;
  const varnexd::Client c(socket);
  std::vector<double> quiet, attacked;
  int64_t unanswered = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool attack = (side + r) % 2 == 0;
      std::vector<pid_t> pids;
      if (attack) {
        pids = start_attack(sh, procs, socket, kAttacked);
        usleep(200000);  // the attack at full strength
      }
      for (int i = 0; i < 300; ++i) {
        const double ms = sign_in(c, kSigningIn, i % 3 != 2);
        if (ms < 0)
          ++unanswered;
        else
          (attack ? attacked : quiet).push_back(ms);
      }
      sh->stop = 1;
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
  }
  std::printf(
      "\n== another account's sign-in (check, then success or failure) while %d processes "
      "attack one account, against the same sign-ins alone (%d rounds of 300)\n",
      procs, rounds);
  std::printf("%-34s %10s %10s %10s %10s %9s %8s\n", "sign-in", "p50 ms", "p99 ms", "alone p50",
              "alone p99", "p99 ratio", "not ok");
  std::printf("%-34s %10.2f %10.2f %10.2f %10.2f %8.2fx %8lld\n", "under attack via peltovarnexd",
              percentile(attacked, 50), percentile(attacked, 99), percentile(quiet, 50),
              percentile(quiet, 99), percentile(attacked, 99) / percentile(quiet, 99),
              static_cast<long long>(unanswered));

  // The lock check against a plain SELECT under the same attack.
  sqlite3 *db = nullptr;
  sqlite3_stmt *select = nullptr;
  const std::string db_path = (work / "root/var/lib/peltovarnex/db.sqlite").string();
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT time FROM ujail WHERE uid=?", -1, &select, nullptr) !=
          SQLITE_OK)
    die("cannot read " + db_path + ": " + sqlite3_errmsg(db));
  const auto plain_select = [select] {
    const double t0 = bench::now_us();
    sqlite3_bind_int64(select, 1, kSigningIn);
    while (sqlite3_step(select) == SQLITE_ROW) {
    }
    sqlite3_reset(select);
    return (bench::now_us() - t0) / 1000;
  };
  std::vector<double> checks, selects, served;
  int64_t checks_not_ok = 0;
  {
    const SelectServer bare((work / "floor.socket").string(), db_path, kSigningIn);
    for (int r = 0; r < rounds; ++r) {
      const std::vector<pid_t> pids = start_attack(sh, procs, socket, kAttacked);
      usleep(200000);
      for (int i = 0; i < 300; ++i) {
        // Each first in turn.
        for (int k = 0; k < 3; ++k) {
          switch ((i + k) % 3) {
            case 0: {
              const double t0 = bench::now_us();
              varnexd::LockState st;
              if (c.account_state(kSigningIn, &st) == varnexd::Status::ok)
                checks.push_back((bench::now_us() - t0) / 1000);
              else
                ++checks_not_ok;
              break;
            }
            case 1:
              selects.push_back(plain_select());
              break;
            default:
              if (const double ms = bare.ask(); ms >= 0) served.push_back(ms);
              break;
          }
        }
      }
      sh->stop = 1;
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::printf(
      "\n== a lock check through the daemon against a plain SELECT of the lock's row, in the "
      "process and through a bare socket server, in turn, while %d processes attack one account "
      "(%d rounds of 300)\n",
      procs, rounds);
  std::printf("%-34s %10s %10s %9s %8s\n", "lock check", "p50 ms", "p99 ms", "p99 ratio", "not ok");
  const double check_p99 = percentile(checks, 99);
  std::printf("%-34s %10.3f %10.3f %9s %8lld\n", "account-state via peltovarnexd",
              percentile(checks, 50), check_p99, "", static_cast<long long>(checks_not_ok));
  std::printf("%-34s %10.3f %10.3f %8.2fx\n", "floor: SELECT in the process",
              percentile(selects, 50), percentile(selects, 99),
              check_p99 / percentile(selects, 99));
  std::printf("%-34s %10.3f %10.3f %8.2fx\n", "floor: SELECT by a bare server",
              percentile(served, 50), percentile(served, 99), check_p99 / percentile(served, 99));

  // An ordinary user's flood of its own failures (the daemon drops what
  // passes its few in flight), rounds with and without it in turn.
  constexpr uid_t kFlooder = 4000000002u, kMember = 4000000003u, kSubject = 4000000004u;
  constexpr int kThreads = 200, kSignIns = 20;
  struct Caller {
    const char *who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };
  std::vector<Caller> callers{{"root", 0, 0, {}}};
  if (signin != nullptr)
    callers.push_back({"a sign-in group member", kMember, kMember, {signin_gid}});
  std::printf(
      "\n== right-password sign-ins (check, success) while an ordinary user's %d threads send "
      "their own failures, against the same sign-ins without them (%d rounds of %d)\n",
      kThreads, rounds, kSignIns);
  std::printf("%-34s %12s %12s %9s %10s\n", "caller", "flood p50 ms", "quiet p50 ms", "ratio",
              "not ok");
  for (const Caller &who : callers) {
    std::vector<double> quiet_t, flood_t;
    int64_t refused = 0;
    for (int r = 0; r < rounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        const bool flooded = (side + r) % 2 == 0;
        pid_t flooder = -1;
        if (flooded) {
          flooder = start_flood(socket, kFlooder, kThreads);
          usleep(500000);  // the flood at full strength
        }
        for (double ms : sign_ins_as(socket, who.uid, who.gid, who.groups, kSubject, kSignIns)) {
          if (ms < 0)
            ++refused;
          else
            (flooded ? flood_t : quiet_t).push_back(ms);
        }
        if (flooder > 0) {
          kill(flooder, SIGKILL);
          waitpid(flooder, nullptr, 0);
        }
      }
    }
    std::printf("%-34s %12.3f %12.3f %8.2fx %10lld\n", who.who, percentile(flood_t, 50),
                percentile(quiet_t, 50), percentile(flood_t, 50) / percentile(quiet_t, 50),
                static_cast<long long>(refused));
  }
  if (signin == nullptr) std::printf("(no group nogroup on this host: root alone)\n");

  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  munmap(sh, sizeof(Shared));
  fs::remove_all(work, ec);
  return 0;
}
