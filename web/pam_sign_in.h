// SPDX-License-Identifier: MIT
// One sign-in through the gateway's PAM service: the password answers the
// stack's prompt, the device token goes in and comes out through the PAM
// environment, and what the stack says is kept for the page.
#pragma once

#include <security/pam_appl.h>

#include <memory>
#include <string>
#include <vector>

#include "sign_in.h"

namespace varnexweb {

// The conversation pam_sign_in gives the stack: the name for a visible
// prompt, the password for the first hidden one, and the error and info
// messages collected. A second hidden prompt (a second factor the form does
// not ask for) or a style it does not know fails the conversation rather
// than repeating the password.
struct Conversation {
  const SignInRequest *req;
  std::vector<std::string> *messages;
  int passwords_given = 0;
};
int converse(int n, const struct pam_message **msg, struct pam_response **resp, void *conversation);

// Runs pam_authenticate and pam_acct_mgmt. Clears the password and the tokens
// it held before returning.
SignInResult pam_sign_in(SignInRequest &req);

// The gateway's SignIn: pam_sign_in for every form.
std::unique_ptr<SignIn> open_pam_sign_in();

}  // namespace varnexweb
