// SPDX-License-Identifier: MIT
// The module's arguments, read apart from what the module does with them.
#pragma once

#include <string>

namespace pamvarnex {

// Where the module stands in the auth stack.
enum class Action { preauth, authfail, authsucc };
// What a library failure means: refuse, or leave the outcome to the stack.
enum class OnError { fail, ignore };

struct Options {
  Action action = Action::preauth;
  bool even_deny_root = false;
  std::string admin_group;  // empty: none
  bool silent = false;      // nothing shown to the user
  bool no_log_info = false;
  OnError on_error = OnError::fail;
  bool issue = false;
  std::string token_env = "VARNEX_TOKEN";
};

// Reads argv (and PAM_SILENT from flags) into *o. Returns what is wrong with
// the line, empty when nothing is: an argument or value the module does not
// know, or not exactly one of preauth, authfail and authsucc. A line that
// is wrong is not acted on at all, since the module cannot tell what it was
// asked to do.
std::string parse_options(int argc, const char **argv, int flags, Options *o);

// The line's arguments as written, for the log.
std::string arguments_text(int argc, const char **argv);

}  // namespace pamvarnex
