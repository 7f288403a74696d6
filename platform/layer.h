// SPDX-License-Identifier: MIT
// What the files of the platform layer share: error results, the string
// table's layout, whole-file reads and the key="value" line format of the
// settings file and the mail address file. What the library does with host
// files too (paths under the root, whole writes, directories) is common.h's.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "peltoplatform.h"
#include "state.h"

// Kept in insertion order: notifications list their variables as set.
struct PLIBCSzHash {
  std::vector<std::pair<std::string, std::string>> entries;
};

namespace varnex::plat {

// Writes a diagnostic "unit:line: message" to syslog at LOG_ERR, in the
// library's own format. %m is errno's text.
void log_error(const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define PLOG(...) ::varnex::plat::log_error(kUnit, __LINE__, __VA_ARGS__)

// Records code as the thread's error and gives the failure result.
inline int fail(int code, const char *unit, int line) {
  PLIBCErrSetEx(code, unit, line);
  return -1;
}

using varnex::host_path;
using varnex::make_parent_dirs;
using varnex::parent_dir;
using varnex::read_whole;
using varnex::UniqueFd;
using varnex::write_all;

// The key="value" line format of the settings file and the mail map.
using varnex::find_value;
using varnex::for_each_line;
using varnex::parse_line;

// The message PELTOMailSendMessageWithoutBlock hands to sendmail for tag
// and recipient; nullopt (error set, logged) for a tag without a template
// or a recipient that is not one header line.
std::optional<std::string> mail_message(const char *tag, PLIBCSzHash **table, const char *to);

}  // namespace varnex::plat
