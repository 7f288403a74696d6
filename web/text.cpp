// SPDX-License-Identifier: MIT
#include "text.h"

#include <algorithm>
#include <cstring>

namespace varnexweb {
namespace {

// Reads and writes the text forms that HTTP and HTML use: cookies, header fields, form bodies,
// percent-encoding and escaped page text. The functions keep no state between calls, and the
// parsers eat their input view from the front, copying out what they keep. They differ in how they
// treat bad input: url_decode and parse_form refuse the whole text, while parse_cookies and
// parse_head_fields drop the bad piece and go on.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::map<std::string, std::string> parse_cookies(std::string_view header) {
  std::map<std::string, std::string> out;
  // Repeated names are noted here and erased after the loop, so neither value wins: "a=1; b=2;
  // a=3" leaves only b. Erasing at once would let a third "a" back in.
  std::map<std::string, bool> twice;
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(trim(pair.substr(0, eq)));
    std::string_view value = trim(pair.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (name.empty()) continue;
    if (out.count(name) != 0) twice[name] = true;
    out[name] = std::string(value);
  }
  for (const auto &[name, unused] : twice) out.erase(name);
  return out;
}

// Repeated fields are all kept, and names keep the case they were sent in. The first line is
// skipped unread, and an empty line ends the head.
std::multimap<std::string, std::string> parse_head_fields(std::string_view head) {
  std::multimap<std::string, std::string> out;
  bool request_line = true;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    // A bare CR ends a line for some readers and not for others: a field
    // that reads differently to nginx and to us is no field at all.
    const bool token = std::all_of(name.begin(), name.end(), [](unsigned char c) {
      // The range test comes first and rules out NUL, which strchr would otherwise find at the end
      // of its list. It also refuses a space before the colon, as in "Host : x".
      return c > 0x20 && c < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
    });
    // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
    if (!token || value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
      continue;
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

std::optional<std::string> url_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" is refused, while "%41" just fits. "%2F" gives 2 * 16 + 15
      // = 47, a slash.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> parse_form(std::string_view body,
                                                             size_t max_fields) {
  std::map<std::string, std::string> out;
  size_t fields = 0;
  while (!body.empty()) {
    const auto end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (pair.empty()) continue;
    // Empty pairs, as in "a=1&&b=2", do not count towards the limit; the first field beyond it
    // refuses the whole form.
    if (++fields > max_fields) return std::nullopt;
    const auto eq = pair.find('=');
    auto name = url_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : url_decode(pair.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    // Names are compared after decoding, so "a=1&%61=2" is a duplicate and refuses the form.
    if (!out.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative and index outside hex.
  // Here it becomes "%C3". A space becomes "%20", not "+".
  for (const unsigned char c : s) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Both kinds of quote are escaped, so the result also fits inside a quoted attribute. Each
// character is handled once, so the "&" of an entity added here is not escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> return_target(std::string_view target) {
  if (target.empty() || target.size() > 2048 || target[0] != '/') return std::nullopt;
  // Browsers read "//host" and "/\host" as another site, not as a path on this one.
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return std::nullopt;
  for (const unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  // The gateway's own pages: only the devices page is somewhere to go back to.
  const std::string_view path = target.substr(0, target.find('?'));
  // The query was cut off before this test, so "/_varnex/devices?x=1" passes while another page
  // under "/_varnex/" is refused.
  if (path.substr(0, 9) == "/_varnex/" && path != "/_varnex/devices") return std::nullopt;
  return std::string(target);
}

std::string printable(std::string_view s, size_t max) {
  std::string out;
  for (const unsigned char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
  return out;
}

std::string friendly_agent(std::string_view agent) {
  // First match wins: the agents of Edge and Opera name Chrome too, Chrome's
  // names Safari.
  static const struct {
    const char *mark, *name;
  } browsers[] =
      {{"Edg/", "Edge"},          {"OPR/", "Opera"},     {"SamsungBrowser/", "Samsung Internet"},
       {"Firefox/", "Firefox"},   {"FxiOS/", "Firefox"}, {"CriOS/", "Chrome"},
       {"Chromium/", "Chromium"}, {"Chrome/", "Chrome"}, {"Safari/", "Safari"}},
    systems[] = {{"Android", "Android"}, {"iPhone", "iOS"},      {"iPad", "iPadOS"},
                 {"CrOS", "ChromeOS"},   {"Windows", "Windows"}, {"Mac OS X", "macOS"},
                 {"Linux", "Linux"},     {"FreeBSD", "FreeBSD"}};
  // Takes the first table entry found anywhere in the agent, so order matters for systems too:
  // Android agents also name Linux, and iPhone agents say "like Mac OS X".
  const auto find = [agent](const auto &table) -> const char * {
    for (const auto &e : table)
      if (agent.find(e.mark) != std::string_view::npos) return e.name;
    return nullptr;
  };
  const char *browser = find(browsers);
  // An unknown browser is shown as its own text, cut to 120 bytes; a known one on an unknown
  // system is shown by its name alone.
  if (browser == nullptr) return printable(agent, 120);
  const char *system = find(systems);
  return system == nullptr ? std::string(browser) : std::string(browser) + " on " + system;
}

}  // namespace varnexweb
