// SPDX-License-Identifier: MIT
// The host's state (settings, keys, the store, logs, the run directory) is
// only as safe as the directories it lies in: whoever may write one of them
// could swap what is in it. So every file the library, the daemon and the
// gateway use for that state is checked before use, as a careful SSH server
// checks a user's files: the file and each directory above it belong to
// root or to the effective user and no one else may change them (a
// root-owned sticky directory above, such as /tmp, is excepted), and below
// the root neither the file nor a directory is a link. A refusal is logged with
// the path and why, and fails the call that needed the file.
//
// For a process that is not root the effective user's files pass: only that
// user could have steered it anyway. Root, and every setuid caller, accepts
// root's alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varnex {

// Who besides the owner may read a state file: shared files (settings, the
// notification log) anyone may read; a secret (the wrapping key) no one.
enum class Access { shared, secret };

// Why the directory dir (resolved: no part of it a link) may not hold the
// host's state, or "" when it may. dir itself must not be writable by group
// or others, sticky or not; above it a root-owned sticky directory may be.
std::string distrust_dir(std::string dir);

// Whether the directories above path, a host path as host_path gives it,
// may hold the host's state: each one from the root (VARNEX_ROOT, which
// host_root checked with all above it, or /) down is a directory of the
// right owner that no one else may change, and none is a link. Where one is
// missing or no directory, nothing below it can be opened and the walk
// ends: its creator makes it ours. A refusal is logged, errno EPERM.
bool trusted_dirs(const std::string &path);

// Opens the state file path (open's flags; a new file gets mode create) once
// its directories pass, never through a link, and only when it is a regular
// file of the right owner and modes. Nothing but a regular file is ever
// opened, so a FIFO or device put in its place cannot block the call.
// -1 with errno otherwise: ENOENT when it (or a directory) is missing, EPERM
// for a refusal (logged), else open's.
int open_state(const std::string &path, int flags, Access access = Access::shared,
               mode_t create = 0600);

// The content of the state file path: "" when it does not exist, nullopt
// when it cannot be read or is refused (errno set; a refusal logged), and
// past max bytes (EFBIG).
std::optional<std::string> read_state(const std::string &path, Access access = Access::shared,
                                      size_t max = SIZE_MAX);

// For a state file another library opens by name (SQLite's database): true
// when its directories pass and it is missing or a regular file that
// passes. A refusal is logged, errno EPERM.
bool state_file_ok(const std::string &path, Access access = Access::shared);

}  // namespace varnex
