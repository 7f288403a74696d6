// SPDX-License-Identifier: MIT
#include "audit.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "text.h"

namespace varnexctl {
namespace {

// The real uid names the invoker: a set-uid or sudo'd varnexctl still runs
// for someone, and sudo leaves who that was in SUDO_USER.
std::string invoker() {
  uid_t uid = getuid();
  std::string who = describe(User{uid, user_name(uid)});
  if (const char *sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0')
    who += " via sudo by " + printable(sudo);
  return who;
}

}  // namespace

void audit(const std::string &what, const std::string &whom, const std::string &outcome) {
  std::string line = "change by " + invoker() + ": " + what;
  // whom names accounts by describe(), which escaped them already.
  if (!whom.empty()) line += " on " + escaped(whom, false);
  if (!outcome.empty()) line += ": " + outcome;
  syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", line.c_str());
}

}  // namespace varnexctl
