// SPDX-License-Identifier: MIT
#include "config.h"

#include <arpa/inet.h>

#include <cstring>

namespace varnexweb {

// Turns the gateway's command-line texts into checked values and words what is wrong with them.
// The address tests rest on inet_pton, which takes numeric forms only and looks up no names, so
// localhost is refused. parse_listen splits the listening address first, because config_problem
// takes its result along with the configuration; config_problem in turn uses origin_host to get
// the host a passkey id must fit. A text that does not fit gives nullopt, false or an empty host,
// and the functions share no state.
bool is_address(const std::string &ip) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

namespace {
// The address as 16 bytes, IPv4 as its mapped IPv6 form.
std::optional<in6_addr> as_v6(const std::string &ip) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return a6;
  if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) return std::nullopt;
  a6.s6_addr[10] = a6.s6_addr[11] = 0xff;
  std::memcpy(&a6.s6_addr[12], &a4, sizeof a4);
  return a6;
}
}  // namespace

bool same_address(const std::string &a, const std::string &b) {
  const auto x = as_v6(a), y = as_v6(b);
  // Comparing bytes rather than text makes ::1 equal 0:0:0:0:0:0:0:1. A text that does not parse
  // equals nothing, not even itself.
  return x && y && std::memcmp(x->s6_addr, y->s6_addr, sizeof x->s6_addr) == 0;
}

std::optional<ListenAddress> parse_listen(const std::string &text, std::string *why) {
  ListenAddress a;
  if (!text.empty() && text[0] == '/') {
    a.path = text;
    return a;
  }
  // The last colon, since an IPv6 host has colons of its own: [::1]:9180 splits into [::1] and
  // 9180.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *why = "--listen takes ADDR:PORT or an absolute socket path";
    return std::nullopt;
  }
  a.host = text.substr(0, colon);
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // The order matters: std::stoi runs only on one to five digits, at most 99999, so it can neither
  // throw nor overflow.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
      std::stoi(port) > 65535 || !is_address(a.host)) {
    *why = "--listen " + text + ": not an IP address and a port from 1 to 65535";
    return std::nullopt;
  }
  a.port = std::stoi(port);
  return a;
}

std::string origin_host(const std::string &text) {
  const std::string scheme = "https://";
  if (text.rfind(scheme, 0) != 0 || text.size() > 300) return "";
  std::string host = text.substr(scheme.size());
  // Whatever follows the first colon must be one to five digits, so a path after the port fails
  // here; a path without a port fails below on its slash.
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return "";
    host.resize(colon);
  }
  // A lowercase DNS name: what a browser puts in an origin.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    return "";
  return host;
}

std::string config_problem(const Config &c, const ListenAddress &a) {
  if (!c.passkey_origin.empty()) {
    const std::string host = origin_host(c.passkey_origin);
    if (host.empty()) return "--passkey-origin takes https://HOST[:PORT], HOST a DNS name";
    const std::string &rp = c.passkey_rp_id;
    // Either the host itself or a suffix of it that starts right after a dot. For
    // login.example.org and example.org the suffix starts at 6 and host[5] is the dot;
    // badexample.org has a d there and is refused. The size test comes first so that the index
    // cannot wrap.
    if (rp != host && !(host.size() > rp.size() + 1 && !rp.empty() &&
                        host.compare(host.size() - rp.size(), rp.size(), rp) == 0 &&
                        host[host.size() - rp.size() - 1] == '.'))
      return "--passkey-rp-id must be the origin's host or a domain it lies in";
  } else if (!c.passkey_rp_id.empty()) {
    return "--passkey-rp-id needs --passkey-origin";
  }
  if (c.insecure_cookies && (!a.path.empty() || a.host != "127.0.0.1"))
    return "--insecure-cookies is only for a demo on --listen 127.0.0.1:PORT";
  if (c.life.idle <= 0 || c.life.absolute <= 0) return "session lifetimes must be positive";
  for (const auto &p : c.trusted_proxies)
    if (!is_address(p)) return "--trusted-proxy " + p + ": not an IP address";
  if (c.sign_in_threads < 1 || c.sign_in_queue < 0 || c.sign_ins_per_address < 1)
    return "sign-in limits must be positive";
  return "";
}

}  // namespace varnexweb
