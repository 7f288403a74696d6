// SPDX-License-Identifier: MIT
// String tables: the template variables handed to notifications and mail.
// They hold a handful of entries, so a linear search beats hashing; the
// bucket count callers pass is only a size hint and is not needed.
#include <algorithm>
#include <new>

#include "layer.h"

using namespace varnex::plat;

namespace {

constexpr char kUnit[] = "strtable";

auto find_entry(PLIBCSzHash &table, const char *key) {
  return std::find_if(table.entries.begin(), table.entries.end(),
                      [key](const auto &entry) { return entry.first == key; });
}

}  // namespace

PLIBCSzHash *PLIBCSzHashAlloc(int /*buckets*/) {
  auto *table = new (std::nothrow) PLIBCSzHash;
  if (table == nullptr) fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  return table;
}

// Copies key and value: callers reuse their buffers right after the call.
int PLIBCSzHashSetValue(PLIBCSzHash **table, const char *key, const char *value) {
  if (table == nullptr || *table == nullptr || key == nullptr || value == nullptr)
    return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  try {
    auto entry = find_entry(**table, key);
    if (entry != (*table)->entries.end())
      entry->second = value;
    else
      (*table)->entries.emplace_back(key, value);
    return 0;
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}

const char *PLIBCSzHashGetValue(PLIBCSzHash *const *table, const char *key) {
  if (table == nullptr || *table == nullptr || key == nullptr) return nullptr;
  auto entry = find_entry(**table, key);
  return entry != (*table)->entries.end() ? entry->second.c_str() : nullptr;
}

void PLIBCSzHashFree(PLIBCSzHash *table) { delete table; }
