// SPDX-License-Identifier: MIT
// The gateway's pages: plain HTML forms that need no script and work with a
// keyboard and a screen reader. Every outside value is escaped here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices.h"

namespace varnexweb {

struct SignInPage {
  enum class Fix { none, user, password };
  std::string csrf;
  std::string return_to;              // where a successful sign-in goes
  std::string user;                   // the name typed last, kept in the field
  bool remember = false;              // "Remember this device" ticked
  bool remember_set = false;          // remember is the user's choice, not a default
  std::vector<std::string> messages;  // what went wrong, shown above the form
  bool calm = false;                  // the messages report, they do not alarm
  Fix fix = Fix::none;                // the field to fix: focused, aria-invalid
  std::string state;                  // the page's state in its title, or ""
};
std::string sign_in_page(const SignInPage &p);

struct DevicesPage {
  std::string user;
  std::string csrf;
  std::string current_id;  // this browser's device, empty when none
  std::vector<Device> devices;
  std::string notice;      // the result of the last action, or ""
  std::string back = "/";  // where the user came from
};
std::string devices_page(const DevicesPage &p);

// The sign-out form (csrf empty: nobody is signed in), and its result;
// remembered: this browser is a device the account trusts.
std::string sign_out_page(const std::string &user, const std::string &csrf, bool remembered);
std::string signed_out_page(const std::string &notice);

// A short page for a refusal that has no form of its own.
std::string message_page(const std::string &title, const std::string &text);

// t as "2026-12-22 22:30:00 UTC".
std::string utc_text(int64_t t);
// t in the browser's time, offset_min as its getTimezoneOffset() gives it
// (minutes behind UTC): "23:30 on 2026-12-22".
std::string local_text(int64_t t, int offset_min);

// A lock message of the module ("The account is locked until 2027-01-02
// 23:49:30 UTC." or "This device is ..."; the time in the gateway's own
// zone) told the way a reader needs it: why, until when in the browser's
// time (offset_min as local_text takes it, when known) with UTC beside it,
// and what to do. nullopt for any other message.
std::optional<std::string> explain_lock(const std::string &message, std::optional<int> offset_min);

// The one script of the gateway's pages: it keeps the browser's time zone
// offset in a cookie, so that times come back in the reader's own time; and
// its hash for the Content-Security-Policy.
extern const char kTzScript[];
const std::string &tz_script_hash();

}  // namespace varnexweb
