// SPDX-License-Identifier: MIT
// The settings file's reader and writer on any file: a set keeps every other
// line byte for byte (a last line without its newline gains one), drops
// only lines that name the key, leaves exactly one line the reader and the
// writer take for the key, and never leaves a temporary file; a refused set
// leaves the file as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "peltoplatform.h"

namespace {

constexpr char kFile[] = "/etc/peltoinfo.conf";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// Whether a line could set key at all: after leading blanks it begins with
// the key, followed by a blank or '='. A line that does not is never the
// key's, whatever the reader's rules.
bool names_key(std::string_view line, std::string_view key) {
  auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  return line.starts_with(key) && line.size() > key.size() &&
         (line[key.size()] == '=' || line[key.size()] == ' ' || line[key.size()] == '\t');
}

// after is before with the lines at drop left out, in order.
bool kept_in_order(const std::vector<std::string> &before, const std::vector<std::string> &after,
                   std::vector<size_t> *dropped) {
  size_t b = 0;
  for (const auto &line : after) {
    while (b < before.size() && before[b] != line) dropped->push_back(b++);
    if (b == before.size()) return false;
    ++b;
  }
  while (b < before.size()) dropped->push_back(b++);
  return true;
}

// Keys are names, as in a shell: letters, digits and '_'.
std::string name(const std::string &bytes) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789";
  std::string key;
  for (unsigned char c : bytes) key += kChars[c % (key.empty() ? 53 : kChars.size())];
  return key.empty() ? "k" : key;
}

void check_no_temporary_file() {
  for (const auto &name : vfuzz::list_dir("/etc"))
    FUZZ_CHECK(name == "peltoinfo.conf" || name == "peltoinfo.conf.lock");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::make_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string key = in.ConsumeBool() ? "varnex" : name(in.ConsumeRandomLengthString(12));
  std::string value = in.ConsumeBool() ? "yes" : in.ConsumeRandomLengthString(24);
  value = value.substr(0, value.find('\0'));
  bool absent = in.ConsumeIntegralInRange(0, 15) == 0;
  std::string before = in.ConsumeRemainingBytesAsString();
  if (absent) {
    ::unlink(vfuzz::host(kFile).c_str());
    before.clear();
  } else {
    vfuzz::write_file(kFile, before);
  }

  if (PLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), 0) < 0) {
    auto now = vfuzz::read_file(kFile);
    FUZZ_CHECK(absent ? !now : now == before);
    check_no_temporary_file();
    return 0;
  }
  check_no_temporary_file();
  auto set = vfuzz::read_file(kFile);
  FUZZ_CHECK(set && !set->empty());
  FUZZ_CHECK(PLIBCFileCheckKeyValue(kFile, key.c_str(), value.c_str(), 0) == 1);

  // One line came in; every line that went named the key. (Which line came
  // in is ambiguous when the file held the new line already: any fits.)
  auto old_lines = lines_of(before), new_lines = lines_of(*set);
  std::vector<std::vector<std::string>> candidates;
  for (size_t j = 0; j < new_lines.size(); ++j) {
    auto rest = new_lines;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(j));
    std::vector<size_t> dropped;
    if (!names_key(new_lines[j], key) || !kept_in_order(old_lines, rest, &dropped)) continue;
    for (size_t d : dropped) FUZZ_CHECK(names_key(old_lines[d], key));
    candidates.push_back(std::move(rest));
  }
  FUZZ_CHECK(!candidates.empty());

  // Removing the key takes exactly the line the set wrote, and the reader
  // then finds no such setting.
  FUZZ_CHECK(PLIBCFileRemoveKey(kFile, key.c_str()) >= 0);
  check_no_temporary_file();
  auto removed = vfuzz::read_file(kFile);
  FUZZ_CHECK(removed);
  FUZZ_CHECK(std::find(candidates.begin(), candidates.end(), lines_of(*removed)) !=
             candidates.end());
  FUZZ_CHECK(PLIBCFileCheckKeyValue(kFile, key.c_str(), value.c_str(), 0) == 0);
  return 0;
}
