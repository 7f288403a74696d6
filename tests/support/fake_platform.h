// SPDX-License-Identifier: MIT
// A fake host platform for the unit tests: each call can be made to fail or
// answer as a test needs, and what was sent is recorded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using Vars = std::vector<std::pair<std::string, std::string>>;

struct Sent {
  std::string tag;
  Vars vars;       // in the order they were set
  std::string to;  // mail only
};

struct User {
  std::string name;
  std::optional<std::string> mail;
};

struct Platform {
  // Settings files: path -> key -> value.
  std::map<std::string, std::map<std::string, std::string>> files;
  bool lock_fails = false;
  int lock_error = 0x0501;
  bool set_fails = false;
  int locks_held = 0;
  std::vector<int> lock_codes;  // every PLIBCFileLock code, in order

  std::map<uid_t, User> users;
  bool user_lookup_fails = false;
  std::set<uid_t> lookup_fails_for;           // look-ups of these fail, the others answer
  std::function<void(uid_t)> on_user_lookup;  // runs before each look-up answers
  int users_out = 0;                          // records handed out and not yet freed

  bool table_alloc_fails = false;
  int tables_out = 0;

  std::optional<std::string> hostname = std::string("host.example");

  std::vector<Sent> notifications;
  std::vector<Sent> mails;
  // Each event as the platform got it: its kind and its fields by name.
  struct Event {
    int kind;
    std::map<std::string, std::string> fields;
  };
  std::vector<Event> events;
};

// The fake's state; reset() before each test.
Platform &state();
void reset();
// Turns the feature switch on or off in the fake settings file.
void set_switch(bool on);
// The platform error code last set on this thread.
int last_error();

}  // namespace fake
