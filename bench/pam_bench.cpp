// SPDX-License-Identifier: MIT
// A failed sign-in through PAM, preauth + authfail around a bare pam_deny, with this module and
// with pam_faillock in the same stack shape (its tally in a temporary directory, nodelay), and with
// pam_faillock followed by one fdatasync of its tally (the durable peer: the module's record of a
// failure is committed when the call returns). The shapes a service signs in by: a new PAM handle
// per attempt, one process per attempt (sshd's), attempts on one handle; each once with the library
// in this process and once through peltovarnexd. And the load of the module itself. It runs twice:
// through the system's libpam with service files of unique names in /etc/pam.d (removed at exit;
// needs root), one process per attempt a C program as sshd is, and the load timed in a fresh
// process; then through pam_wrapper, which spares libpam's reading of /etc/pam.d.
//
//   pam_bench [--rounds N] [--batch-ms MS] [--dir DIR]   (other arguments are ignored)
#include <dlfcn.h>
#include <fcntl.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;
constexpr uid_t kUid = 3000;
constexpr char kUser[] = "bench";
// Far from any threshold: every timed attempt reaches authfail.
constexpr uint32_t kAttempts = 999;

void write(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + p.string());
}

// The three stacks, each a file named prefix + its name in pam_dir.
std::string g_prefix;  // the service names' prefix, for the cleanup

void write_stacks(const fs::path &dir, const fs::path &pam_dir, const std::string &prefix) {
  const std::string sys = PAM_SYSTEM_MODULE_DIR;
  auto stack = [&](const std::string &module, const std::string &args) {
    return "auth requisite " + module + " preauth " + args + "\n" +
           "auth [success=1 default=ignore] " + sys + "/pam_deny.so\n" + "auth [default=die] " +
           module + " authfail " + args + "\n" + "auth sufficient " + sys + "/pam_permit.so\n";
  };
  write(pam_dir / (prefix + "varnex"), stack(PAM_MODULE_PATH, ""));
  const std::string faillock = sys + "/pam_faillock.so",
                    args = "dir=" + (dir / "faillock").string() +
                           " conf=" + (dir / "faillock.conf").string() +
                           " nodelay deny=999 unlock_time=60";
  write(pam_dir / (prefix + "faillock"), stack(faillock, args));
  // The same, and the tally made durable before the stack fails.
  write(pam_dir / (prefix + "faillock-sync"),
        "auth requisite " + faillock + " preauth " + args + "\n" +
            "auth [success=2 default=ignore] " + sys + "/pam_deny.so\n" + "auth [default=ignore] " +
            faillock + " authfail " + args + "\n" +
            "auth [default=die] " PAM_TALLY_SYNC_PATH " dir=" + (dir / "faillock").string() + "\n" +
            "auth sufficient " + sys + "/pam_permit.so\n");
}

void remove_real_stacks() {
  if (g_prefix.empty()) return;
  for (const char *name : {"varnex", "faillock", "faillock-sync"})
    ::unlink(("/etc/pam.d/" + g_prefix + name).c_str());
}

void on_signal(int sig) {
  remove_real_stacks();
  signal(sig, SIG_DFL);
  raise(sig);
}

void make_work_dir(const fs::path &dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "pam.d");
  fs::create_directories(dir / "root/etc");
  fs::create_directories(dir / "root/var/lib");
  fs::create_directories(dir / "root/var/log");
  fs::create_directories(dir / "faillock");
  write(dir / "passwd", std::string(kUser) + ":x:3000:3000::/nonexistent:/bin/sh\n");
  write(dir / "group", std::string(kUser) + ":x:3000:\n");
  write(dir / "root/etc/peltoinfo.conf", "varnex=\"yes\"\n");
  write(dir / "faillock.conf", "");
  setenv("NSS_WRAPPER_PASSWD", (dir / "passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir / "group").c_str(), 1);
  setenv("NSS_WRAPPER_HOSTNAME", "benchhost.example", 1);
  setenv("VARNEX_ROOT", (dir / "root").c_str(), 1);
}

// nss_wrapper (and pam_wrapper) act from the start of a process: the
// program runs itself again under them, with its temporary root and
// service files: first with the system's libpam, then with pam_wrapper.
void run_wrapped(char **argv, const fs::path &dir) {
  make_work_dir(dir);
  setenv("LD_PRELOAD", NSS_WRAPPER_LIB, 1);
  setenv("PAM_BENCH_REAL", "1", 1);
  const pid_t pid = fork();
  if (pid == 0) {
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "pam_bench: the run through the system's libpam failed\n");
  unsetenv("PAM_BENCH_REAL");
  make_work_dir(dir);
  write_stacks(dir, dir / "pam.d", "");
  write(dir / "pam.d/other",
        std::string("auth required ") + PAM_SYSTEM_MODULE_DIR "/pam_deny.so\n");
  setenv("LD_PRELOAD", PAM_WRAPPER_LIB " " NSS_WRAPPER_LIB, 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "pam.d").c_str(), 1);
  execv("/proc/self/exe", argv);
  die("cannot run under pam_wrapper");
}

int no_conversation(int n, const struct pam_message **, struct pam_response **resp, void *) {
  *resp = static_cast<struct pam_response *>(calloc(static_cast<size_t>(n), sizeof **resp));
  return *resp == nullptr ? PAM_BUF_ERR : PAM_SUCCESS;
}
const struct pam_conv kConv = {no_conversation, nullptr};

pam_handle_t *start(const char *service) {
  pam_handle_t *pamh = nullptr;
  if (pam_start(service, kUser, &kConv, &pamh) != PAM_SUCCESS) die("pam_start");
  pam_set_item(pamh, PAM_RHOST, "192.0.2.1");
  return pamh;
}

void fail_once(pam_handle_t *pamh) {
  if (pam_authenticate(pamh, 0) == PAM_SUCCESS) die("an attempt succeeded");
}

void fail_with_new_handle(const char *service) {
  pam_handle_t *h = start(service);
  fail_once(h);
  pam_end(h, PAM_AUTH_ERR);
}

// One process per attempt: under pam_wrapper this program again, which
// fails once and exits; through the system's libpam the C program.
void fail_in_new_process(const char *service) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (getenv("PAM_WRAPPER") != nullptr)
      execl("/proc/self/exe", "pam_bench", "--attempt", service, static_cast<char *>(nullptr));
    else
      execl(PAM_ATTEMPT_PATH, "pam_attempt", service, kUser, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("an attempt's process failed");
}

// What a PAM service does when its stack names a module.
void load_module(const char *path) {
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) die(std::string("dlopen ") + path);
  dlclose(h);
}

// The microseconds a fresh C process takes to load the module.
double load_in_new_process(const char *path) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl(PAM_ATTEMPT_PATH, "pam_attempt", "--load", path, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[64] = {};
  const ssize_t n = read(out[0], buf, sizeof buf - 1);
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || n <= 0)
    die(std::string("loading ") + path + " in a new process");
  return std::atof(buf);
}

// peltovarnexd under the bench's root, with nothing of this process's
// environment but the root; stopped, it removes its socket and the module
// goes back to the library in this process.
pid_t start_daemon(const fs::path &root) {
  const std::string env_root = "VARNEX_ROOT=" + root.string();
  const pid_t pid = fork();
  if (pid == 0) {
    char *const envp[] = {const_cast<char *>(env_root.c_str()), nullptr};
    execle(PELTOVARNEXD_PATH, PELTOVARNEXD_PATH, static_cast<char *>(nullptr), envp);
    _exit(127);
  }
  const fs::path socket = root / "run/peltovarnex/socket";
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) usleep(10000);
  if (!fs::exists(root / "run/peltovarnex/lock"))
    die("the daemon did not start under " + root.string());
  return pid;
}

void stop_daemon(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options opt;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value)
      opt.rounds = std::atoi(argv[++i]);
    else if (a == "--batch-ms" && has_value)
      opt.batch_ms = std::atof(argv[++i]);
    else if (a == "--dir" && has_value)
      dir = argv[++i];
    else if (a == "--attempt" && has_value && getenv("PAM_WRAPPER") != nullptr) {
      fail_with_new_handle(argv[i + 1]);
      return 0;
    } else if (has_value && std::strncmp(argv[i + 1], "--", 2) != 0)
      ++i;  // another program's
  }
  // Fewer attempts per batch than the threshold: nothing locks.
  opt.max_batch = static_cast<int>(kAttempts) / 2;
  // Absolute: pam_faillock falls back to its system directory otherwise.
  const fs::path work = fs::absolute(fs::path(dir) / "pam-bench");
  const bool real = getenv("PAM_BENCH_REAL") != nullptr;
  if (getenv("PAM_WRAPPER") == nullptr && !real) run_wrapped(argv, work);
  // The system's libpam reads /etc/pam.d: the stacks go there under names
  // no other service has, and leave with this process however it ends.
  if (real) {
    if (geteuid() != 0) {
      std::printf("\n(the run through the system's libpam needs root: left out)\n");
      return 0;
    }
    g_prefix = "varnex-bench-" + std::to_string(getpid()) + "-";
    std::atexit(remove_real_stacks);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_signal);
    write_stacks(work, "/etc/pam.d", g_prefix);
  }
  const std::string ours_name = g_prefix + "varnex", faillock_name = g_prefix + "faillock",
                    sync_name = g_prefix + "faillock-sync";
  const char *ours_s = ours_name.c_str(), *faillock_s = faillock_name.c_str(),
             *sync_s = sync_name.c_str();

  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0 ||
      VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, kAttempts) != 0)
    die("cannot open the library under " + (work / "root").string());
  const auto forget_varnex = [ctx] {
    VarnexResetAccountFailures(ctx, kUid);
    VarnexUntrustedUnlock(ctx, kUid);
  };
  const auto forget_faillock = [work] { fs::remove(work / "faillock" / kUser); };

  auto shapes = [&](const char *where) {
    std::printf("\n-- the module %s\n", where);
    const bench::Pair per_handle{
        "new handle per attempt",
        {[ours_s] { fail_with_new_handle(ours_s); }, forget_varnex},
        {[faillock_s] { fail_with_new_handle(faillock_s); }, forget_faillock}};
    bench::print_result(per_handle.name, bench::measure(per_handle, opt));
    const bench::Pair per_handle_sync{
        "  against faillock + fdatasync",
        {[ours_s] { fail_with_new_handle(ours_s); }, forget_varnex},
        {[sync_s] { fail_with_new_handle(sync_s); }, forget_faillock}};
    bench::print_result(per_handle_sync.name, bench::measure(per_handle_sync, opt));
    bench::Options procs = opt;
    procs.max_batch = 100;
    const bench::Pair per_process{
        "one process per attempt",
        {[ours_s] { fail_in_new_process(ours_s); }, forget_varnex},
        {[faillock_s] { fail_in_new_process(faillock_s); }, forget_faillock}};
    bench::print_result(per_process.name, bench::measure(per_process, procs));
    const bench::Pair per_process_sync{
        "  against faillock + fdatasync",
        {[ours_s] { fail_in_new_process(ours_s); }, forget_varnex},
        {[sync_s] { fail_in_new_process(sync_s); }, forget_faillock}};
    bench::print_result(per_process_sync.name, bench::measure(per_process_sync, procs));

    // A service keeps its handle for the few attempts of one connection. The
    // handles are renewed after every batch: PAM keeps each user lookup of a
    // module (pam_modutil_getpwnam) with the handle, so one handle over
    // thousands of attempts slows both sides alike.
    pam_handle_t *ours = start(ours_s), *theirs = start(sync_s);
    const auto renew = [](pam_handle_t *&h, const char *service) {
      pam_end(h, PAM_AUTH_ERR);
      h = start(service);
    };
    bench::Options few = opt;
    few.max_batch = 20;
    const bench::Pair one_handle{"attempts on one handle (f+sync)",
                                 {[&ours] { fail_once(ours); },
                                  [&] {
                                    forget_varnex();
                                    renew(ours, ours_s);
                                  }},
                                 {[&theirs] { fail_once(theirs); },
                                  [&] {
                                    forget_faillock();
                                    renew(theirs, sync_s);
                                  }}};
    bench::print_result(one_handle.name, bench::measure(one_handle, few));
    pam_end(ours, PAM_AUTH_ERR);
    pam_end(theirs, PAM_AUTH_ERR);
  };

  bench::print_header(real ? "A failed sign-in through the system's libpam: preauth, pam_deny, "
                             "authfail (floor: pam_faillock, or pam_faillock + one fdatasync of "
                             "its tally)"
                           : "The same through pam_wrapper");
  shapes("with the library in the process (no daemon)");
  const pid_t daemon = start_daemon(work / "root");
  shapes("through peltovarnexd");
  stop_daemon(daemon);

  std::printf("\n");
  if (real) {
    // The load as a C service meets it: a fresh process with libpam and no
    // C++ runtime. Timed inside that process, the two modules in turn.
    std::vector<double> ours, theirs;
    for (int i = 0; i < 40 * opt.rounds; ++i) {
      const bool first = i % 2 == 0;
      const double a = load_in_new_process(first ? PAM_MODULE_PATH : PAM_FAILLOCK_PATH);
      const double b = load_in_new_process(first ? PAM_FAILLOCK_PATH : PAM_MODULE_PATH);
      ours.push_back(first ? a : b);
      theirs.push_back(first ? b : a);
    }
    const double o = bench::median(ours), t = bench::median(theirs);
    std::printf("%-34s %7.2fx %15s %12.1f %12.1f %6zu\n", "dlopen in a fresh C process", o / t,
                "(medians)", o, t, ours.size());
  } else {
    // The module's load as PAM does it (RTLD_NOW), in this process, which
    // already has libpam and the C++ runtime.
    const bench::Pair load{"dlopen of the module", {[] { load_module(PAM_MODULE_PATH); }}, {[] {
                             load_module(PAM_FAILLOCK_PATH);
                           }}};
    bench::print_result(load.name, bench::measure(load, opt));
  }

  VarnexFinalize(ctx);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
