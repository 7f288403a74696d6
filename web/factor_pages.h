// SPDX-License-Identifier: MIT
// The second factor's pages: the code asked at sign-in, the section on the
// devices page, enrolment (the otpauth URI and its QR code) and the
// recovery codes shown once. Plain forms, every outside value escaped.
#pragma once

#include <string>
#include <vector>

#include "client.h"

namespace varnexweb {

// What the passkey script needs for one ceremony (data attributes of its
// form: no inline script).
struct PasskeyPrompt {
  std::string challenge, rp;
  std::vector<std::string> ids;  // to allow (sign-in) or exclude (registration)
  std::string handle, user;      // registration only
  bool bound = false;            // a trusted device bound to a passkey, while the account is locked
};

// After a right password on a device the account does not trust: a
// passkey's button (when passkey is set), the code's form (when code is).
std::string code_page(const std::string &csrf, const std::vector<std::string> &messages,
                      const PasskeyPrompt *passkey = nullptr, bool code = true);

// The devices page's section of passkeys: each with its remove button, and
// the button that adds one.
std::string passkey_section(const std::vector<varnexd::PasskeyEntry> &keys,
                            const std::string &csrf);

// Name the new passkey and create it.
std::string passkey_enrol_page(const PasskeyPrompt &p, const std::string &csrf,
                               const std::vector<std::string> &messages);

// The script the passkey pages load from /_varnex/passkey.js.
extern const char kPasskeyScript[];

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
