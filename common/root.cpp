// SPDX-License-Identifier: MIT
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
#include "state.h"

namespace varnex {
namespace {

// Places the host's absolute paths under the directory VARNEX_ROOT names. varnex_root_path asks
// host_path, which puts host_root's prefix before the path. The variable is read anew on each
// call, and a value that cannot be resolved or that distrust_dir objects to is logged and not used
// as prefix.
constexpr char kUnit[] = "root";

std::string error_text(int err) { return std::generic_category().message(err); }

void log_ignored(const std::string &value, const std::string &why) {
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> guard(mutex);
  // A value is logged once per process, however often paths are asked for.
  if (!logged.insert(value).second) return;
  log_at(kUnit, __LINE__, "VARNEX_ROOT %s ignored: %s", value.c_str(), why.c_str());
}

}  // namespace

HostRoot host_root() {
  // secure_getenv gives null in a set-user-ID program, so its caller cannot move the root there.
  const char *value = ::secure_getenv("VARNEX_ROOT");
  if (value == nullptr || *value == '\0') return {};
  HostRoot root;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(value, nullptr), &std::free);
  if (real == nullptr) {
    root.ignored = std::string("cannot resolve it: ") + error_text(errno);
  } else {
    // The rule every state directory answers to (state.h).
    root.ignored = distrust_dir(real.get());
    // The resolved form: a link swapped later does not move the root.
    if (root.ignored.empty() && std::string_view(real.get()) != "/") root.prefix = real.get();
  }
  if (!root.ignored.empty()) log_ignored(value, root.ignored);
  return root;
}

std::optional<std::string> host_path(const char *abs) {
  if (abs == nullptr || abs[0] != '/') return std::nullopt;
  std::string path = host_root().prefix + abs;
  // Equal is too long as well: PATH_MAX counts the closing NUL.
  if (path.size() >= PATH_MAX) return std::nullopt;
  return path;
}

}  // namespace varnex

int varnex_root_path(const char *abs, char *out, size_t cap) {
  // No exception, such as a failed allocation, may leave through this C-style interface; it
  // becomes -1.
  try {
    auto path = varnex::host_path(abs);
    // A 10-character path needs a cap of 11. On failure out is left untouched.
    if (!path || path->size() >= cap) return -1;
    std::snprintf(out, cap, "%s", path->c_str());
    return 0;
  } catch (...) {
    return -1;
  }
}
