// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vfuzz {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Empty until make_root has succeeded; both make_root and remove_root test it to tell whether a
// root exists.
std::string g_root;

// Runs as an exit handler, so a run ended by abort, as in fail, leaves its directory behind.
void remove_root() {
  if (g_root.empty()) return;
  std::string cmd = "rm -rf '" + g_root + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", g_root.c_str());
}

// Creates the parents only: "/a/b/c" makes "/a" and "/a/b", since the part after the last slash is
// the file. Results of mkdir are ignored because the directories often exist already; a real
// failure shows when write_file cannot write.
void make_dirs(const std::string &path) {
  for (size_t pos = 1; pos < path.size(); ++pos)
    if (path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0755);
}

}  // namespace

void fail(const char *what, const char *file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

const std::string &make_root() {
  if (!g_root.empty()) return g_root;
  struct stat st;
  std::string tmpl = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
  tmpl += "/varnex-fuzz-XXXXXX";
  // mkdtemp replaces the X characters in place, so g_root may be set only after it returns.
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", __FILE__, __LINE__);
  g_root = tmpl;
  ::setenv("VARNEX_ROOT", g_root.c_str(), 1);
  std::atexit(remove_root);
  return g_root;
}

// Plain concatenation, so abs must start with a slash. The first call makes the root.
std::string host(const std::string &abs) { return make_root() + abs; }

void write_file(const std::string &abs, std::string_view content) {
  std::string path = host(abs);
  make_dirs(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing brings out buffered write errors, and also fails when the file never opened.
  if (!out.flush()) fail(("cannot write " + path).c_str(), __FILE__, __LINE__);
}

std::optional<std::string> read_file(const std::string &abs) {
  std::ifstream in(host(abs), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on text here, yet str() still gives an empty string, which stays
  // distinct from nullopt.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> list_dir(const std::string &abs) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(host(abs).c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (dir == nullptr) return names;
  while (dirent *e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

void use_fake_users(const std::string &passwd_lines) {
  const std::string probe = "varnex-fuzz-probe";
  // The probe entry is appended directly, so passwd_lines must be empty or end in a newline.
  write_file("/nss/passwd", passwd_lines + probe + ":x:4242:4242::/:/bin/false\n");
  write_file("/nss/group", probe + ":x:4242:\n");
  ::setenv("NSS_WRAPPER_PASSWD", host("/nss/passwd").c_str(), 1);
  ::setenv("NSS_WRAPPER_GROUP", host("/nss/group").c_str(), 1);
  // The sanitizer runtime refuses the RTLD_DEEPBIND that nss_wrapper uses.
  ::setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  passwd *pw = ::getpwnam(probe.c_str());
  if (pw == nullptr || pw->pw_uid != 4242) {
    std::fprintf(stderr, "run this target with nss_wrapper preloaded (LD_PRELOAD)\n");
    std::abort();
  }
}

std::string ref_encode(const uint8_t *data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = uint32_t{data[i]} << 16;
    if (i + 1 < n) group |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < n) group |= data[i + 2];
    // A tail of 1 or 2 bytes gives 2 or 3 characters: 32 bytes make 10 full groups plus 3
    // characters, 43 in all.
    size_t chars = n - i >= 3 ? 4 : n - i + 1;
    for (size_t c = 0; c < chars; ++c) out += kAlphabet[(group >> (18 - 6 * c)) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> ref_decode(std::string_view text) {
  std::vector<uint8_t> values;
  for (char c : text) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) break;
    values.push_back(static_cast<uint8_t>(v));
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (values.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < values.size(); i += 4) {
    size_t chars = std::min<size_t>(4, values.size() - i);
    uint32_t group = 0;
    // Missing characters count as zero bits, so a short group keeps the same shifts as a full one.
    for (size_t c = 0; c < 4; ++c) group = (group << 6) | (c < chars ? values[i + c] : 0);
    // A group yields one byte fewer than its characters: "QQ" gives the single byte 0x41.
    for (size_t b = 0; b + 1 < chars; ++b)
      out.push_back(static_cast<uint8_t>(group >> (16 - 8 * b)));
    // The bits past the last whole byte must be zero.
    if (chars < 4 && (group & ((1u << (24 - 8 * (chars - 1))) - 1)) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace vfuzz
