// SPDX-License-Identifier: MIT
// User database files for nss_wrapper, which ctest preloads into the tests
// that need fake users. nss_wrapper fixes the files' names at its first use
// (which may come as early as the first fork), so a binary lays them out once
// before any test runs and keeps them for the whole process: it then also
// passes when run as one process. Register one per binary:
//   auto *const kNss = ::testing::AddGlobalTestEnvironment(new vtest::NssFiles(passwd, group));
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace vtest {

class NssFiles : public ::testing::Environment {
 public:
  // passwd and group are the files' whole contents; hostname, when not
  // empty, is the name nss_wrapper gives the host.
  NssFiles(std::string passwd, std::string group, std::string hostname = "")
      : passwd_(std::move(passwd)), group_(std::move(group)), hostname_(std::move(hostname)) {}
  void SetUp() override {
    char tmpl[] = "/tmp/varnex-nss-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/passwd") << passwd_;
    std::ofstream(dir_ + "/group") << group_;
    setenv("NSS_WRAPPER_PASSWD", (dir_ + "/passwd").c_str(), 1);
    setenv("NSS_WRAPPER_GROUP", (dir_ + "/group").c_str(), 1);
    if (!hostname_.empty()) setenv("NSS_WRAPPER_HOSTNAME", hostname_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NSS_WRAPPER_PASSWD");
    unsetenv("NSS_WRAPPER_GROUP");
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string passwd_, group_, hostname_, dir_;
};

}  // namespace vtest
