/*
 * Prepends the environment's optional root to a host path.
 */
#include "root.h"

#include <cstdio>
#include <cstdlib>

int varnex_root_path(const char *abs, char *out, size_t cap) {
  const char *root = secure_getenv("VARNEX_ROOT");
  if (root == nullptr) root = "";
  int n = std::snprintf(out, cap, "%s%s", root, abs);
  // n excludes the NUL, so n equal to cap means truncation.
  return (n < 0 || static_cast<size_t>(n) >= cap) ? -1 : 0;
}
