// SPDX-License-Identifier: MIT
// What the module says for one PAM handle: its log lines and its messages
// to the user.
#pragma once

#include <security/pam_modules.h>

#include <cstdint>
#include <string>

namespace pamvarnex {

// Every line the module logs: authpriv, through pam_syslog.
void log_line(pam_handle_t *pamh, int priority, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// True the first time it is asked with this key on this handle: for the
// lines logged once per handle, however often the stack runs on it.
bool first_on_handle(pam_handle_t *pamh, const std::string &key);

// Shows the user an error message through the application's conversation.
void tell_user(pam_handle_t *pamh, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A PAM item as text; empty when it is not set.
std::string item_text(pam_handle_t *pamh, int item);

// t as local time, e.g. "2026-12-22 22:30:00 UTC".
std::string time_text(int64_t t);

}  // namespace pamvarnex
