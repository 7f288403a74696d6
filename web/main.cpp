// SPDX-License-Identifier: MIT
// peltovarnex-web: signs browsers in through PAM for nginx's auth_request,
// and remembers the devices their users trust.
#include <signal.h>
#include <syslog.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <iostream>
#include <thread>

#include "devices.h"
#include "gateway.h"
#include "host.h"
#include "pam_sign_in.h"
#include "root.h"
#include "second_factor.h"
#include "session.h"

// Startup runs in a fixed order: options into Config, checks on it, the state directory and its
// key, the signal mask, then the Gateway, which serves until a signal stops it. A bad listen
// address or configuration exits with 2, later failures and exceptions with 1, each with its
// reason on stderr. The function try block catches what any step throws, option setup included.
int main(int argc, char **argv) try {
  using namespace varnexweb;
  Config c;
  // The options speak of minutes while Lifetimes holds seconds: 1800 seconds show as a default of
  // 30, and 30 becomes 1800 again after parsing.
  int64_t idle_min = c.life.idle / 60, max_min = c.life.absolute / 60;
  CLI::App app{"Web sign-in with trusted devices, for nginx's auth_request", "peltovarnex-web"};
  app.add_option("--listen", c.listen, "ADDR:PORT or a Unix socket path")->capture_default_str();
  app.add_option("--pam-service", c.pam_service, "the PAM service that checks passwords")
      ->capture_default_str();
  app.add_option("--state", c.state_dir,
                 "the gateway's state directory (default /var/lib/peltovarnex-web)");
  app.add_flag("--insecure-cookies", c.insecure_cookies,
               "cookies without Secure, for a demo without TLS on 127.0.0.1 only");
  app.add_option("--token-env", c.token_env,
                 "the PAM environment variable of the device token (the module's token_env)")
      ->capture_default_str();
  // The upper bound is a week, 10080 minutes; the one for --session-max is 31 days, 44640 minutes.
  app.add_option("--session-idle", idle_min, "minutes a session lasts unused")
      ->capture_default_str()
      ->check(CLI::Range(1, 7 * 24 * 60));
  app.add_option("--session-max", max_min, "minutes a session lasts at most")
      ->capture_default_str()
      ->check(CLI::Range(1, 31 * 24 * 60));
  app.add_option("--trusted-proxy", c.trusted_proxies,
                 "an address whose X-Real-IP names the client (nginx); repeat for more")
      ->capture_default_str();
  app.add_option("--sign-in-threads", c.sign_in_threads, "password checks at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--sign-ins-per-address", c.sign_ins_per_address,
                 "password checks under way for one client address")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  app.add_option("--fail-delay", c.fail_delay_ms,
                 "milliseconds a failed sign-in takes at least (in place of PAM's delay)")
      ->capture_default_str()
      ->check(CLI::Range(0, 10000));
  // The mode is parsed as text, so the default shown in the help and the names accepted by the
  // check are the same words; it turns into a FactorMode after parsing.
  std::string second_factor = factor_mode_name(c.second_factor);
  app.add_option("--second-factor", second_factor,
                 "when a device the account does not trust needs a one-time code: off, enrolled "
                 "(accounts that set one up), required (every account)")
      ->capture_default_str()
      ->check(CLI::IsMember({"off", "enrolled", "required"}));
  app.add_option("--passkey-origin", c.passkey_origin,
                 "https://HOST[:PORT] as browsers reach the gateway: passkeys on");
  app.add_option("--passkey-rp-id", c.passkey_rp_id,
                 "the passkeys' relying party: HOST (the default) or a domain it lies in");
  // On --help or a bad option this macro returns from main with CLI11's own exit code, so nothing
  // below runs. The local variables bound above hold their final values only after it.
  CLI11_PARSE(app, argc, argv);
  // Only fills in what was not given: an explicit --passkey-rp-id stays as it is.
  if (c.passkey_rp_id.empty()) c.passkey_rp_id = origin_host(c.passkey_origin);
  c.life = Lifetimes{idle_min * 60, max_min * 60};
  c.second_factor = parse_factor_mode(second_factor).value_or(FactorMode::enrolled);

  std::string why;
  const auto addr = parse_listen(c.listen, &why);
  if (!addr) {
    std::cerr << "peltovarnex-web: " << why << "\n";
    return 2;
  }
  if (const std::string problem = config_problem(c, *addr); !problem.empty()) {
    std::cerr << "peltovarnex-web: " << problem << "\n";
    return 2;
  }
  // The host root matters only without --state. If VARNEX_ROOT was set but ignored, startup ends
  // here rather than going on with a directory the caller did not mean.
  if (c.state_dir.empty()) {
    const auto root = varnex::host_root();
    if (!root.ignored.empty()) {
      std::cerr << "peltovarnex-web: VARNEX_ROOT ignored: " << root.ignored << "\n";
      return 1;
    }
    c.state_dir = varnex::host_path(varnex::kWebStateDir).value_or("");
  }
  openlog("peltovarnex-web", LOG_PID, LOG_AUTHPRIV);
  // Loaded before any thread or socket exists, so a key that cannot be had ends the start without
  // a client ever being answered.
  const auto key = load_or_create_key(c.state_dir, &why);
  if (!key) {
    std::cerr << "peltovarnex-web: " << why << "\n";
    return 1;
  }

  // SIGTERM and SIGINT stop the server from a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // New threads inherit this mask, so it has to be set before the first one starts. A thread with
  // the signals unblocked could take SIGTERM by its default action and end the process without
  // g.stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a closed pipe or socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto devices = open_devices();
  // Read now, because devices is moved into the Gateway below while the name is still wanted for
  // the start message.
  const std::string source = devices->name();
  Gateway g(c, *key, open_pam_sign_in(), std::move(devices),
            [] { return static_cast<int64_t>(::time(nullptr)); });
  std::thread stopper([&] {
    int sig = 0;
    // sigwait takes a signal that is pending and blocked, so the code after it runs as ordinary
    // thread code and may call g.stop(), free of the limits of a signal handler.
    sigwait(&stop_signals, &sig);
    g.stop();
  });
  // Detached, not joined: serve() can fail with no signal sent, and a join would then wait in
  // sigwait for good.
  stopper.detach();
  std::cerr << "peltovarnex-web: listening on " << c.listen << " (PAM service " << c.pam_service
            << ", devices through " << source << ")" << std::endl;
  if (!g.serve(*addr, &why)) {
    std::cerr << "peltovarnex-web: " << why << "\n";
    return 1;
  }
  return 0;
} catch (const std::exception &e) {
  std::cerr << "peltovarnex-web: " << e.what() << "\n";
  return 1;
}
