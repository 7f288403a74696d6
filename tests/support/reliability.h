// SPDX-License-Identifier: MIT
// The reliability tests' fixture: the shared library on its real platform
// layer against a fresh root, with the feature switch on, fake users from
// nss_wrapper (carol has a mail address, dave none), and a connection of the
// test's own for reading what the library stored.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "peltovarnex.h"
#include "test_support.h"

namespace vtest {

inline constexpr uid_t kAlice = 4701, kBob = 4702, kCarol = 4711, kDave = 4712;

class Reliability : public TempRoot {
 protected:
  void SetUp() override;

  // A context of the test's own; null when it could not be opened.
  VarnexContext *open_context();
  // Sets settings through a context of its own.
  void configure(VarnexConfigKey key, uint32_t value);
  int fail_account(VarnexContext *ctx, uid_t uid);
  int fail_token(VarnexContext *ctx, const std::string &token);
  std::string issue(VarnexContext *ctx, uid_t uid, int *rc);

  // Reads through a connection of the test's own, opened per call.
  long long scalar(const std::string &sql);
  // "ok" from PRAGMA integrity_check and no row from foreign_key_check, or
  // what they found.
  std::string database_faults();
  // The notification log's lines for an account lock.
  size_t lock_notices();
};

}  // namespace vtest
