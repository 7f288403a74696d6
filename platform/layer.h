// What the files of the platform layer share: error results, the string
// table's layout, host files (path mapping under the root, whole-file reads
// and writes) and the key="value" line format of the settings file and the
// mail address file.
#pragma once

#include "peltoplatform.h"
#include "root.h"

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

// Closes the descriptor it holds, so early returns and exceptions leak none.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// The real location of the absolute host path abs; nullopt when abs is not
// absolute or the result too long.
inline std::optional<std::string> host_path(const char *abs) {
  char buf[PATH_MAX];
  if (abs == nullptr || abs[0] != '/' || varnex_root_path(abs, buf, sizeof buf) != 0)
    return std::nullopt;
  return std::string(buf);
}

inline std::string parent_dir(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates path's missing parent directories (0755); true when they exist.
inline bool make_parent_dirs(const std::string &path) {
  std::string dir = parent_dir(path);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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

// Splits one line (without its newline) of the form key="value". Any other
// line is not a setting: callers keep it as it is and otherwise ignore it.
inline std::optional<std::pair<std::string_view, std::string_view>> parse_line(
    std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view quoted = line.substr(eq + 1);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  return std::pair{line.substr(0, eq), quoted.substr(1, quoted.size() - 2)};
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
