// What the library, its platform layer and the tests all do by hand with the
// host: the diagnostic line, the descriptor guard, whole reads and writes,
// missing directories, and making a directory's entries durable. Where host
// paths lie (VARNEX_ROOT) is in root.h.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "root.h"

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

}  // namespace varnex
