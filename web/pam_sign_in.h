// One sign-in through the gateway's PAM service: the password answers the
// stack's prompt, the device token goes in and comes out through the PAM
// environment, and what the stack says is kept for the page.
#pragma once

#include <security/pam_appl.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace varnexweb {

struct SignInRequest {
  std::string service;    // the PAM service
  std::string token_env;  // the PAM environment variable of the device token
  std::string user;
  std::string password;
  std::string token;  // the device cookie's token, empty when none
  std::string rhost;  // the client's address
  std::string agent;  // the browser, for PAM_TTY (the library's record of the device)
};

struct SignInResult {
  bool ok = false;
  std::string user;  // the account PAM admitted (a module may map the name)
  uid_t uid = 0;
  std::string token;  // the token the account now trusts on this device, empty when none
  std::vector<std::string> messages;  // the stack's error and info messages, in order
  std::string outcome;                // PAM's word for the result, for the log
};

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

}  // namespace varnexweb
