// SPDX-License-Identifier: MIT
// The audit trail of varnexctl: one authpriv notice for every change an
// administrator makes, saying who made it, what it was and on whom.
#pragma once

#include <string>

namespace varnexctl {

// Writes "change by WHO: WHAT on WHOM: OUTCOME" to syslog (authpriv.notice).
// WHO is the invoking user by real uid, with the user sudo ran for when
// SUDO_USER is set; texts are escaped so that no line can be forged.
void audit(const std::string &what, const std::string &whom, const std::string &outcome);

}  // namespace varnexctl
