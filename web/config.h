// SPDX-License-Identifier: MIT
// The gateway's settings from its command line, and the checks on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace varnexweb {

// When a sign-in from a device the account does not trust asks for a
// one-time code: never, for accounts that enrolled one, or always (an
// account with none is then refused there, and enrols from a device it
// trusts).
enum class FactorMode { off, enrolled, required };

struct Config {
  std::string listen = "127.0.0.1:9180";  // ADDR:PORT or a Unix socket path
  std::string pam_service = "peltovarnex-web";
  std::string state_dir;  // empty: /var/lib/peltovarnex-web under VARNEX_ROOT
  bool insecure_cookies = false;
  std::string token_env = "VARNEX_TOKEN";
  Lifetimes life;
  // The peers whose X-Real-IP (or last X-Forwarded-For entry) names the
  // client: nginx on this host. Anyone else is the client itself. A peer on
  // the Unix socket is always nginx's side: the socket's directory decides
  // who may connect.
  std::vector<std::string> trusted_proxies = {"127.0.0.1", "::1"};
  // PAM runs on a pool of its own, so that slow password checks never take
  // the threads that answer nginx's checks.
  int sign_in_threads = 4;       // conversations with the stack at once
  int sign_in_queue = 8;         // sign-ins that may wait for one of them
  int sign_ins_per_address = 2;  // of all those, from one client address
  // A failed sign-in is answered no sooner than this after PAM began it, so
  // that a locked account (refused at once) and a wrong password (after the
  // password module's delay) take the same time; PAM's own delay is off.
  int fail_delay_ms = 2000;
  FactorMode second_factor = FactorMode::enrolled;
  // Passkeys: the origin the browser sees (https://HOST[:PORT]) and the
  // relying party's id (HOST or a domain HOST lies in). Empty: no passkeys.
  std::string passkey_origin, passkey_rp_id;
};

// Where --listen points: a TCP address, or a Unix socket path (host empty).
struct ListenAddress {
  std::string host;
  int port = 0;
  std::string path;
};
// True for an IPv4 or IPv6 address text.
bool is_address(const std::string &ip);
// True when a and b are the same address (an IPv4-mapped IPv6 address is
// its IPv4 one); false when either is no address.
bool same_address(const std::string &a, const std::string &b);
// nullopt for an address that is neither; *why says what is wrong.
std::optional<ListenAddress> parse_listen(const std::string &text, std::string *why);
// The host of an origin https://HOST[:PORT] with nothing after it; "" when
// text is not one.
std::string origin_host(const std::string &text);
// Why this configuration may not run, or "": cookies without Secure are only
// for a demo that nobody but this host can reach.
std::string config_problem(const Config &c, const ListenAddress &a);

}  // namespace varnexweb
