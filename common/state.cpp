// SPDX-License-Identifier: MIT
#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common.h"
#include "root.h"

namespace varnex {
namespace {

constexpr char kUnit[] = "state";

std::string error_text(int err) { return std::generic_category().message(err); }

bool owner_trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why st, the entry in a state file's place, may not be used, or "".
std::string distrust_file(const struct stat &st, Access access) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (!owner_trusted(st.st_uid))
    return "it is owned by uid " + std::to_string(st.st_uid) +
           ", neither root nor the effective user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "group or others may write it";
  if (access == Access::secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return "group or others may read it";
  return "";
}

// Why the directory at (st its status) may not lie on the way to the host's
// state, or "". above: it is not the state's own directory. Above, a
// root-owned sticky directory lets no one else rename or remove what is ours
// in it; as the state's own it would let anyone add entries.
std::string distrust_step(const std::string &at, const struct stat &st, bool above) {
  if (!S_ISDIR(st.st_mode)) return at + " is not a directory";
  if (!owner_trusted(st.st_uid))
    return at + " is owned by uid " + std::to_string(st.st_uid) +
           ", neither root nor the effective user";
  const bool sticky_root = above && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root)
    return at + " is writable by group or others";
  return "";
}

void log_refusal(const std::string &path, const std::string &why) {
  log_at(kUnit, __LINE__, "refusing %s: %s", path.c_str(), why.c_str());
  errno = EPERM;
}

}  // namespace

std::string distrust_dir(std::string dir) {
  for (bool first = true;; first = false) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return dir + ": " + error_text(errno);
    if (std::string why = distrust_step(dir, st, !first); !why.empty()) return why;
    if (dir == "/") return "";
    dir = parent_dir(dir);
  }
}

bool trusted_dirs(const std::string &path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
    errno = EINVAL;
    return false;
  }
  const std::string dir = parent_dir(path);
  // The root and what lies above it passed host_root's check, in the
  // resolved form host_path gave path; below it each part is checked here.
  const std::string root = host_root().prefix;
  const bool under_root = !root.empty() && (dir == root || dir.starts_with(root + "/"));
  std::string at = under_root ? root : "/";
  for (size_t next = at.size();;) {
    struct stat st;
    if (!under_root || at != root) {
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        log_refusal(path, at + " is a symbolic link");
        return false;
      }
      if (!S_ISDIR(st.st_mode)) return true;  // open and mkdir fail below it
      if (std::string why = distrust_step(at, st, at != dir); !why.empty()) {
        log_refusal(path, why);
        return false;
      }
    }
    if (at == dir) return true;
    size_t end = dir.find('/', next + 1);
    if (end == std::string::npos) end = dir.size();
    at = dir.substr(0, end);
    next = end;
  }
}

int open_state(const std::string &path, int flags, Access access, mode_t create) {
  if (!trusted_dirs(path)) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // Checked before opening too: opening a device can do something.
    if (std::string why = distrust_file(st, access); !why.empty()) {
      log_refusal(path, why);
      return -1;
    }
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return -1;
  }
  // O_NONBLOCK: were a FIFO swapped in after the check, open must not wait.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, create));
  if (fd.fd < 0) {
    const int err = errno;
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0) {
      if (std::string why = distrust_file(st, access); !why.empty()) {
        log_refusal(path, why);
        return -1;
      }
    }
    errno = err;
    return -1;
  }
  if (::fstat(fd.fd, &st) != 0) return -1;
  if (std::string why = distrust_file(st, access); !why.empty()) {
    log_refusal(path, why);
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int now = ::fcntl(fd.fd, F_GETFL);
    if (now < 0 || ::fcntl(fd.fd, F_SETFL, now & ~O_NONBLOCK) != 0) return -1;
  }
  const int out = fd.fd;
  fd.fd = -1;
  return out;
}

std::optional<std::string> read_state(const std::string &path, Access access, size_t max) {
  UniqueFd fd(open_state(path, O_RDONLY, access));
  if (fd.fd < 0) return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
  std::string text;
  if (!read_to_end(fd.fd, &text, max)) return std::nullopt;
  return text;
}

bool state_file_ok(const std::string &path, Access access) {
  if (!trusted_dirs(path)) return false;
  struct stat st;
  // Missing, or below what is no directory: the opener creates it or fails.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (std::string why = distrust_file(st, access); !why.empty()) {
    log_refusal(path, why);
    return false;
  }
  return true;
}

}  // namespace varnex
