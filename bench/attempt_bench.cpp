// SPDX-License-Identifier: MIT
// Attempts each in a context of its own, as a process per attempt makes
// them (a PAM service without the daemon, varnexctl), against floors run
// side by side:
//   - many failed attempts in a row: the cost of the last thousand against
//     the first thousand, beside the same drift of the floor (flock + append
//     + fdatasync), and the largest the write-ahead log grew;
//   - processes failing at once: a failed attempt's p99 against the floor's
//     p99, in alternating phases;
//   - an honest sign-in (lock state, then forget the account's failures) in
//     process: its p99 while processes fail at once against its p99 idle.
//
//   attempt_bench [--attempts N] [--procs P] [--rounds N] [--phase-ms MS] [--dir DIR]
//   (other programs' arguments are ignored)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include <vector>

#include "harness.h"
#include "peltovarnex.h"
#include "setup.h"

namespace {

namespace fs = std::filesystem;
constexpr char kIp[] = "198.51.100.9";
constexpr char kAgent[] = "bench";
// Every failure names an account of its own: none reaches a threshold, so
// none locks (a lock would notify an owner the host does not have).
constexpr uid_t kFirstUid = 3000000;
constexpr uid_t kHonest = 4242;

// One failed attempt through a new context.
bool failed_attempt(uid_t uid) {
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) return false;
  const bool ok = VarnexUntrustedFailed(ctx, uid, kIp, -1, kAgent, -1) == 0;
  return VarnexFinalize(ctx) == 0 && ok;
}

// An honest sign-in's part through a new context: its lock state, then
// forgetting its failures.
bool honest_success() {
  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0) return false;
  VarnexLockState state{};
  const bool ok = VarnexGetAccountLockState(ctx, kHonest, &state) == 0 &&
                  VarnexResetAccountFailures(ctx, kHonest) == 0;
  return VarnexFinalize(ctx) == 0 && ok;
}

// The floor of one durable failure: the shared file's lock, one appended
// line and its fdatasync.
class Tally {
 public:
  explicit Tally(const std::string &path)
      : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) die("open " + path);
  }
  bool append() const {
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%d %lld %s\n", getpid(),
                                static_cast<long long>(time(nullptr)), kIp);
    const bool ok = flock(fd_, LOCK_EX) == 0 && write(fd_, line, static_cast<size_t>(n)) == n &&
                    fdatasync(fd_) == 0;
    flock(fd_, LOCK_UN);
    return ok;
  }

 private:
  int fd_;
};

off_t size_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

double percentile(std::vector<float> v, double q) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct Shared {
  static constexpr int kSamplesEach = 20000;
  std::atomic<int> stop;
  int64_t ops[256];
  int64_t failed[256];
  int64_t samples[256];
  float us[256][kSamplesEach];
};

using Op = std::function<bool()>;

struct Phase {
  double p99_us;
  int64_t ops, failed;
};

// procs processes each running make(worker) for ms, and, when probe is
// given, this process timing probe meanwhile (its samples are the phase's);
// otherwise the workers' samples are.
Phase run_phase(Shared *sh, int procs, double ms, const std::function<Op(int)> &make,
                const Op &probe) {
  sh->stop = 0;
  int go[2];
  if (pipe(go) != 0) die("pipe");
  std::vector<pid_t> pids;
  for (int w = 0; w < procs; ++w) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(go[1]);
      Op op = make(w);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(2);
      int64_t n = 0, bad = 0;
      while (!sh->stop.load(std::memory_order_relaxed)) {
        const double t0 = bench::now_us();
        if (!op()) ++bad;
        if (n < Shared::kSamplesEach) sh->us[w][n] = static_cast<float>(bench::now_us() - t0);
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
  usleep(100000);
  const double start = bench::now_us();
  close(go[1]);
  std::vector<float> mine;
  int64_t probe_bad = 0;
  if (probe) {
    while (bench::now_us() - start < ms * 1000) {
      const double t0 = bench::now_us();
      if (!probe()) ++probe_bad;
      mine.push_back(static_cast<float>(bench::now_us() - t0));
      usleep(2000);  // a sign-in now and then, not a stream of them
    }
  } else {
    usleep(static_cast<useconds_t>(ms * 1000));
  }
  sh->stop = 1;
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  Phase out{0, 0, probe_bad};
  std::vector<float> all;
  for (int w = 0; w < procs; ++w) {
    out.ops += sh->ops[w];
    if (!probe) out.failed += sh->failed[w];
    all.insert(all.end(), sh->us[w], sh->us[w] + sh->samples[w]);
  }
  out.p99_us = percentile(probe ? mine : all, 0.99);
  return out;
}

void many_in_a_row(const fs::path &root, int attempts) {
  const std::string wal = (root / "var/lib/peltovarnex/db.sqlite-wal").string();
  const Tally tally((root.parent_path() / "row.tally").string());
  const int edge = std::min(1000, attempts / 2);
  double call_first = 0, call_last = 0, floor_first = 0, floor_last = 0;
  off_t largest = 0;
  int64_t failed = 0;
  for (int i = 0; i < attempts; ++i) {
    // Each side first in turn, so that a slow moment falls on both alike.
    double call = 0, floor = 0;
    for (int side = 0; side < 2; ++side) {
      const double t0 = bench::now_us();
      if ((side + i) % 2 == 0)
        failed += !failed_attempt(kFirstUid + static_cast<uid_t>(i));
      else
        failed += !tally.append();
      ((side + i) % 2 == 0 ? call : floor) += bench::now_us() - t0;
    }
    if (i < edge) call_first += call, floor_first += floor;
    if (i >= attempts - edge) call_last += call, floor_last += floor;
    largest = std::max(largest, size_of(wal));
  }
  const double call_drift = call_last / call_first, floor_drift = floor_last / floor_first;
  std::printf(
      "\n== %d failed attempts in a row, each through a new context, beside flock + append + "
      "fdatasync\n%-34s %12s %12s %12s %12s %9s %12s %8s\n",
      attempts, "call", "first us/op", "last us/op", "floor first", "floor last", "drift",
      "largest log", "call -1");
  std::printf("%-34s %12.1f %12.1f %12.1f %12.1f %8.2fx %11.2fM %8lld\n",
              "failed attempt, new context", call_first / edge, call_last / edge,
              floor_first / edge, floor_last / edge, call_drift / floor_drift,
              static_cast<double>(largest) / (1 << 20), static_cast<long long>(failed));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int attempts = 100000, procs = 32, rounds = 3;
  double phase_ms = 3000;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--attempts" && has_value)
      attempts = std::max(2, std::atoi(argv[++i]));
    else if (a == "--procs" && has_value)
      procs = std::clamp(std::atoi(argv[++i]), 1, 256);
    else if (a == "--rounds" && has_value)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--phase-ms" && has_value)
      phase_ms = std::atof(argv[++i]);
    else if (a == "--dir" && has_value)
      dir = argv[++i];
    else if (has_value && std::strncmp(argv[i + 1], "--", 2) != 0)
      ++i;  // another program's
  }
  const fs::path work = fs::absolute(fs::path(dir) / "attempt-bench");
  std::error_code ec;
  fs::remove_all(work, ec);
  const fs::path root = work / "root";
  for (const char *d : {"etc", "var/lib", "var/log"}) fs::create_directories(root / d);
  std::ofstream(root / "etc/peltoinfo.conf") << "varnex=\"yes\"\n";
  setenv("VARNEX_ROOT", root.c_str(), 1);
  if (!failed_attempt(kFirstUid - 1)) die("the first attempt failed under " + root.string());

  many_in_a_row(root, attempts);

  auto *sh = static_cast<Shared *>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) die("mmap");
  const std::string tally = (work / "procs.tally").string();
  int phase = 0;
  const std::function<Op(int)> failing = [&phase](int w) -> Op {
    auto next = std::make_shared<uid_t>(kFirstUid + 10000000 +
                                        static_cast<uid_t>(phase * 256 + w) * 100000);
    return [next] { return failed_attempt((*next)++); };
  };
  const std::function<Op(int)> floor = [&tally](int) -> Op {
    auto t = std::make_shared<Tally>(tally);
    return [t] { return t->append(); };
  };
  std::vector<double> call_p99, floor_p99, under_p99, idle_p99;
  int64_t call_failed = 0, honest_failed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      ++phase;
      const bool is_call = (side + r) % 2 == 0;
      const Phase p = run_phase(sh, procs, phase_ms, is_call ? failing : floor, nullptr);
      (is_call ? call_p99 : floor_p99).push_back(p.p99_us);
      if (is_call) call_failed += p.failed;
    }
    for (int side = 0; side < 2; ++side) {
      ++phase;
      const bool attacked = (side + r) % 2 == 0;
      const Phase p = run_phase(sh, attacked ? procs : 0, phase_ms, failing, honest_success);
      (attacked ? under_p99 : idle_p99).push_back(p.p99_us);
      honest_failed += p.failed;
    }
  }
  std::printf(
      "\n== %d processes failing at once, each attempt through a new context (%d rounds of %.0f "
      "ms)\n%-34s %12s %12s %9s %8s\n",
      procs, rounds, phase_ms, "call", "call p99 us", "floor p99 us", "p99 ratio", "call -1");
  std::printf("%-34s %12.0f %12.0f %8.2fx %8lld\n", "failed attempt vs flock+append+fdatasync",
              bench::median(call_p99), bench::median(floor_p99),
              bench::median(call_p99) / bench::median(floor_p99),
              static_cast<long long>(call_failed));
  std::printf("%-34s %12.0f %12.0f %8.2fx %8lld\n", "honest sign-in, attacked vs idle",
              bench::median(under_p99), bench::median(idle_p99),
              bench::median(under_p99) / bench::median(idle_p99),
              static_cast<long long>(honest_failed));
  munmap(sh, sizeof(Shared));
  fs::remove_all(work, ec);
  return 0;
}
