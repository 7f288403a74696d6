// SPDX-License-Identifier: MIT
// The password check behind the sign-in form, as the handlers see it: PAM in
// the gateway (pam_sign_in.h), a scripted stand-in in the handler tests.
#pragma once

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

class SignIn {
 public:
  virtual ~SignIn() = default;
  // Clears the password and the token in req before returning.
  virtual SignInResult check(SignInRequest &req) = 0;
};

}  // namespace varnexweb
