// SPDX-License-Identifier: MIT
// varnexctl's whole command line in-process: any arguments and any standard
// input end in exit status 0, 1 or 2, never in a crash, a leak or undefined
// behaviour, and what it writes is safe for a terminal whatever the
// arguments held. The arguments are the input split at NUL bytes; the part
// after the last NUL is standard input.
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
  Redirect(int fd, const std::string &content)
      : fd_(fd), saved_(::dup(fd)), mem_(::memfd_create("varnexctl", MFD_CLOEXEC)) {
    if (saved_ < 0 || mem_ < 0 ||
        ::write(mem_, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::lseek(mem_, 0, SEEK_SET) != 0 || ::dup2(mem_, fd) < 0)
      vfuzz::fail("cannot redirect", __FILE__, __LINE__);
  }
  ~Redirect() {
    restore();
    ::close(mem_);
  }
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

  // Puts fd back and gives what was written to it meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    std::string text;
    char buf[4096];
    ::lseek(mem_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(mem_, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  int fd_, saved_, mem_;
};

// UTF-8 without C0 controls (but line breaks and tabs), DEL or C1 controls.
bool terminal_safe(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if (n == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)) return false;
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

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
  std::string out, err;
  {
    std::cout.flush();
    Redirect in(0, stdin_text), to_out(1, ""), to_err(2, "");
    __fpurge(stdin);
    std::cin.clear();
    status = varnexctl_main(static_cast<int>(args.size()), argv.data());
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    out = to_out.restore();
    err = to_err.restore();
  }
  std::cin.clear();
  FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  FUZZ_CHECK(terminal_safe(out));
  FUZZ_CHECK(terminal_safe(err));
  return 0;
}
