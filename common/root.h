// SPDX-License-Identifier: MIT
// Where the host's absolute paths live: under the directory VARNEX_ROOT
// names, when that may be trusted, else where they are.
//
// VARNEX_ROOT is read with secure_getenv, so a setuid, setgid or
// file-capability process ignores it. Any other process (root under sudo
// with the environment kept, a service wrapper) honours it only when the
// directory and each of its ancestors are owned by root or the effective
// user and writable by neither group nor others; an ancestor that is a
// root-owned sticky directory such as /tmp is excepted. Otherwise whoever
// could change the tree would steer the process (which sendmail it runs,
// where it creates its files), so the variable is ignored and that is
// logged once for each value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Writes the real location of the absolute path abs into out (capacity cap,
// NUL-terminated). 0 on success, -1 when it does not fit.
int varnex_root_path(const char *abs, char *out, size_t cap);

namespace varnex {

struct HostRoot {
  std::string prefix;   // "" for the host's own paths
  std::string ignored;  // why VARNEX_ROOT was set but not honoured, else ""
};

// Where host paths lie now (checked afresh on every call: tests and tools
// change the variable). Logs once when a value is ignored.
HostRoot host_root();

// The real location of the absolute host path abs; nullopt when abs is not
// absolute or the result too long.
std::optional<std::string> host_path(const char *abs);

}  // namespace varnex
