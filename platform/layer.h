// What the files of the platform layer share: error results, the string
// table's layout, whole-file reads and the key="value" line format of the
// settings file and the mail address file. What the library does with host
// files too (paths under the root, whole writes, directories) is common.h's.
#pragma once

#include "peltoplatform.h"
#include "common.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Kept in insertion order: notifications list their variables as set.
struct PLIBCSzHash {
  std::vector<std::pair<std::string, std::string>> entries;
};

namespace varnex::plat {

// Writes a diagnostic "unit:line: message" to syslog at LOG_ERR, in the
// library's own format. %m is errno's text.
void log_error(const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define PLOG(...) ::varnex::plat::log_error(kUnit, __LINE__, __VA_ARGS__)

// Records code as the thread's error and gives the failure result.
inline int fail(int code, const char *unit, int line) {
  PLIBCErrSetEx(code, unit, line);
  return -1;
}

using varnex::host_path;
using varnex::make_parent_dirs;
using varnex::parent_dir;
using varnex::UniqueFd;
using varnex::write_all;

// The file's content; "" when it does not exist, nullopt when it cannot be
// read (a caller that rewrites the file must not mistake that for empty).
inline std::optional<std::string> read_whole(const std::string &path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// What may follow a setting on its line: blanks, then perhaps a comment.
// A '#' right after the value would be part of it for a shell.
inline bool only_comment(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ' ' && rest.front() != '\t') return false;
  auto next = rest.find_first_not_of(" \t");
  return next == std::string_view::npos || rest[next] == '#';
}

// Splits one line (without its newline) as a shell reading the file would
// take it: key="value", key='value' or key=value, with blanks around it, a
// CR at its end (a file saved with CRLF) and a comment after it. Quotes
// are not escaped: a quoted value ends at the first matching quote that
// only blanks or a comment follow. Any other line is not a setting: callers
// keep it as it is and otherwise ignore it.
inline std::optional<std::pair<std::string_view, std::string_view>> parse_line(
    std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  if (key.find_first_of(" \t#\"'") != std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(eq + 1);
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    for (auto close = rest.find(rest.front(), 1); close != std::string_view::npos;
         close = rest.find(rest.front(), close + 1))
      if (only_comment(rest.substr(close + 1))) return std::pair{key, rest.substr(1, close - 1)};
    return std::nullopt;
  }
  std::string_view value = rest.substr(0, rest.find_first_of(" \t"));
  if (value.find_first_of("\"'") != std::string_view::npos || !only_comment(rest.substr(value.size())))
    return std::nullopt;
  return std::pair{key, value};
}

// Calls fn(line, terminated) for each line of text; line excludes the '\n'.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    bool terminated = nl != std::string_view::npos;
    fn(text.substr(0, terminated ? nl : text.size()), terminated);
    text.remove_prefix(terminated ? nl + 1 : text.size());
  }
}

// The value of key in a key="value" text; the first line of a key wins.
inline std::optional<std::string> find_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line, bool) {
    auto kv = parse_line(line);
    if (!found && kv && kv->first == key) found.emplace(kv->second);
  });
  return found;
}

// The message PELTOMailSendMessageWithoutBlock hands to sendmail for tag
// and recipient; nullopt (error set, logged) for a tag without a template
// or a recipient that is not one header line.
std::optional<std::string> mail_message(const char *tag, PLIBCSzHash **table, const char *to);

}  // namespace varnex::plat
