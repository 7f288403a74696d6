// A failed sign-in through real PAM (pam_wrapper), preauth + authfail around
// a bare pam_deny, with this module and with pam_faillock in the same stack
// shape (its tally in a temporary directory, nodelay). Two ways a service
// signs in: a new PAM handle per attempt (the module then opens its library
// context each time), and attempts on one handle (the context is kept).
//
//   pam_bench [--rounds N] [--batch-ms MS] [--dir DIR]   (other arguments are ignored)
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "peltovarnex.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kUid = 3000;
constexpr char kUser[] = "bench";
// Far from any threshold: every timed attempt reaches authfail.
constexpr uint32_t kAttempts = 999;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "pam_bench: %s\n", what.c_str());
  std::exit(1);
}

void write(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + p.string());
}

// pam_wrapper and nss_wrapper act from the start of a process: the program
// runs itself again under them, with its temporary root and service files.
void reexec_wrapped(char **argv, const fs::path &dir) {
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
  const std::string sys = PAM_SYSTEM_MODULE_DIR;
  auto stack = [&](const std::string &module, const std::string &args) {
    return "auth requisite " + module + " preauth " + args + "\n" +
           "auth [success=1 default=ignore] " + sys + "/pam_deny.so\n" +
           "auth [default=die] " + module + " authfail " + args + "\n" +
           "auth sufficient " + sys + "/pam_permit.so\n";
  };
  write(dir / "pam.d/varnex", stack(PAM_MODULE_PATH, ""));
  write(dir / "pam.d/faillock",
        stack(sys + "/pam_faillock.so", "dir=" + (dir / "faillock").string() + " conf=" +
                                            (dir / "faillock.conf").string() +
                                            " nodelay deny=999 unlock_time=60"));
  write(dir / "pam.d/other", "auth required " + sys + "/pam_deny.so\n");
  setenv("LD_PRELOAD", PAM_WRAPPER_LIB " " NSS_WRAPPER_LIB, 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "pam.d").c_str(), 1);
  setenv("NSS_WRAPPER_PASSWD", (dir / "passwd").c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", (dir / "group").c_str(), 1);
  setenv("NSS_WRAPPER_HOSTNAME", "benchhost.example", 1);
  setenv("VARNEX_ROOT", (dir / "root").c_str(), 1);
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

}  // namespace

int main(int argc, char **argv) {
  bench::Options opt;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value) opt.rounds = std::atoi(argv[++i]);
    else if (a == "--batch-ms" && has_value) opt.batch_ms = std::atof(argv[++i]);
    else if (a == "--dir" && has_value) dir = argv[++i];
    else if (has_value && std::strncmp(argv[i + 1], "--", 2) != 0) ++i;  // another program's
  }
  // Fewer attempts per batch than the threshold: nothing locks.
  opt.max_batch = static_cast<int>(kAttempts) / 2;
  // Absolute: pam_faillock falls back to its system directory otherwise.
  const fs::path work = fs::absolute(fs::path(dir) / "pam-bench");
  if (getenv("PAM_WRAPPER") == nullptr) reexec_wrapped(argv, work);

  VarnexContext *ctx = nullptr;
  if (VarnexInitialize(&ctx) != 0 ||
      VarnexConfigSet(ctx, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS, kAttempts) != 0)
    die("cannot open the library under " + (work / "root").string());
  const auto forget_varnex = [ctx] {
    VarnexResetAccountFailures(ctx, kUid);
    VarnexUntrustedUnlock(ctx, kUid);
  };
  const auto forget_faillock = [work] { fs::remove(work / "faillock" / kUser); };

  bench::print_header("A failed sign-in through PAM: preauth, pam_deny, authfail (floor: pam_faillock)");
  const bench::Pair per_handle{
      "new handle per attempt",
      {[] {
         pam_handle_t *h = start("varnex");
         fail_once(h);
         pam_end(h, PAM_AUTH_ERR);
       },
       forget_varnex},
      {[] {
         pam_handle_t *h = start("faillock");
         fail_once(h);
         pam_end(h, PAM_AUTH_ERR);
       },
       forget_faillock}};
  bench::print_result(per_handle.name, bench::measure(per_handle, opt));

  // A service keeps its handle for the few attempts of one connection. The
  // handles are renewed after every batch: PAM keeps each user lookup of a
  // module (pam_modutil_getpwnam) with the handle, so one handle over
  // thousands of attempts slows both sides alike.
  pam_handle_t *ours = start("varnex"), *theirs = start("faillock");
  const auto renew = [](pam_handle_t *&h, const char *service) {
    pam_end(h, PAM_AUTH_ERR);
    h = start(service);
  };
  bench::Options few = opt;
  few.max_batch = 20;
  const bench::Pair one_handle{
      "attempts on one handle",
      {[&ours] { fail_once(ours); }, [&] { forget_varnex(); renew(ours, "varnex"); }},
      {[&theirs] { fail_once(theirs); }, [&] { forget_faillock(); renew(theirs, "faillock"); }}};
  bench::print_result(one_handle.name, bench::measure(one_handle, few));
  pam_end(ours, PAM_AUTH_ERR);
  pam_end(theirs, PAM_AUTH_ERR);

  VarnexFinalize(ctx);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
