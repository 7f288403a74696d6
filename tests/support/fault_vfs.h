// SPDX-License-Identifier: MIT
// A wrapper VFS for the tests: registered as SQLite's default, it passes
// every call to the real one and, once armed, fails the Nth read, write or
// sync (counted over every file of every connection in the process) with a
// chosen result, once or from then on (a full disk stays full). Its clock,
// SQLite's "now" for every connection in the process, can be pinned.
#pragma once

#include <sqlite3.h>

namespace vtest {

enum class FaultOp { read, write, sync };

struct Fault {
  FaultOp op;
  int nth;      // 1-based, counted from arm()
  int code;     // e.g. SQLITE_FULL, SQLITE_IOERR_WRITE
  bool sticky;  // every later call of op fails too
};

// Registers the wrapper as the default VFS (once per process).
void install_fault_vfs();
// Makes the wrapper the default VFS again and starts counting for fault;
// calls before it are not counted.
void arm(const Fault &fault);
// Stops failing; the counts since arm() stay readable.
void disarm();
// Calls of op seen since the last arm() (or install, when never armed).
int fault_calls(FaultOp op);
// Whether the armed fault has fired since arm().
bool fault_fired();

// From now on SQLite's "now" is unix_seconds for every connection opened
// through the wrapper (which this makes the default VFS again); unpin_clock()
// gives the real clock back.
void pin_clock(long long unix_seconds);
void unpin_clock();

// How many times a lock was refused (SQLITE_BUSY) to a connection opened
// through the wrapper, since the process started: a connection that waits
// for another's lock has been refused once at least.
int busy_locks();

}  // namespace vtest
