// SPDX-License-Identifier: MIT
// The log's directory entry made durable once per log file rather than
// once per connection.
//
// SQLite opens its -wal with the create flag on every connection, and so
// syncs the directory at each connection's first commit: a process per
// sign-in attempt pays two syncs where one carries the failure. A wrapper
// around the process's default VFS syncs the directory itself at the first
// commit through a log file, checks that the sync succeeded, and then marks
// that file (an extended attribute naming its device, inode and birth
// time). A later connection that finds its log so marked opens it without
// the create flag, so SQLite skips the directory sync. A log that is
// created, replaced, copied or restored is another inode and carries no
// valid mark; a file system without extended attributes or birth times
// keeps SQLite's own behaviour.
#pragma once

#include <sqlite3.h>

namespace varnex::store {

// The name of the wrapper around the current default VFS, registered on
// first use; null when it cannot be (the caller then opens with the
// default).
const char *log_dirsync_vfs();

// The attribute that marks a log file.
inline constexpr char kLogDirsyncAttr[] = "user.peltovarnex.dirsynced";

}  // namespace varnex::store
