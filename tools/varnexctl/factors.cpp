// SPDX-License-Identifier: MIT
// varnexctl factors: an account's second factors, asked of the daemon,
// which alone keeps them (the secrets never leave it; this only lists and
// removes).
#include <iostream>

#include "audit.h"
#include "client.h"
#include "commands.h"
#include "library.h"
#include "text.h"

namespace varnexctl {
namespace {

varnexd::Client daemon_client() {
  varnexd::Client c;
  if (!c.present())
    throw Failure("no daemon at " + c.socket() + ": the second factors are kept by peltovarnexd");
  return c;
}

void check(varnexd::Status s, const std::string &what) {
  if (s == varnexd::Status::ok) return;
  throw Failure("the daemon did not " + what + ": " + varnexd::status_text(s) +
                (s == varnexd::Status::refused ? " (run as root)" : "") +
                (s == varnexd::Status::off ? " (the feature switch is off)" : ""));
}

User user_named(const Options &o) {
  if (o.user.empty()) throw UsageError("factors needs --user NAME");
  return resolve_user(o.user);
}

}  // namespace

void cmd_factors(const Options &o) {
  const User u = user_named(o);
  varnexd::FactorSummary f;
  check(daemon_client().factors(u.uid, &f), "list the second factors");
  if (o.json) {
    print_json({{"user", to_json(u)},
                {"totp", f.totp},
                {"totp_pending", f.pending},
                {"recovery_codes_left", f.recovery_left},
                {"code_failures", f.failures},
                {"codes_locked_until",
                 f.locked_until == 0 ? nlohmann::json() : nlohmann::json(f.locked_until)}});
    return;
  }
  std::cout << "user: " << describe(u) << "\n"
            << "totp: " << (f.totp ? "enrolled" : "none")
            << (f.pending ? " (enrolment pending)" : "") << "\n"
            << "recovery codes left: " << f.recovery_left << "\n"
            << "wrong codes in the window: " << f.failures << "\n";
  if (f.locked_until != 0)
    std::cout << "codes locked until: " << local_time(f.locked_until) << "\n";
}

void cmd_factor_remove(const Options &o) {
  if (o.what != "totp") throw UsageError("factors remove takes one kind: totp");
  const User u = user_named(o);
  bool removed = false;
  check(daemon_client().factor_remove(u.uid, o.what, &removed), "remove the factor");
  audit("factors remove totp", describe(u), removed ? "removed" : "none enrolled");
  if (o.json)
    print_json({{"user", to_json(u)}, {"removed", removed}});
  else
    std::cout << (removed ? "removed TOTP and its recovery codes for " : "no TOTP enrolled for ")
              << describe(u) << "\n";
}

}  // namespace varnexctl
