// SPDX-License-Identifier: MIT
// The sign-in history listed whole, as an administrator lists it:
// `varnexctl history` (plain and --json) into /dev/null over a store of a
// million rows, against its floor, the sqlite3 command-line program
// printing the same columns of the same file in the same order (list and
// -json modes). The two run alternately, round after round; what is
// reported is each side's median wall time and largest resident set, and
// their ratios.
//
//   history_bench [--rows N] [--rounds N] [--dir DIR]
//   (other programs' arguments are ignored)
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "peltovarnex.h"
#include "setup.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// One run of a program with its output to /dev/null: wall time and the
// largest resident set, from its own rusage.
struct Run {
  double seconds;
  long max_rss_kb;
};

Run run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const double start = bench::now_us();
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    die("cannot run " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage use {};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(argv[0] + " failed");
  return {(bench::now_us() - start) / 1e6, use.ru_maxrss};
}

// Fills the store's history with rows spread over the kept days, of a few
// dozen accounts, addresses, services and hosts, in one transaction.
void fill(const fs::path &db, long rows) {
  sqlite3 *h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) die("cannot open " + db.string());
  const std::string sql =
      "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
      std::to_string(rows) +
      ") INSERT INTO history SELECT CAST(strftime('%s','now') AS INTEGER) - 2000000 + x * "
      "2000000 / " +
      std::to_string(rows) +
      ", 1000 + x % 50, 'user' || (x % 50), '198.51.100.' || (x % 250), CASE x % 3 WHEN 0 "
      "THEN 'sshd' WHEN 1 THEN 'login' ELSE 'sudo' END, CASE x % 3 WHEN 2 THEN 'admin' ELSE "
      "'' END, 'pts/' || (x % 10), 'host' || (x % 5), x % 4 FROM c; COMMIT;";
  char *err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
    die(std::string("cannot fill the history: ") + (err ? err : ""));
  sqlite3_close(h);
}

struct Side {
  std::vector<double> seconds;
  long max_rss_kb = 0;
  void add(const Run &r) {
    seconds.push_back(r.seconds);
    max_rss_kb = std::max(max_rss_kb, r.max_rss_kb);
  }
};

}  // namespace

int main(int argc, char **argv) {
  long rows = 1000000;
  int rounds = 5;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rows" && has_value)
      rows = std::max(1L, std::atol(argv[++i]));
    else if (a == "--rounds" && has_value)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && has_value)
      dir = argv[++i];
    else if (has_value && std::strncmp(argv[i + 1], "--", 2) != 0)
      ++i;  // another program's
  }
  const char *sqlite_cli = "/usr/bin/sqlite3";
  if (access(sqlite_cli, X_OK) != 0) {
    std::printf("history_bench: no %s (Debian: sqlite3), skipped\n", sqlite_cli);
    return 0;
  }
  const fs::path work = fs::absolute(fs::path(dir) / "history-bench");
  std::error_code ec;
  fs::remove_all(work, ec);
  const fs::path root = work / "root";
  for (const char *d : {"etc", "var/lib", "var/log"}) fs::create_directories(root / d);
  std::ofstream(root / "etc/peltoinfo.conf") << "varnex=\"yes\"\n";
  setenv("VARNEX_ROOT", root.c_str(), 1);
  // The library makes the store (and its history table) on its first write.
  VarnexContext *ctx = nullptr;
  VarnexHistoryEntry first{};
  first.uid = 1000;
  first.user = "user0";
  first.outcome = VARNEX_OUTCOME_ADMITTED;
  if (VarnexInitialize(&ctx) != 0 || VarnexRecordHistory(ctx, &first) != 0 ||
      VarnexFinalize(ctx) != 0)
    die("cannot make the store under " + root.string());
  const fs::path db = root / "var/lib/peltovarnex/db.sqlite";
  if (!fs::exists(db)) die("no store at " + db.string());
  fill(db, rows - 1);

  const std::string ctl = VARNEXCTL_PATH;
  const std::string query =
      "SELECT time, uid, name, rhost, service, ruser, tty, host, outcome FROM history ORDER BY "
      "time DESC, rowid DESC";
  struct Case {
    const char *name;
    std::vector<std::string> call, floor;
  } cases[] = {
      {"plain", {ctl, "history"}, {sqlite_cli, "-readonly", db.string(), query}},
      {"--json",
       {ctl, "history", "--json"},
       {sqlite_cli, "-readonly", "-json", db.string(), query}},
  };
  std::printf("%ld history rows, %d rounds: median seconds, largest resident set\n", rows, rounds);
  std::printf(
      "| listing | varnexctl s | sqlite3 s | ratio | varnexctl MiB | sqlite3 MiB | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Case &c : cases) {
    Side call, floor;
    run(c.call);  // warms the page cache for both
    for (int r = 0; r < rounds; ++r) {
      // Each side first in turn, so that a slow moment falls on both alike.
      if (r % 2 == 0) {
        call.add(run(c.call));
        floor.add(run(c.floor));
      } else {
        floor.add(run(c.floor));
        call.add(run(c.call));
      }
    }
    const double cs = bench::median(call.seconds), fs_ = bench::median(floor.seconds);
    std::printf("| %s | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f |\n", c.name, cs, fs_, cs / fs_,
                static_cast<double>(call.max_rss_kb) / 1024.0,
                static_cast<double>(floor.max_rss_kb) / 1024.0,
                static_cast<double>(call.max_rss_kb) / static_cast<double>(floor.max_rss_kb));
    std::fflush(stdout);
  }
  fs::remove_all(work, ec);
  return 0;
}
