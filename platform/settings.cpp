// SPDX-License-Identifier: MIT
// Key="value" settings files (lookup, edit by atomic replace) and the
// settings-file lock that serialises their users across processes.
#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "layer.h"

using namespace varnex::plat;

namespace {

constexpr char kUnit[] = "settings";
constexpr const char *kLockFile = varnex::kSettingsLockFile;
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// The infix of a writer's temporary file: path + kTempInfix + six random
// characters (mkostemp's).
constexpr std::string_view kTempInfix = ".tmp.";

// A line break would split the line and corrupt the file for every reader;
// anything else that would not read back as written (a blank or a quote in
// the key, a value a comment would cut short) is refused too.
bool valid_setting(const char *key, const char *value) {
  if (!key || std::strpbrk(key, "\r\n") || (value && std::strpbrk(value, "\r\n"))) return false;
  std::string line = std::string(key) + "=\"" + (value ? value : "") + "\"";
  auto kv = parse_line(line);
  return kv && kv->first == key && (!value || kv->second == value);
}

bool is_temp_name(std::string_view name, std::string_view stem) {
  if (name.size() != stem.size() + 6 || !name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the temporary files that writers killed before their rename left
// beside path. A writer holds a lock on its temporary file until then, so
// one that can be locked has no writer any more.
void remove_stale_temps(const std::string &path) {
  std::string dir = parent_dir(path);
  std::string stem = path.substr(path.rfind('/') + 1) + std::string(kTempInfix);
  std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  while (dirent *entry = ::readdir(d.get())) {
    if (!is_temp_name(entry->d_name, stem)) continue;
    UniqueFd fd(::openat(::dirfd(d.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held, named;
    if (fd.fd < 0 || ::fstat(fd.fd, &held) != 0 || !S_ISREG(held.st_mode) ||
        ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    // Only while the name still stands for the file locked.
    if (::fstatat(::dirfd(d.get()), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      ::unlinkat(::dirfd(d.get()), entry->d_name, 0);
  }
}

// Writes content to a temporary file beside path and renames it over path, so
// that a reader sees the old file or the new one, never a mix.
bool replace_file(const std::string &path, std::string_view content) {
  struct stat st;
  mode_t mode = 0644;
  if (::stat(path.c_str(), &st) == 0)
    mode = st.st_mode & 07777;
  else if (!make_parent_dirs(path.c_str()))
    return false;
  remove_stale_temps(path);
  std::string tmp = path + std::string(kTempInfix) + "XXXXXX";
  UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.fd < 0) return false;
  bool ok = ::flock(out.fd, LOCK_EX) == 0 && write_all(out.fd, content) &&
            ::fchmod(out.fd, mode) == 0 && ::fsync(out.fd) == 0;
  // Renamed while still locked: no other writer takes it for a stale one.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  out.reset();                                  // the data is synced: closing can lose nothing now
  varnex::fsync_dir(parent_dir(path).c_str());  // makes the rename itself durable
  return true;
}

// Rewrites the file at abs with key set to value, or without key when value
// is null. Every other line stays byte for byte; later duplicates of the key
// are dropped so that the file holds one answer.
int edit(const char *abs, const char *key, const char *value) {
  auto path = host_path(abs);
  if (!path || !valid_setting(key, value)) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  // Read as state, so its directory is checked before it is replaced there.
  auto text = varnex::read_state(*path);
  if (!text) return fail(PLIBC_ERR_FILE_IO, kUnit, __LINE__);

  std::string setting = value ? std::string(key) + "=\"" + value + "\"\n" : std::string();
  std::string out;
  bool found = false;
  for_each_line(*text, [&](std::string_view line, bool terminated) {
    auto kv = parse_line(line);
    if (kv && kv->first == key) {
      if (!found) out += setting;
      found = true;
      return;
    }
    out.append(line);
    if (terminated) out += '\n';
  });
  if (!found) {
    if (!value) return 0;  // nothing to remove: leave the file untouched
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += setting;
  }
  return replace_file(*path, out) ? 0 : fail(PLIBC_ERR_FILE_IO, kUnit, __LINE__);
}

// This thread's descriptor of the lock file. Per thread, so that threads
// exclude each other just as processes do: flock conflicts between open file
// descriptions, not between processes.
thread_local UniqueFd t_lock;
// Set while this thread holds a shared lock without a lock file: no writer
// has ever made one, and writers replace the settings file atomically, so a
// reader needs no lock, and reading creates nothing on disk.
thread_local bool t_shared_without_file = false;

}  // namespace

int PLIBCFileLock(int code, int timeout_s) {
  int op = code == PLIBC_LOCK_SHARED ? LOCK_SH : code == PLIBC_LOCK_EXCLUSIVE ? LOCK_EX : 0;
  if (op == 0) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  t_shared_without_file = false;
  try {
    if (t_lock.fd < 0) {
      auto path = host_path(kLockFile);
      if (!path) return fail(PLIBC_ERR_LOCK_IO, kUnit, __LINE__);
      // A link in the lock file's place is refused: the lock file is ours,
      // and root would otherwise create a file wherever the link points. A
      // lock file someone else owns could be held by them for ever.
      if (op == LOCK_SH) {
        t_lock.reset(varnex::open_state(*path, O_RDONLY));
        if (t_lock.fd < 0 && errno == ENOENT) {
          t_shared_without_file = true;
          return 0;
        }
      } else {
        if (!make_parent_dirs(path->c_str())) return fail(PLIBC_ERR_LOCK_IO, kUnit, __LINE__);
        // Read-only is enough for flock and lets any user lock an existing file.
        t_lock.reset(varnex::open_state(*path, O_RDONLY | O_CREAT, varnex::Access::shared, 0644));
      }
      if (t_lock.fd < 0) return fail(PLIBC_ERR_LOCK_IO, kUnit, __LINE__);
    }
    // A lock this thread already holds is converted. Whatever fails, the
    // thread is left holding nothing, so a negative result never needs an
    // unlock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout_s, 0));
    for (;;) {
      if (::flock(t_lock.fd, op | LOCK_NB) == 0) return 0;
      if (errno == EINTR) continue;
      int err = errno;
      if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        t_lock.reset();
        return fail(err == EWOULDBLOCK ? PLIBC_ERR_LOCK_TIMEOUT : PLIBC_ERR_LOCK_IO, kUnit,
                    __LINE__);
      }
      std::this_thread::sleep_for(kLockPoll);
    }
  } catch (...) {
    t_lock.reset();
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}

int PLIBCFileUnlock(int code) {
  if (code == PLIBC_LOCK_RELEASE && t_shared_without_file) {
    t_shared_without_file = false;
    return 0;
  }
  if (code != PLIBC_LOCK_RELEASE || t_lock.fd < 0) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  t_lock.reset();  // closing the descriptor drops the lock
  return 0;
}

// flags: none are defined; callers pass 0.
int PLIBCFileCheckKeyValue(const char *path, const char *key, const char *value, int /*flags*/) {
  try {
    auto real = host_path(path);
    if (!real || !key || !value) return 0;
    auto text = varnex::read_state(*real);
    if (!text) {
      fail(PLIBC_ERR_FILE_IO, kUnit, __LINE__);
      return 0;
    }
    auto found = find_value(*text, key);
    return found && *found == value;
  } catch (...) {
    fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
    return 0;
  }
}

int PLIBCFileSetKeyValue(const char *path, const char *key, const char *value, int /*flags*/) {
  if (!value) return fail(PLIBC_ERR_INVALID, kUnit, __LINE__);
  try {
    return edit(path, key, value);
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}

int PLIBCFileRemoveKey(const char *path, const char *key) {
  try {
    return edit(path, key, nullptr);
  } catch (...) {
    return fail(PLIBC_ERR_NOMEM, kUnit, __LINE__);
  }
}
