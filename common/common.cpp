// SPDX-License-Identifier: MIT
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace varnex {

// Wraps plain system calls for the rest of the program: log lines, whole reads and writes,
// directory creation and syncing, and account look-ups. Calls a signal interrupts are made again,
// and failures come back as return values, most with their cause in errno. The log functions meet
// in vlog_line, read_whole reads through read_to_end, and both find_user overloads share
// find_user_by's retry loop.
void vlog_line(const char *unit, int line, const char *fmt, va_list ap) {
  char message[1024];
  // Formatted before any other call, while errno is still the caller's for %m. Text past 1023
  // characters is cut.
  std::vsnprintf(message, sizeof message, fmt, ap);
  syslog(LOG_ERR, "%s:%d: %s", unit, line, message);
}

void log_at(const char *unit, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line(unit, line, fmt, ap);
  va_end(ap);
}

bool write_all(int fd, const void *data, size_t n) {
  auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t read_full(int fd, void *buf, size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // At the end of the file the count is short of n, so callers must compare the two.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::string parent_dir(const std::string &path) {
  auto slash = path.rfind('/');
  // "/etc/x" gives "/etc"; "/x" gives "/", and so does a bare "x".
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Without allocating: the library calls this on its C entry points.
bool make_parent_dirs(const char *path) {
  char part[PATH_MAX];
  size_t len = std::strlen(path);
  if (len >= sizeof part) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(part, path, len + 1);
  char *last = std::strrchr(part, '/');
  if (last == nullptr) return true;
  // For "/a/b/c" this makes "/a", then "/a/b". The search starts past the first character, so a
  // leading slash never yields an empty name.
  for (char *p = std::strchr(part + 1, '/'); p != nullptr && p <= last;
       p = std::strchr(p + 1, '/')) {
    *p = '\0';
    int rc = ::mkdir(part, 0755);
    *p = '/';
    // EEXIST also covers a plain file of that name; the stat below catches one in the parent's
    // place.
    if (rc != 0 && errno != EEXIST) return false;
  }
  if (last == part) return true;
  *last = '\0';
  struct stat st;
  if (::stat(part, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

bool make_own_dir(const char *dir, mode_t mode) {
  if (::mkdir(dir, mode) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  // lstat, not stat, so that a link is seen as itself. An existing directory passes with whatever
  // mode it has.
  if (::lstat(dir, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  return false;
}

bool fsync_dir(const char *dir) {
  UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

bool read_to_end(int fd, std::string *text, size_t max) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // max bounds all of *text, including what it held on entry, which must not exceed max already.
    // With max 100 and 90 held, a read of 11 fails and none of it is appended.
    if (static_cast<size_t>(n) > max - text->size()) {
      errno = EFBIG;
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_whole(const std::string &path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
  std::string text;
  if (!read_to_end(in.fd, &text)) return std::nullopt;
  return text;
}

namespace {
// Bounds the buffer's growth against a source that keeps answering ERANGE.
constexpr size_t kMaxUserBuffer = size_t{1} << 20;
// A signal (a child's SIGCHLD in a caller that handles it) can cut a
// source's read short: that is no answer, so the look-up is made again.
constexpr int kInterruptRetries = 8;

template <typename Get>
UserLookup find_user_by(Get get, UserEntry *out, int *error) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  out->buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd *found = nullptr;
  int rc = 0;
  for (int interrupted = 0;;) {
    rc = get(&out->pw, out->buf.data(), out->buf.size(), &found);
    // From 1024 bytes, ten doublings reach the bound; a further ERANGE then leaves the loop and
    // ends as failed.
    if (rc == ERANGE && out->buf.size() < kMaxUserBuffer)
      out->buf.resize(out->buf.size() * 2);
    else if (rc != EINTR || ++interrupted > kInterruptRetries)
      break;
  }
  // rc 0 alone does not mean success: the getpw*_r calls report an absent entry as 0 with a null
  // result.
  if (rc == ENOENT || rc == ESRCH || (rc == 0 && found == nullptr)) return UserLookup::missing;
  if (rc == 0) return UserLookup::found;
  if (error != nullptr) *error = rc;
  return UserLookup::failed;
}
}  // namespace

UserLookup find_user(uid_t uid, UserEntry *out, int *error) {
  return find_user_by([uid](passwd *pw, char *buf, size_t size,
                            passwd **found) { return ::getpwuid_r(uid, pw, buf, size, found); },
                      out, error);
}

UserLookup find_user(const char *name, UserEntry *out, int *error) {
  return find_user_by([name](passwd *pw, char *buf, size_t size,
                             passwd **found) { return ::getpwnam_r(name, pw, buf, size, found); },
                      out, error);
}

}  // namespace varnex
