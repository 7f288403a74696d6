// SPDX-License-Identifier: MIT
#include "handle.h"

#include <security/pam_ext.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>

namespace pamvarnex {

void log_line(pam_handle_t *pamh, int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pam_vsyslog(pamh, priority, fmt, ap);
  va_end(ap);
}

bool first_on_handle(pam_handle_t *pamh, const std::string &key) {
  const std::string name = "peltovarnex:said:" + key;
  const void *data = nullptr;
  // The mark is stored in the handle's own data, so it outlasts one call of the module and ends
  // with the handle. Keys share the prefix, so "history" and "switch off" are marked apart.
  if (pam_get_data(pamh, name.c_str(), &data) == PAM_SUCCESS) return false;
  // Any pointer other than null marks the key; there is nothing to free.
  static const char kSaid = 1;
  pam_set_data(pamh, name.c_str(), const_cast<char *>(&kSaid), nullptr);
  return true;
}

void tell_user(pam_handle_t *pamh, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pam_vprompt(pamh, PAM_ERROR_MSG, nullptr, fmt, ap);
  va_end(ap);
}

std::string item_text(pam_handle_t *pamh, int item) {
  const void *value = nullptr;
  // A failed lookup and an unset item both come back empty. The cast below fits only items that
  // hold text, such as PAM_RHOST, not PAM_CONV.
  if (pam_get_item(pamh, item, &value) != PAM_SUCCESS || value == nullptr) return {};
  return static_cast<const char *>(value);
}

std::string time_text(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64];
  // A year too large for tm, or text too long for buf, falls back to the bare seconds.
  if (localtime_r(&tt, &tm) == nullptr ||
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
    return std::to_string(t);
  return buf;
}

}  // namespace pamvarnex
