// SPDX-License-Identifier: MIT
// What every benchmark sets itself up with: stopping with a reason, a
// shell command that must work, a file written whole with its mode.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

[[noreturn]] inline void die(const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void sh(const std::string &cmd) {
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

inline void put(const std::string &path, const std::string &text, mode_t mode) {
  sh("mkdir -p \"$(dirname '" + path + "')\"");
  std::ofstream(path, std::ios::trunc) << text;
  if (chmod(path.c_str(), mode) != 0) die("chmod " + path);
}
