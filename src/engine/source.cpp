// SPDX-License-Identifier: MIT
// Source lockout: a sliding window of failures per address prefix, locks
// that double within a streak, and the sources allow.conf never locks.
#include "source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "config.h"
#include "helper.h"
#include "listing.h"
#include "mail.h"
#include "root.h"

namespace {
constexpr char kLogUnit[] = "source";
// allow.conf is read whole; a longer one is refused rather than cut.
constexpr size_t kAllowCap = size_t{64} * 1024;

// An address or network: the family's bytes (4 or 16) and its bits.
struct Net {
  int family;
  unsigned char bytes[16];
  uint32_t bits;
};

size_t family_bytes(int family) { return family == AF_INET ? 4 : 16; }

void mask(Net *net) {
  const size_t n = family_bytes(net->family);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t first = static_cast<uint32_t>(i) * 8;
    if (first >= net->bits) {
      net->bytes[i] = 0;
    } else if (net->bits - first < 8) {
      net->bytes[i] &= static_cast<unsigned char>(0xff << (8 - (net->bits - first)));
    }
  }
}

// Parses "address" or "address/bits"; bits is 0xffffffff when none is given.
// IPv4-mapped IPv6 is taken as the IPv4 address it carries.
bool parse_net(const char *text, size_t len, Net *out) {
  if (len == 0 || len >= 64) return false;
  char buf[64];
  std::memcpy(buf, text, len);
  buf[len] = '\0';
  out->bits = UINT32_MAX;
  if (char *slash = std::strchr(buf, '/')) {
    *slash = '\0';
    const char *digits = slash + 1;
    if (*digits == '\0' || std::strlen(digits) > 3) return false;
    uint32_t bits = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return false;
      bits = bits * 10 + static_cast<uint32_t>(*p - '0');
    }
    out->bits = bits;
  }
  std::memset(out->bytes, 0, sizeof out->bytes);
  if (inet_pton(AF_INET, buf, out->bytes) == 1) {
    out->family = AF_INET;
  } else if (inet_pton(AF_INET6, buf, out->bytes) == 1) {
    out->family = AF_INET6;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out->bytes, kMapped, sizeof kMapped) == 0) {
      std::memmove(out->bytes, out->bytes + 12, 4);
      std::memset(out->bytes + 4, 0, 12);
      out->family = AF_INET;
      if (out->bits != UINT32_MAX) out->bits = out->bits >= 96 ? out->bits - 96 : 0;
    }
  } else {
    return false;
  }
  const uint32_t most = static_cast<uint32_t>(family_bytes(out->family)) * 8;
  return out->bits == UINT32_MAX || out->bits <= most;
}

bool within(const Net &net, const Net &addr) {
  if (net.family != addr.family) return false;
  Net masked = addr;
  masked.bits = net.bits;
  mask(&masked);
  return std::memcmp(masked.bytes, net.bytes, family_bytes(net.family)) == 0;
}

size_t text_len(const char *text, int len) {
  return len < 0 ? std::strlen(text) : static_cast<size_t>(len);
}

std::atomic<bool> g_not_counted_logged{false};
}  // namespace

// Sources by their CIDR text, failures in sfail and locks in sjail.
extern const LockKind kSourceKind(kSourceTables,
                                  VARNEX_LOCK_SLOTS(sfail, sjail, stmt_sstate, sstreak),
                                  EntryKey::text);

bool source_of(const char *ip, int ip_len, uint32_t v4, uint32_t v6, SourceName *out) {
  if (ip == nullptr) return false;
  Net net{};
  if (!parse_net(ip, text_len(ip, ip_len), &net)) return false;
  if (net.bits == UINT32_MAX) net.bits = net.family == AF_INET ? v4 : v6;
  const uint32_t most = static_cast<uint32_t>(family_bytes(net.family)) * 8;
  if (net.bits > most) net.bits = most;
  mask(&net);
  char addr[INET6_ADDRSTRLEN];
  if (inet_ntop(net.family, net.bytes, addr, sizeof addr) == nullptr) return false;
  int n = std::snprintf(out->text, sizeof out->text, "%s/%u", addr, net.bits);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out->text) return false;
  out->len = n;
  return true;
}

bool source_prefixes(VarnexContext *ctx, uint32_t *v4, uint32_t *v6) {
  return config_get(ctx, VARNEX_CONFIG_SOURCE_V4_PREFIX, v4) &&
         config_get(ctx, VARNEX_CONFIG_SOURCE_V6_PREFIX, v6);
}

namespace {
// allow.conf's networks as last read, with what the file looked like then:
// a file with the same identity, size and times holds the same lines (a
// write, chmod or chown moves its ctime), so a sign-in costs a stat.
struct AllowSeen {
  bool valid = false;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {
  }, ctime{};
  std::vector<Net> nets;
};
std::mutex g_allow_mutex;
AllowSeen g_allow;

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool seen_as(const AllowSeen &seen, const std::string &path, const struct stat &st) {
  return seen.valid && seen.path == path && seen.dev == st.st_dev && seen.ino == st.st_ino &&
         seen.size == st.st_size && same_time(seen.mtime, st.st_mtim) &&
         same_time(seen.ctime, st.st_ctim);
}

// Whoever could write the file could exempt themselves.
bool trusted_file(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
         st.st_size <= static_cast<off_t>(kAllowCap);
}

// Reads and parses the file at path into *out; false when there is none or
// it is not to be trusted (logged), *out then empty.
void read_allow(const std::string &path, AllowSeen *out) {
  *out = {};
  out->path = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) VLOG("allow.conf not read: %m");
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !trusted_file(st)) {
    VLOG("allow.conf ignored: not root's alone, or too long");
    ::close(fd);
    return;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(text.size())) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const char *blank = " \t\r";
    size_t first = line.find_first_not_of(blank);
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(blank) - first + 1);
    Net net{};
    if (!parse_net(line.data(), line.size(), &net)) {
      VLOG("allow.conf: not a network: %.64s", line.c_str());
      continue;
    }
    if (net.bits == UINT32_MAX) net.bits = static_cast<uint32_t>(family_bytes(net.family)) * 8;
    mask(&net);
    out->nets.push_back(net);
  }
  // Kept only as the file stood when it was read whole.
  out->valid = true;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtime = st.st_mtim;
  out->ctime = st.st_ctim;
}

// allow.conf's path under the root VARNEX_ROOT names, resolved (and its
// directories checked) once for each value it takes: resolved, a link
// swapped later does not move it.
bool allow_path(std::string *out) {
  static std::mutex mutex;
  static bool known = false;
  static std::string root_value, path;
  const char *value = ::secure_getenv("VARNEX_ROOT");
  const std::string now = value != nullptr ? value : "";
  std::lock_guard<std::mutex> guard(mutex);
  if (!known || now != root_value) {
    char resolved[PATH_MAX];
    if (varnex_root_path(varnex::kAllowFile, resolved, sizeof resolved) != 0) return false;
    known = true;
    root_value = now;
    path = resolved;
  }
  *out = path;
  return true;
}
}  // namespace

bool source_allowed(const char *ip, int ip_len) {
  Net addr{};
  if (ip == nullptr || !parse_net(ip, text_len(ip, ip_len), &addr)) return false;
  std::string path;
  if (!allow_path(&path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) VLOG("allow.conf not read: %m");
    return false;
  }
  std::lock_guard<std::mutex> guard(g_allow_mutex);
  if (!seen_as(g_allow, path, st)) read_allow(path, &g_allow);
  for (const Net &net : g_allow.nets)
    if (within(net, addr)) return true;
  return false;
}

void source_not_counted(const char *ip, int ip_len) {
  if (g_not_counted_logged.exchange(true)) return;
  const size_t len = ip == nullptr ? 0 : text_len(ip, ip_len);
  VLOG("failures from \"%.*s\" not counted by source: not a literal address",
       static_cast<int>(len < 64 ? len : 64), ip == nullptr ? "" : ip);
}

bool source_record(VarnexContext *ctx, const SourceName &source, const char *ip, int ip_len,
                   const char *agent, int agent_len, LockRules *rules, bool *have_rules,
                   bool *began, VarnexLockState *state, LockStreak *streak) {
  return lockout_attempt(ctx, kSourceKind, source.subject(), ip, ip_len, agent, agent_len, rules,
                         have_rules, began, state, streak);
}

void source_notify(const SourceName &source, const LockRules &rules, const VarnexLockState &state,
                   const LockStreak &streak) {
  LockNotice notice{rules.attempts, rules.window_min, rules.lock_min, streak.locks > 1, false};
  if (state.until > state.since)
    notice.lock_min = static_cast<uint32_t>((state.until - state.since) / 60);
  notify_source_lock(source.text, notice);
}

bool source_locked(VarnexContext *ctx, const SourceName &source) {
  return lockout_is_locked(ctx, kSourceKind, source.subject());
}

bool source_unlock(VarnexContext *ctx, const SourceName &source) {
  return lockout_unlock(ctx, kSourceKind, source.subject()) &&
         lockout_forget(ctx, kSourceKind, source.subject());
}

bool source_list(VarnexContext *ctx, int64_t offset, int64_t limit, int64_t *total, void *data,
                 VarnexEntryCallback cb) {
  return lockout_list(ctx, kSourceKind, offset, limit, total, data, cb);
}
