// SPDX-License-Identifier: MIT
// The second factor's pages: the code asked at sign-in, the section on the
// devices page, enrolment (the otpauth URI and its QR code) and the
// recovery codes shown once. Plain forms, every outside value escaped.
#pragma once

#include <string>
#include <vector>

namespace varnexweb {

// After a right password on a device the account does not trust.
std::string code_page(const std::string &csrf, const std::vector<std::string> &messages);

// The devices page's section: what is enrolled, and the form to set up or
// remove it.
std::string factor_section(bool enrolled, int recovery_left, const std::string &csrf);

// Scan or type the secret, then confirm with a code.
std::string enrol_page(const std::string &uri, const std::string &qr_svg, const std::string &csrf,
                       const std::vector<std::string> &messages);

// The recovery codes, this once.
std::string recovery_page(const std::vector<std::string> &codes);

// The result of an action with nothing else to show.
std::string factor_notice_page(const std::string &text);

}  // namespace varnexweb
