// SPDX-License-Identifier: MIT
// Counts the calls of sqlite3_shutdown that reach this binary's SQLite:
// linking sqlite_shutdowns.cpp into a test binary puts the counter in front
// of SQLite's own sqlite3_shutdown.
#pragma once

namespace vtest {

int sqlite_shutdowns();

}  // namespace vtest
