// varnexctl's whole command line in-process: any arguments and any standard
// input end in exit status 0, 1 or 2, never in a crash, a leak or undefined
// behaviour. The arguments are the input split at NUL bytes; the part after
// the last NUL is standard input.
#include <fuzzer/FuzzedDataProvider.h>

#include <sanitizer/common_interface_defs.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_support.h"

int varnexctl_main(int argc, char **argv);

namespace {

// Points fd at a new memory file holding content, for the length of a scope.
class Redirect {
 public:
  Redirect(int fd, const std::string &content) : fd_(fd), saved_(::dup(fd)) {
    int mem = ::memfd_create("varnexctl", MFD_CLOEXEC);
    if (saved_ < 0 || mem < 0 || ::write(mem, content.data(), content.size()) !=
                                     static_cast<ssize_t>(content.size()) ||
        ::lseek(mem, 0, SEEK_SET) != 0 || ::dup2(mem, fd) < 0)
      vfuzz::fail("cannot redirect", __FILE__, __LINE__);
    ::close(mem);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

 private:
  int fd_, saved_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::make_root();
  vfuzz::use_fake_users(
      "root:x:0:0:root:/root:/bin/sh\n"
      "alice:x:2001:2001:Alice:/home/alice:/bin/sh\n"
      "bob:x:2002:2002:Bob:/home/bob:/bin/sh\n");
  vfuzz::write_file("/etc/peltovarnex/mail.conf", "alice=\"alice@example.org\"\n");
  // Sanitizer reports keep going to the real standard error while the
  // command's own output is captured.
  __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(::dup(2))));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> args{"varnexctl"};
  size_t start = 0;
  for (size_t nul; args.size() < 16 && (nul = input.find('\0', start)) != std::string::npos;
       start = nul + 1)
    args.push_back(input.substr(start, nul - start));
  std::string stdin_text = input.substr(start);

  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int status;
  {
    std::cout.flush();
    Redirect in(0, stdin_text), out(1, ""), err(2, "");
    __fpurge(stdin);
    std::cin.clear();
    status = varnexctl_main(static_cast<int>(args.size()), argv.data());
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::cin.clear();
  FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  return 0;
}
