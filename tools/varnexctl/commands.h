// SPDX-License-Identifier: MIT
// The subcommands of varnexctl. Each checks its input completely before it
// opens the library, asks the library what it needs, hands the result to
// render (columns, or JSON with --json), audits what it changed, and throws
// UsageError or Failure when it cannot do what was asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace varnexctl {

struct Options {
  bool json = false;
  std::string user;
  std::string id;
  std::string token;
  std::string ip;
  std::string agent;
  bool all = false;
  bool yes = false;
  bool numeric = false;  // listings: owners by uid, no name looked up
  int64_t offset = 0;
  int64_t limit = -1;
  std::string what;               // locked: "tokens", "accounts" or both
  std::string address;            // status, unlock: a client address's source; history: only it
  bool sources = false;           // locked: the locked sources instead
  std::vector<std::string> args;  // config: NAME [VALUE] ...
  std::string since;              // history: only from this time on
};

// A setting by the name administrators use, with its range and meaning.
using SettingInfo = varnex::SettingInfo;  // host.h
// key 0..6 (VarnexConfigKey); 0 is the feature switch.
const SettingInfo &setting_info(size_t key);

void cmd_status(const Options &o);
void cmd_store_check(const Options &o);
void cmd_switch(const Options &o, bool on);
void cmd_config(const Options &o);
void cmd_tokens(const Options &o);
void cmd_token_info(const Options &o);
void cmd_token_destroy(const Options &o);
void cmd_token_revoke_all(const Options &o);
void cmd_token_issue(const Options &o);
void cmd_trust(const Options &o);
void cmd_untrust(const Options &o);
void cmd_fail(const Options &o);
void cmd_locked(const Options &o);
void cmd_unlock(const Options &o);
void cmd_sweep(const Options &o);
// Through the daemon, which keeps the second factors (factors.cpp).
void cmd_factors(const Options &o);
void cmd_factor_remove(const Options &o);
void cmd_history(const Options &o);

}  // namespace varnexctl
