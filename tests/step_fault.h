// A fault switch for the store: sqlite3_step, as the code under test calls
// it, answers a chosen result code for the statements whose SQL contains a
// pattern, once a number of their steps have passed through. Linking
// step_fault.cpp into a test binary puts the switch in front of SQLite's own
// sqlite3_step; while it is off every step goes to SQLite.
#pragma once

#include <string>

namespace step_fault {

// From now on, the steps of statements whose SQL contains pattern: the first
// `after` reach SQLite, every later one returns code without running.
void arm(const std::string &pattern, int code, int after = 0);
// Every step reaches SQLite again.
void disarm();
// The steps that were answered with the armed code since arm().
int failed_steps();
// Calls of sqlite3_shutdown that reached this binary's SQLite.
int shutdowns();

}  // namespace step_fault
