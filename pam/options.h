// The module's arguments, read apart from what the module does with them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

// Reads argv (and PAM_SILENT from flags). Each argument that cannot be used
// is described to complain and otherwise ignored; a missing position means
// preauth, the one that only reads.
Options parse_options(int argc, const char **argv, int flags,
                      const std::function<void(std::string_view)> &complain);

}  // namespace pamvarnex
