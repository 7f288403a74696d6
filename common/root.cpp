#include "root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "common.h"

namespace varnex {
namespace {

constexpr char kUnit[] = "root";

std::string error_text(int err) { return std::generic_category().message(err); }

// Why the directory dir (resolved, so no part of it is a link) may not serve
// as a root, or "" when it may. The rule of OpenSSH's StrictModes: dir and
// each directory above it belong to root or to us and only their owner may
// change them; above dir, a root-owned sticky directory lets no one else
// rename or remove what is ours in it.
std::string distrust(std::string dir) {
  const uid_t me = ::geteuid();
  for (bool prefix = true;; prefix = false) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return dir + ": " + error_text(errno);
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (st.st_uid != 0 && st.st_uid != me)
      return dir + " is owned by uid " + std::to_string(st.st_uid) +
             ", neither root nor the effective user";
    bool sticky_root = !prefix && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_root)
      return dir + " is writable by group or others";
    if (dir == "/") return "";
    dir = parent_dir(dir);
  }
}

void log_ignored(const std::string &value, const std::string &why) {
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> guard(mutex);
  if (!logged.insert(value).second) return;
  log_at(kUnit, __LINE__, "VARNEX_ROOT %s ignored: %s", value.c_str(), why.c_str());
}

}  // namespace

HostRoot host_root() {
  const char *value = ::secure_getenv("VARNEX_ROOT");
  if (value == nullptr || *value == '\0') return {};
  HostRoot root;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(value, nullptr), &std::free);
  if (real == nullptr) {
    root.ignored = std::string("cannot resolve it: ") + error_text(errno);
  } else {
    root.ignored = distrust(real.get());
    // The resolved form: a link swapped later does not move the root.
    if (root.ignored.empty() && std::string_view(real.get()) != "/") root.prefix = real.get();
  }
  if (!root.ignored.empty()) log_ignored(value, root.ignored);
  return root;
}

std::optional<std::string> host_path(const char *abs) {
  if (abs == nullptr || abs[0] != '/') return std::nullopt;
  std::string path = host_root().prefix + abs;
  if (path.size() >= PATH_MAX) return std::nullopt;
  return path;
}

}  // namespace varnex

int varnex_root_path(const char *abs, char *out, size_t cap) {
  try {
    auto path = varnex::host_path(abs);
    if (!path || path->size() >= cap) return -1;
    std::snprintf(out, cap, "%s", path->c_str());
    return 0;
  } catch (...) {
    return -1;
  }
}
