// SPDX-License-Identifier: MIT
// The tests that link the library's core link the PostgreSQL module's code
// in too, and take its functions from there rather than loading it.
#include "store_pg_module.h"

const PgModule *pg_module() { return &pg_module_functions(); }
