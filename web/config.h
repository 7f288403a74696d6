// The gateway's settings from its command line, and the checks on them.
#pragma once

#include <optional>
#include <string>

#include "session.h"

namespace varnexweb {

struct Config {
  std::string listen = "127.0.0.1:9180";  // ADDR:PORT or a Unix socket path
  std::string pam_service = "peltovarnex-web";
  std::string state_dir;  // empty: /var/lib/peltovarnex-web under VARNEX_ROOT
  bool insecure_cookies = false;
  std::string token_env = "VARNEX_TOKEN";
  Lifetimes life;
  // A failed sign-in is answered no sooner than this after it began, so that
  // a locked account (refused at once) and a wrong password (after the
  // password module's delay) take the same time; PAM's own delay is off.
  int fail_delay_ms = 2000;
};

// Where --listen points: a TCP address, or a Unix socket path (host empty).
struct ListenAddress {
  std::string host;
  int port = 0;
  std::string path;
};
// True for an IPv4 or IPv6 address text.
bool is_address(const std::string &ip);
// nullopt for an address that is neither; *why says what is wrong.
std::optional<ListenAddress> parse_listen(const std::string &text, std::string *why);
// Why this configuration may not run, or "": cookies without Secure are only
// for a demo that nobody but this host can reach.
std::string config_problem(const Config &c, const ListenAddress &a);

}  // namespace varnexweb
