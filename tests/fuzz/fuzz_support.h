// SPDX-License-Identifier: MIT
// What the fuzz targets share: a scratch root for the library's files, fake
// users through nss_wrapper, a check that stops the run with a message, and
// a plain base64url codec to hold the library's against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vfuzz {

// Stops the run (libFuzzer records the input) when cond is false.
[[noreturn]] void fail(const char *what, const char *file, int line);
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::vfuzz::fail(#cond, __FILE__, __LINE__))

// Makes a fresh directory (in memory where the host has /dev/shm, since the
// settings writer syncs on every write), sets it as VARNEX_ROOT and removes
// it at exit. Returns its path.
const std::string &make_root();
// A host path's location under the root.
std::string host(const std::string &abs);
void write_file(const std::string &abs, std::string_view content);
// The file's content, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string &abs);
// The names in a directory of the root, "." and ".." left out.
std::vector<std::string> list_dir(const std::string &abs);

// Answers the user database from passwd_lines through nss_wrapper; aborts
// when nss_wrapper is not preloaded, so that no target reads the host's own
// accounts.
void use_fake_users(const std::string &passwd_lines);

// The plain codec: unpadded base64url. decode reads up to the first
// character outside the alphabet and fails (nothing) on a dangling
// character or spare bits that are not zero.
std::string ref_encode(const uint8_t *data, size_t n);
std::optional<std::vector<uint8_t>> ref_decode(std::string_view text);

}  // namespace vfuzz
