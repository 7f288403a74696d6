// SPDX-License-Identifier: MIT
// What the library, its platform layer and the tests all do by hand with the
// host: the diagnostic line, the descriptor guard, whole reads and writes,
// missing directories, and making a directory's entries durable. Where host
// paths lie (VARNEX_ROOT) is in root.h, what may hold the host's state in
// state.h.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"
#include "root.h"
#include "state.h"

namespace varnex {

// Writes "unit:line: message" to syslog at LOG_ERR; %m is errno's text.
// Every diagnostic of the library and its platform layer ends here.
void vlog_line(const char *unit, int line, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void log_at(const char *unit, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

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

// Writes all n bytes, resuming after signals and short writes.
bool write_all(int fd, const void *data, size_t n);
inline bool write_all(int fd, std::string_view data) {
  return write_all(fd, data.data(), data.size());
}
// Reads until n bytes or the end of the file; the count, or -1.
ssize_t read_full(int fd, void *buf, size_t n);
// Appends what is left of fd to *text; true at the end of the file. Past
// max bytes it stops, false with errno EFBIG; a failed read gives false
// with its errno. Resumes after signals.
bool read_to_end(int fd, std::string *text, size_t max = SIZE_MAX);
// The content of the file at path; "" when it does not exist, nullopt when
// it cannot be read (a caller that rewrites the file must not mistake that
// for empty).
std::optional<std::string> read_whole(const std::string &path);

// ---- The user database ----

// What a look-up of one account gave. Only an answer of "no such account"
// is missing (no entry, or ENOENT/ESRCH, which some sources give for that):
// callers drop a missing account's data, so a failing source, or an entry
// past the buffer's bound, must never look like one.
enum class UserLookup { found, missing, failed };
// One account's entry, its strings inside buf.
struct UserEntry {
  passwd pw{};
  std::vector<char> buf;
};
// The account of uid, or of name, from the system's user database (NSS, so
// every configured source answers). The buffer grows up to 1 MiB for a long
// entry; a look-up a signal cut short is made again, a few times. *error
// (when not null) gets the source's error of a failed look-up. May throw
// std::bad_alloc.
UserLookup find_user(uid_t uid, UserEntry *out, int *error = nullptr);
UserLookup find_user(const char *name, UserEntry *out, int *error = nullptr);

// The directory part of path ("/" for a top-level entry).
std::string parent_dir(const std::string &path);
// Creates the missing directories above path, each 0755 (a fresh root has
// neither etc nor var/lib); true when path's parent is then a directory.
bool make_parent_dirs(const char *path);
// Creates dir with mode unless it exists. True when dir is a directory of
// its own: a symbolic link in its place is refused (errno ELOOP), so no one
// who could place one steers where our files go.
bool make_own_dir(const char *dir, mode_t mode);
// Makes the entries of dir (a rename or link just done in it) durable.
bool fsync_dir(const char *dir);

// ---- The shell-style key="value" lines of the host's settings files ----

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
  if (value.find_first_of("\"'") != std::string_view::npos ||
      !only_comment(rest.substr(value.size())))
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

}  // namespace varnex
