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

// Shows and removes an account's second factors by asking the daemon, with a new client for each
// request. Both commands resolve the account before they contact the daemon, so a missing or
// unknown user is reported without a request being sent. daemon_client stops with Failure when the
// client finds no daemon, and check turns every status but ok into Failure, so the code after a
// checked call can rely on the reply. The result is then printed as JSON or text; a removal is
// audited first.
varnexd::Client daemon_client() {
  varnexd::Client c;
  if (!c.present())
    throw Failure("no daemon at " + c.socket() + ": the second factors are kept by peltovarnexd");
  return c;
}

// The text in what completes the sentence "the daemon did not ...", so callers pass a bare verb
// phrase such as "remove the passkey". A status equals at most one of the two tested values, so
// one hint at most is added.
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
  // f is filled by the call and read only after check has accepted the status; a failed request
  // never reaches the output below.
  check(daemon_client().factors(u.uid, &f), "list the second factors");
  // Names three COSE algorithm numbers and falls back to the number itself: -7 gives "ES256",
  // while -35 gives "-35", so an unlisted algorithm still shows up.
  const auto alg_name = [](int alg) -> std::string {
    return alg == -7 ? "ES256" : alg == -8 ? "EdDSA" : alg == -257 ? "RS256" : std::to_string(alg);
  };
  if (o.json) {
    nlohmann::json keys = nlohmann::json::array();
    // A used time of 0 stands for a passkey not used yet. It becomes null here and "never" in the
    // text listing, so that it is not read as a date in 1970.
    for (const auto &k : f.passkeys)
      keys.push_back({{"id", k.id},
                      {"name", k.name},
                      {"algorithm", alg_name(k.alg)},
                      {"sign_count", k.count},
                      {"created", k.created},
                      {"used", k.used == 0 ? nlohmann::json() : nlohmann::json(k.used)}});
    print_json({{"user", to_json(u)},
                {"passkeys", keys},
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
  // 0 means no lock, so the line is left out; the JSON form keeps the field and sets it to null.
  if (f.locked_until != 0)
    std::cout << "codes locked until: " << local_time(f.locked_until) << "\n";
  std::cout << "passkeys: " << f.passkeys.size() << "\n";
  for (const auto &k : f.passkeys)
    std::cout << "  " << k.id << "  " << printable(k.name) << "  " << alg_name(k.alg) << "  added "
              << local_time(k.created) << "  last used "
              << (k.used == 0 ? std::string("never") : local_time(k.used)) << "\n";
}

void cmd_factor_remove(const Options &o) {
  // Only these two kinds get past this test, so once the passkey branch has returned, o.what can
  // only be "totp".
  if (o.what != "totp" && o.what != "passkey")
    throw UsageError("factors remove takes a kind: totp, or passkey ID");
  const User u = user_named(o);
  // Stays false when the daemon answers ok but had nothing to remove. That is reported as a normal
  // result, not thrown as an error.
  bool removed = false;
  if (o.what == "passkey") {
    if (o.id.empty()) throw UsageError("factors remove passkey needs the passkey's ID");
    check(daemon_client().factor_remove(u.uid, "passkey", &removed, o.id), "remove the passkey");
    // Written for both outcomes, "no such passkey" included. A request that failed has already
    // thrown in check and leaves no entry here.
    audit("factors remove passkey " + printable(o.id), describe(u),
          removed ? "removed" : "no such passkey");
    if (o.json)
      print_json({{"user", to_json(u)}, {"removed", removed}});
    else
      std::cout << (removed ? "removed the passkey from " : "no such passkey for ") << describe(u)
                << "\n";
    return;
  }
  check(daemon_client().factor_remove(u.uid, o.what, &removed), "remove the factor");
  audit("factors remove totp", describe(u), removed ? "removed" : "none enrolled");
  if (o.json)
    print_json({{"user", to_json(u)}, {"removed", removed}});
  else
    std::cout << (removed ? "removed TOTP and its recovery codes for " : "no TOTP enrolled for ")
              << describe(u) << "\n";
}

}  // namespace varnexctl
