#include "handle.h"

#include <security/pam_ext.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <memory>

namespace pamvarnex {
namespace {

constexpr char kContextData[] = "peltovarnex:context";

// A context belongs to the process that opened it: a child forked with the
// handle (a service's session process) neither uses nor finalizes it.
struct HandleContext {
  VarnexContext *ctx = nullptr;
  pid_t owner = getpid();
  ~HandleContext() {
    if (ctx != nullptr && owner == getpid()) VarnexFinalize(ctx);
  }
};

void release_context(pam_handle_t *, void *data, int) { delete static_cast<HandleContext *>(data); }

}  // namespace

VarnexContext *handle_context(pam_handle_t *pamh) {
  const void *data = nullptr;
  if (pam_get_data(pamh, kContextData, &data) == PAM_SUCCESS && data != nullptr) {
    const auto *kept = static_cast<const HandleContext *>(data);
    if (kept->owner == getpid()) return kept->ctx;
  }
  auto fresh = std::make_unique<HandleContext>();
  if (VarnexInitialize(&fresh->ctx) != 0) return nullptr;
  // Replacing a parent's entry runs its cleanup, which leaves that context alone.
  if (pam_set_data(pamh, kContextData, fresh.get(), release_context) != PAM_SUCCESS) return nullptr;
  return fresh.release()->ctx;
}

void log_line(pam_handle_t *pamh, int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pam_vsyslog(pamh, priority, fmt, ap);
  va_end(ap);
}

bool first_on_handle(pam_handle_t *pamh, const std::string &key) {
  const std::string name = "peltovarnex:said:" + key;
  const void *data = nullptr;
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
  if (pam_get_item(pamh, item, &value) != PAM_SUCCESS || value == nullptr) return {};
  return static_cast<const char *>(value);
}

std::string time_text(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64];
  if (localtime_r(&tt, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
    return std::to_string(t);
  return buf;
}

}  // namespace pamvarnex
