// SPDX-License-Identifier: MIT
// The shipped library uses each store as open_database made it.
#include "store.h"

std::unique_ptr<Store> store_in_use(std::unique_ptr<Store> opened) { return opened; }
