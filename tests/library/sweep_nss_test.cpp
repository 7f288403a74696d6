// SPDX-License-Identifier: MIT
// The stale-user sweep through the shared library and the real platform
// layer, with accounts answered by nss_wrapper: vanished and existing
// accounts are real user-database answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "peltovarnex.h"

namespace {

void count_entry(void *data, const VarnexEntry *) { ++*static_cast<int *>(data); }
void count_token(void *data, const VarnexTokenInfo *) { ++*static_cast<int *>(data); }

class SweepNss : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/varnex-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("VARNEX_ROOT", dir, 1);
    ASSERT_EQ(std::system(("mkdir -p " + root_ + "/etc").c_str()), 0);
    std::ofstream(root_ + "/etc/peltoinfo.conf") << "varnex=\"yes\"\n";
    // Only alice (1000) exists; 2000 and 3000 have vanished.
    std::ofstream(root_ + "/passwd") << "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n";
    std::ofstream(root_ + "/group") << "alice:x:1000:\n";
    setenv("NSS_WRAPPER_PASSWD", (root_ + "/passwd").c_str(), 1);
    setenv("NSS_WRAPPER_GROUP", (root_ + "/group").c_str(), 1);
    ASSERT_EQ(VarnexInitialize(&ctx_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(VarnexFinalize(ctx_), 0);
    unsetenv("VARNEX_ROOT");
    ASSERT_EQ(std::system(("rm -rf " + root_).c_str()), 0);
  }
  std::string token_for(uid_t uid) {
    char token[86];
    EXPECT_EQ(VarnexCreateToken(ctx_, uid, "ip", 2, "agent", 5, token, sizeof token), 0);
    return {token, sizeof token};
  }
  int trusted_by(uid_t uid) {
    int n = 0;
    EXPECT_EQ(VarnexEnumTrustedTokens(ctx_, uid, &n, count_entry), 0);
    return n;
  }
  std::string root_;
  VarnexContext *ctx_ = nullptr;
};

TEST_F(SweepNss, VanishedAccountsLoseTheirTokensAndLock) {
  std::string alice = token_for(1000);
  std::string gone1 = token_for(2000);
  token_for(2000);
  ASSERT_EQ(VarnexTrust(ctx_, 1000, gone1.data(), gone1.size(), "", 0, "", 0), 0);
  // VarnexTrust made 1000 the owner of gone1; hand it back to 2000.
  ASSERT_EQ(VarnexTrust(ctx_, 2000, gone1.data(), gone1.size(), "", 0, "", 0), 0);
  ASSERT_EQ(VarnexTrust(ctx_, 3000, alice.data(), alice.size(), "", 0, "", 0), 0);
  ASSERT_EQ(VarnexTrust(ctx_, 1000, alice.data(), alice.size(), "", 0, "", 0), 0);
  for (int i = 0; i < 5; ++i) VarnexUntrustedFailed(ctx_, 2000, "ip", 2, "agent", 5);
  ASSERT_EQ(VarnexIsUntrustedLocked(ctx_, 2000), 1);
  ASSERT_EQ(trusted_by(1000), 2);

  ASSERT_EQ(VarnexStripUsers(ctx_), 0);

  int tokens = 0;
  ASSERT_EQ(VarnexEnumTokens(ctx_, &tokens, count_token), 0);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(trusted_by(1000), 1);  // its trust in 2000's token went with the token
  EXPECT_EQ(trusted_by(2000), 0);
  EXPECT_EQ(trusted_by(3000), 1);  // only a trust row on alice's token: kept
  EXPECT_EQ(VarnexIsUntrustedLocked(ctx_, 2000), 0);
  EXPECT_EQ(VarnexIsTrusted(ctx_, 1000, alice.data(), alice.size()), 1);
}

}  // namespace
