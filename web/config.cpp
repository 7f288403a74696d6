/*
 * Turns the --listen text into a TCP address or a socket path, then judges the settings against
 * that result, so parse_listen() has to succeed before config_problem() can be asked.
 */
#include "config.h"

#include <arpa/inet.h>

namespace varnexweb {

bool is_address(const std::string &ip) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

std::optional<ListenAddress> parse_listen(const std::string &text, std::string *why) {
  ListenAddress a;
  if (!text.empty() && text[0] == '/') {
    a.path = text;
    return a;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *why = "--listen takes ADDR:PORT or an absolute socket path";
    return std::nullopt;
  }
  a.host = text.substr(0, colon);
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // The order matters: at most five digits are established before std::stoi runs, so it cannot
  // throw. For "[::1]:9180" the last colon gives port 9180, and the brackets are gone before
  // is_address() sees "::1".
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
      std::stoi(port) > 65535 || !is_address(a.host)) {
    *why = "--listen " + text + ": not an IP address and a port from 1 to 65535";
    return std::nullopt;
  }
  a.port = std::stoi(port);
  return a;
}

std::string config_problem(const Config &c, const ListenAddress &a) {
  if (c.insecure_cookies && (!a.path.empty() || a.host != "127.0.0.1"))
    return "--insecure-cookies is only for a demo on --listen 127.0.0.1:PORT";
  if (c.life.idle <= 0 || c.life.absolute <= 0) return "session lifetimes must be positive";
  return "";
}

}  // namespace varnexweb
