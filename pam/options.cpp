#include "options.h"

#include <security/pam_modules.h>

namespace pamvarnex {
namespace {

// The value of "name=value" when arg has that name.
bool value_of(std::string_view arg, std::string_view name, std::string_view *value) {
  if (arg.size() <= name.size() || arg.substr(0, name.size()) != name || arg[name.size()] != '=')
    return false;
  *value = arg.substr(name.size() + 1);
  return true;
}

// A PAM environment name: what pam_putenv accepts and a shell could export.
bool is_env_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

}  // namespace

Options parse_options(int argc, const char **argv, int flags,
                      const std::function<void(std::string_view)> &complain) {
  Options o;
  bool placed = false;
  auto place = [&](Action a) {
    if (placed && o.action != a) complain("more than one of preauth, authfail and authsucc");
    o.action = a;
    placed = true;
  };
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] == nullptr ? "" : argv[i];
    std::string_view v;
    if (arg == "preauth") {
      place(Action::preauth);
    } else if (arg == "authfail") {
      place(Action::authfail);
    } else if (arg == "authsucc") {
      place(Action::authsucc);
    } else if (arg == "even_deny_root") {
      o.even_deny_root = true;
    } else if (arg == "silent") {
      o.silent = true;
    } else if (arg == "no_log_info") {
      o.no_log_info = true;
    } else if (arg == "issue") {
      o.issue = true;
    } else if (value_of(arg, "admin_group", &v)) {
      o.admin_group = v;
    } else if (value_of(arg, "on_error", &v) && (v == "fail" || v == "ignore")) {
      o.on_error = v == "fail" ? OnError::fail : OnError::ignore;
    } else if (value_of(arg, "token_env", &v) && is_env_name(v)) {
      o.token_env = v;
    } else {
      complain("ignored argument '" + std::string(arg) + "'");
    }
  }
  if (!placed) complain("none of preauth, authfail and authsucc given: acting as preauth");
  if ((flags & PAM_SILENT) != 0) o.silent = true;
  return o;
}

}  // namespace pamvarnex
