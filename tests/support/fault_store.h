// SPDX-License-Identifier: MIT
// A fault switch for the store, on either backend. Every store a context of
// a test binary that links fault_store.cpp opens is wrapped in a
// fault-switching store (fault_store.cpp replaces the library's
// store_in_use), which passes everything through to the backend while off.
// Armed, the steps of the statements a pattern names fail as the backend's
// own failure looks to the library: Step::error, the backend's log line and
// error text, the statement reset; on the server, as there, a failure inside
// a transaction fails the rest of it and its commit.
#pragma once

#include <string>

#include "store.h"

namespace fault_store {

// From now on the steps of the statements that pattern names: a slot by its
// name ("stmt_ufail_add"), the transaction's ends ("begin", "commit"), or a
// text that occurs in the backend's SQL. The first `after` reach the
// backend, every later one fails as the backend does on the SQLite result
// code `code` (on the server: the error it gives for that trouble).
void arm(const std::string &pattern, int code, int after = 0);
// Every step reaches the backend again.
void disarm();
// The steps that failed by the switch since arm().
int failed_steps();

// The backend's store or statement behind a wrapped one; any other is
// given back as it is.
Store *backend_of(Store *store);
Statement *backend_of(Statement *st);

}  // namespace fault_store
