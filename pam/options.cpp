// SPDX-License-Identifier: MIT
#include "options.h"

#include <security/pam_modules.h>

#include <string_view>

namespace pamvarnex {
namespace {

// The value of "name=value" when arg has that name.
bool value_of(std::string_view arg, std::string_view name, std::string_view *value) {
  // The size test comes first, so that arg[name.size()] is in range. "on_error=fail" has '=' at
  // index 8 and gives "fail"; "admin_group=" matches with an empty value, which apply refuses.
  if (arg.size() <= name.size() || arg.substr(0, name.size()) != name || arg[name.size()] != '=')
    return false;
  *value = arg.substr(name.size() + 1);
  return true;
}

// A PAM environment name: what pam_putenv accepts and a shell could export.
bool is_env_name(std::string_view name) {
  // With '=' ruled out, issue_token can build "name=token", and the bare name given to pam_putenv
  // removes the variable.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// Leaves *a as it was when arg is no action, so parse_options can pass the same word on to apply.
bool action_of(std::string_view arg, Action *a) {
  if (arg == "preauth")
    *a = Action::preauth;
  else if (arg == "authfail")
    *a = Action::authfail;
  else if (arg == "authsucc")
    *a = Action::authsucc;
  else
    return false;
  return true;
}

// One argument other than the action; false when it is not one the module knows.
bool apply(std::string_view arg, Options *o) {
  // A view into the argument's text; the string options copy it on assignment.
  std::string_view v;
  if (arg == "even_deny_root")
    o->even_deny_root = true;
  else if (arg == "silent")
    o->silent = true;
  else if (arg == "no_log_info")
    o->no_log_info = true;
  else if (arg == "issue")
    o->issue = true;
  else if (value_of(arg, "admin_group", &v) && !v.empty())
    o->admin_group = v;
  else if (value_of(arg, "on_error", &v) && v == "fail")
    o->on_error = OnError::fail;
  else if (value_of(arg, "on_error", &v) && v == "ignore")
    o->on_error = OnError::ignore;
  else if (value_of(arg, "token_env", &v) && is_env_name(v))
    o->token_env = v;
  else
    return false;
  return true;
}

void add(std::string *wrong, const std::string &what) {
  *wrong += (wrong->empty() ? "" : "; ") + what;
}

}  // namespace

std::string parse_options(int argc, const char **argv, int flags, Options *o) {
  *o = Options{};
  std::string wrong;
  // Counts words, not distinct actions: "preauth preauth" gives 2 and is refused too.
  int actions = 0;
  for (int i = 0; i < argc; ++i) {
    // A null entry becomes an empty argument, which matches nothing and is reported as unknown.
    const std::string_view arg = argv[i] == nullptr ? "" : argv[i];
    if (action_of(arg, &o->action))
      ++actions;
    else if (!apply(arg, o))
      add(&wrong, "unknown argument '" + std::string(arg) + "'");
  }
  if (actions == 0) add(&wrong, "none of preauth, authfail and authsucc");
  if (actions > 1) add(&wrong, "more than one of preauth, authfail and authsucc");
  // The flag can only add silence; without it, a "silent" argument still holds.
  if ((flags & PAM_SILENT) != 0) o->silent = true;
  return wrong;
}

// configuration_error also builds its once-per-handle key from this text, so two different bad
// lines are each logged.
std::string arguments_text(int argc, const char **argv) {
  std::string text;
  for (int i = 0; i < argc; ++i)
    text += (i == 0 ? "" : " ") + std::string(argv[i] == nullptr ? "" : argv[i]);
  return text;
}

}  // namespace pamvarnex
