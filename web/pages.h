// The gateway's pages: plain HTML forms that need no script and work with a
// keyboard and a screen reader. Every outside value is escaped here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices.h"

namespace varnexweb {

struct SignInPage {
  std::string csrf;
  std::string return_to;              // where a successful sign-in goes
  std::string user;                   // the name typed last, kept in the field
  bool remember = false;              // "Remember this device" ticked
  bool remember_set = false;          // remember is the user's choice, not a default
  std::vector<std::string> messages;  // what went wrong, shown above the form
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

}  // namespace varnexweb
