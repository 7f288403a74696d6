// SPDX-License-Identifier: MIT
// The lock notification: template variables for tag "VarnexUntrustLock",
// handed to the platform's notification and mail services.
#include "mail.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "codec.h"
#include "config.h"
#include "context.h"
#include "helper.h"
#include "host.h"
#include "lockout.h"
#include "peltoplatform.h"
#include "root.h"
#include "store.h"

namespace {
constexpr char kLogUnit[] = "mail";  // the unit named with platform errors
constexpr char kTag[] = "VarnexUntrustLock";
constexpr char kDeviceLockTag[] = "VarnexTrustLock";
constexpr char kNewDeviceTag[] = "VarnexNewDevice";
constexpr int kErrNoMemory = 0x200;
constexpr int kErrHostname = 0x8100;

constexpr StmtSlot kNoticeAdd{&VarnexContext::stmt_notice_add,
                              "INSERT INTO notice(uid,attempts,window_min,lock_min,time,ip) VALUES "
                              "(?1,?2,?3,?4,strftime('%s','now'),?5)",
                              "SELECT * FROM " VARNEX_PG_SCHEMA
                              ".notice_add($1::bigint,$2::bigint,$3::bigint,$4::bigint,$5::bytea)"};
constexpr StmtSlot kNoticeAny{&VarnexContext::stmt_notice_any,
                              "SELECT count(1) FROM (SELECT 1 FROM notice LIMIT 1)",
                              "SELECT " VARNEX_PG_SCHEMA ".notice_any()"};
// Hosts sharing a server each take a different row rather than wait.
constexpr StmtSlot kNoticeTake{
    &VarnexContext::stmt_notice_take,
    "DELETE FROM notice WHERE id = (SELECT min(id) FROM notice) RETURNING uid, attempts, "
    "window_min, lock_min, time, id, ip, tag",
    "SELECT uid, attempts, window_min, lock_min, time, id, ip, tag FROM " VARNEX_PG_SCHEMA
    ".notice_take()"};
// A device's outbox: the lock's notice goes to the token's owner, read from
// its row in the same write; on the server the new device's goes through
// the schema's function, and the token's lock queues its own.
constexpr StmtSlot kDeviceLockAdd{
    &VarnexContext::stmt_dnotice_lock,
    "INSERT INTO dnotice(event,uid,nonce,attempts,window_min,lock_min,time,ip,agent) SELECT 0, "
    "uid, nonce, ?2, ?3, ?4, strftime('%s','now'), ?5, ?6 FROM token WHERE nonce = ?1",
    "INSERT INTO " VARNEX_PG_SCHEMA
    ".dnotice(event,uid,nonce,attempts,window_min,lock_min,time,ip,agent) SELECT 0, uid, nonce, "
    "$2::bigint, $3::bigint, $4::bigint, " PG_NOW ", $5::bytea, $6::bytea FROM " VARNEX_PG_SCHEMA
    ".token WHERE nonce = $1::bytea"};
constexpr StmtSlot kDeviceNewAdd{
    &VarnexContext::stmt_dnotice_new,
    "INSERT INTO dnotice(event,uid,nonce,attempts,window_min,lock_min,time,ip,agent) VALUES "
    "(?1, ?2, ?3, 0, 0, 0, strftime('%s','now'), ?4, ?5)",
    "SELECT * FROM " VARNEX_PG_SCHEMA
    ".device_notice_add($1::bigint, $2::bigint, $3::bytea, $4::bytea, $5::bytea)"};
constexpr StmtSlot kDeviceAny{&VarnexContext::stmt_dnotice_any,
                              "SELECT count(1) FROM (SELECT 1 FROM dnotice LIMIT 1)",
                              "SELECT " VARNEX_PG_SCHEMA ".device_notice_any()"};
constexpr StmtSlot kDeviceTake{
    &VarnexContext::stmt_dnotice_take,
    "DELETE FROM dnotice WHERE id = (SELECT min(id) FROM dnotice) RETURNING event, uid, nonce, "
    "attempts, window_min, lock_min, time, ip, agent, id, tag",
    "SELECT * FROM " VARNEX_PG_SCHEMA ".device_notice_take()"};
// Enough for a burst of locks; the rest wait for the next batch or open.
constexpr int kNoticesPerCall = 64;

// The notice's key in its notification log line, so that a row taken again
// after a sender died between the append and its delete's commit is not
// appended twice. Ids restart only in a new file; the lock's time tells
// those apart.
constexpr char kNoticeVar[] = "%VARNEX_NOTICE%";
// How far back a log is searched for a key: far more than the lines other
// senders append while a dead sender's row waits to be taken again.
constexpr off_t kLogTailBytes = off_t{256} * 1024;

std::string notice_key(int64_t id, time_t since) {
  return std::to_string(id) + "." + std::to_string(static_cast<long long>(since));
}

// Whether the local notification log's tail holds key's line already.
bool logged_already(const std::string &key) {
  auto path = varnex::host_path(varnex::kNotifyLog);
  if (!path) return false;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const off_t from = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
    tail.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
    tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  // The record is compact JSON: the pair stands exactly so, and the closing
  // quote keeps "12" from matching "123".
  return tail.find(std::string("\"") + kNoticeVar + "\":\"" + key + "\"") != std::string::npos;
}

// The notices this process handed on whose deletion did not commit (a
// failed write): taken again, by any context of the process, they are
// deleted without being sent twice. Ids are never reused within one store
// (SQLite's AUTOINCREMENT, the server's sequence), but a new store starts
// them again, even in a file that takes a deleted one's inode: each row's
// random tag tells such rows apart, and the file's identity narrows it.
struct SentNotice {
  dev_t dev;
  ino_t ino;
  int64_t id;
  int64_t tag;
  bool device;  // a row of the devices' outbox, whose ids are its own
  bool operator==(const SentNotice &) const = default;
};
std::mutex g_sent_mutex;
std::vector<SentNotice> g_sent_undeleted;

SentNotice sent_key(VarnexContext *ctx, int64_t id, int64_t tag, bool device) {
  SentNotice key{0, 0, id, tag, device};
  char file[PATH_MAX];
  struct stat st {};
  if (ctx->store->backend() == Backend::sqlite &&
      varnex_root_path(kDatabaseFile, file, sizeof file) == 0 && stat(file, &st) == 0) {
    key.dev = st.st_dev;
    key.ino = st.st_ino;
  }
  return key;
}

// Whether key was sent already; forgets it when forget is set.
bool was_sent(const SentNotice &key, bool forget) {
  std::lock_guard<std::mutex> hold(g_sent_mutex);
  auto at = std::find(g_sent_undeleted.begin(), g_sent_undeleted.end(), key);
  if (at == g_sent_undeleted.end()) return false;
  if (forget) g_sent_undeleted.erase(at);
  return true;
}

void remember_sent(const SentNotice &key) {
  std::lock_guard<std::mutex> hold(g_sent_mutex);
  g_sent_undeleted.push_back(key);
}

uint32_t column_u32(Statement *st, int col) {
  const int64_t v = st->column_int64(col);
  return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// A queued notice as the owner is told it: whether the lock escalated or
// holds until an unlock is the account's streak's, read in the same write
// (a failed read tells of a plain lock).
LockNotice notice_of(VarnexContext *ctx, uint32_t uid, uint32_t attempts, uint32_t window,
                     uint32_t lock) {
  LockStreak streak{};
  if (!lockout_streak(ctx, kAccountKind.lockout, {nullptr, static_cast<uid_t>(uid)}, &streak))
    streak = {};
  return {attempts, window, lock, streak.locks > 1, streak.capped};
}
}  // namespace

namespace {
// The length, its end and whether it escalated, as the templates name them.
void set_lock_values(PLIBCSzHash **table, const LockNotice &notice) {
  char text[64];
  if (notice.capped)
    std::snprintf(text, sizeof text, "until an administrator unlocks it");
  else
    std::snprintf(text, sizeof text, "%u", notice.lock_min);
  PLIBCSzHashSetValue(table, "%VARNEX_LOCK_MIN%", text);
  PLIBCSzHashSetValue(table, "%VARNEX_ESCALATED%",
                      notice.capped      ? "capped"
                      : notice.escalated ? "yes"
                                         : "no");
}
}  // namespace

std::string counted(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string local_time_text(int64_t when) {
  // localtime_r, not localtime: contexts may notify from parallel threads.
  time_t t = static_cast<time_t>(when);
  struct tm parts {};
  char text[64];
  if (localtime_r(&t, &parts) == nullptr || parts.tm_year > 9999 - 1900) return "";
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts);
  return std::string(text, n);
}

void notify_source_lock(const char *source, const LockNotice &notice) {
  PLIBCSzHash *table = PLIBCSzHashAlloc(256);
  if (table == nullptr) {
    VLOG("lock of source %s not recorded: no memory", source);
    return;
  }
  PLIBCSzHashSetValue(&table, "%SOURCE%", source);
  set_lock_values(&table, notice);
  PELTOSysNotifySendNotifiction("VarnexSourceLock", &table);
  PLIBCSzHashFree(table);
}

bool notice_queue(VarnexContext *ctx, uint32_t attempts, uint32_t attempt_min, uint32_t lock_min,
                  uint32_t uid, const char *ip, int ip_len) {
  Statement *st = stmt_prepare(ctx, kNoticeAdd);
  if (st == nullptr) return false;
  StmtReset reset(st);
  if (!bind_int64(st, 1, uid, "uid") || !bind_int64(st, 2, attempts, "attempts") ||
      !bind_int64(st, 3, attempt_min, "window") || !bind_int64(st, 4, lock_min, "lock") ||
      !bind_text(st, 5, ip, ip_len, "ip"))
    return false;
  if (stmt_done(st)) return true;
  VLOG("stmt_done(%s) error", slot_name(kNoticeAdd.slot));
  return false;
}

namespace {
// Whether the outbox that any counts holds a row: a read first, since the
// usual outbox is empty, and then no write is begun.
bool outbox_holds(VarnexContext *ctx, const StmtSlot &any_slot) {
  Statement *any = stmt_prepare(ctx, any_slot);
  if (any == nullptr) return false;
  StmtReset reset(any);
  return stmt_row(any) && any->column_int64(0) != 0;
}

void account_notices_send(VarnexContext *ctx, std::vector<NoticeSent> &handed) {
  if (!outbox_holds(ctx, kNoticeAny)) return;
  for (int i = 0; i < kNoticesPerCall; ++i) {
    Transaction tx(ctx);
    if (!tx.ok()) break;
    Statement *st = stmt_prepare(ctx, kNoticeTake);
    if (st == nullptr) break;
    StmtReset reset(st);
    if (stmt_step(st) != Step::row) break;
    const uint32_t uid = column_u32(st, 0);
    const uint32_t attempts = column_u32(st, 1);
    const uint32_t window = column_u32(st, 2);
    const uint32_t lock = column_u32(st, 3);
    const auto since = static_cast<time_t>(st->column_int64(4));
    const std::string key = notice_key(st->column_int64(5), since);
    const SentNotice sent_before = sent_key(ctx, st->column_int64(5), st->column_int64(7), false);
    size_t ip_len = 0;
    const char *ip_text = st->column_text(6, &ip_len);
    const std::string ip = ip_text != nullptr ? std::string(ip_text, ip_len) : std::string();
    // RETURNING gives its rows as the statement runs: stepped to its end
    // before the commit.
    while (stmt_step(st) == Step::row) {
    }
    // Sent by this process already, its delete failed: deleted, not resent.
    if (was_sent(sent_before, false)) {
      if (!tx.commit()) break;
      was_sent(sent_before, true);
      continue;
    }
    // The row stays taken (the write lock, the server's row lock) until the
    // commit, so one sender at a time appends; a sender killed before its
    // commit leaves the row and its log line, and the next one sees both.
    // The mail follows the commit: a kill in that gap loses it rather than
    // sending it twice.
    bool committed = false;
    const LockNotice notice = notice_of(ctx, uid, attempts, window, lock);
    const bool sent = notify_untrusted_lock_at(
        notice, uid, since,
        LockSource{ip_text != nullptr ? ip.c_str() : nullptr, static_cast<int>(ip.size()), nullptr},
        [&] { committed = tx.commit(); }, key.c_str());
    // Not sent (nobody to tell), the row goes all the same.
    if (!sent) committed = tx.commit();
    if (!committed) {
      if (sent) remember_sent(sent_before);
      break;
    }
    handed.push_back({uid, sent});
  }
}

std::string column_string(Statement *st, int col) {
  size_t len = 0;
  const char *text = st->column_text(col, &len);
  return text != nullptr ? std::string(text, len) : std::string();
}

// The devices' outbox, sent as the accounts' is (see there).
void device_notices_send(VarnexContext *ctx, std::vector<NoticeSent> &handed) {
  if (!device_outbox(ctx) || !outbox_holds(ctx, kDeviceAny)) return;
  for (int i = 0; i < kNoticesPerCall; ++i) {
    Transaction tx(ctx);
    if (!tx.ok()) break;
    Statement *st = stmt_prepare(ctx, kDeviceTake);
    if (st == nullptr) break;
    StmtReset reset(st);
    if (stmt_step(st) != Step::row) break;
    const int64_t event = st->column_int64(0);
    // Both ways of writing a uid (the token's signed 32 bits, a count's
    // value) give it back in its low 32 bits.
    const auto uid = static_cast<uint32_t>(st->column_int64(1));
    size_t nonce_len = 0;
    const void *nonce = st->column_blob(2, &nonce_len);
    char id[kIdLen] = {};
    const bool named = nonce != nullptr && nonce_len == kNonceBytes &&
                       encode_base64(static_cast<const unsigned char *>(nonce), kNonceBytes, id,
                                     sizeof id) == static_cast<int>(kIdLen);
    const auto at = static_cast<time_t>(st->column_int64(6));
    const bool has_ip = !st->column_is_null(7), has_agent = !st->column_is_null(8);
    const std::string ip = column_string(st, 7), agent = column_string(st, 8);
    const int64_t row_id = st->column_int64(9);
    const std::string key = "d" + notice_key(row_id, at);
    const SentNotice sent_before = sent_key(ctx, row_id, st->column_int64(10), true);
    DeviceNotice notice{event == 1   ? DeviceEvent::issued
                        : event == 2 ? DeviceEvent::trusted
                                     : DeviceEvent::locked,
                        column_u32(st, 3), column_u32(st, 4), column_u32(st, 5),
                        named ? std::string(id, 8) : std::string("unknown")};
    while (stmt_step(st) == Step::row) {
    }
    if (was_sent(sent_before, false)) {
      if (!tx.commit()) break;
      was_sent(sent_before, true);
      continue;
    }
    if (has_ip) notice.ip = ip.c_str(), notice.ip_len = static_cast<int>(ip.size());
    if (has_agent) notice.agent = agent.c_str(), notice.agent_len = static_cast<int>(agent.size());
    bool committed = false;
    const bool sent = notify_device_at(
        notice, uid, at, [&] { committed = tx.commit(); }, key.c_str());
    if (!sent) committed = tx.commit();
    if (!committed) {
      if (sent) remember_sent(sent_before);
      break;
    }
    handed.push_back({uid, sent, true});
  }
}
}  // namespace

bool device_outbox(VarnexContext *ctx) {
  long long at = 0, oldest = 0, newest = 0;
  if (!ctx->store->schema_versions(&at, &oldest, &newest)) return true;
  return at >= kPgDeviceNoticeSchema;
}

std::vector<NoticeSent> notices_send(VarnexContext *ctx) {
  std::vector<NoticeSent> handed;
  account_notices_send(ctx, handed);
  device_notices_send(ctx, handed);
  return handed;
}

bool device_lock_queue(VarnexContext *ctx, const unsigned char *nonce, uint32_t attempts,
                       uint32_t attempt_min, uint32_t lock_min, const char *ip, int ip_len,
                       const char *agent, int agent_len) {
  Statement *st = stmt_prepare(ctx, kDeviceLockAdd);
  if (st == nullptr) return false;
  StmtReset reset(st);
  if (!bind_blob(st, 1, nonce, kNonceBytes, "nonce") || !bind_int64(st, 2, attempts, "attempts") ||
      !bind_int64(st, 3, attempt_min, "window") || !bind_int64(st, 4, lock_min, "lock") ||
      !bind_text(st, 5, ip, ip_len, "ip") || !bind_text(st, 6, agent, agent_len, "agent"))
    return false;
  if (stmt_done(st)) return true;
  VLOG("stmt_done(%s) error", slot_name(kDeviceLockAdd.slot));
  return false;
}

bool device_new_queue(VarnexContext *ctx, DeviceEvent event, uid_t uid, const unsigned char *nonce,
                      const char *ip, int ip_len, const char *agent, int agent_len) {
  if (!device_outbox(ctx)) return true;
  uint32_t wanted = 0;
  if (!config_get(ctx, VARNEX_CONFIG_NOTIFY_NEW_DEVICE, &wanted)) return false;
  if (wanted == 0) return true;
  Statement *st = stmt_prepare(ctx, kDeviceNewAdd);
  if (st == nullptr) return false;
  StmtReset reset(st);
  if (!bind_int64(st, 1, static_cast<int64_t>(event), "event") || !bind_uid(st, 2, uid) ||
      !bind_blob(st, 3, nonce, kNonceBytes, "nonce") || !bind_text(st, 4, ip, ip_len, "ip") ||
      !bind_text(st, 5, agent, agent_len, "agent"))
    return false;
  if (stmt_done(st)) return true;
  VLOG("stmt_done(%s) error", slot_name(kDeviceNewAdd.slot));
  return false;
}

namespace {
// A notice's table with the owner's name in it, and the owner's mail
// address copied out (the record is freed before sending), or false with
// a line that names what (e.g. "lock of 1000") was not announced and why.
bool owner_table(uint32_t uid, const std::string &what, bool log_no_such_user, PLIBCSzHash **table,
                 char **mail) {
  *table = PLIBCSzHashAlloc(512);
  *mail = nullptr;
  if (*table == nullptr) {
    PLIBCErrSetEx(kErrNoMemory, kLogUnit, __LINE__);
    VLOG("%s not announced: no memory", what.c_str());
    return false;
  }
  PELTOUser *user = nullptr;
  int found = PELTOUserGetByUID(static_cast<uid_t>(uid), &user);
  if (found != 0 || user == nullptr) {
    if (found != PELTO_USER_NOT_FOUND)
      VLOG("%s not announced: user look-up failed, peltoerr=[0x%04X]", what.c_str(),
           static_cast<unsigned>(PLIBCErrGet()));
    else if (log_no_such_user)
      VLOG("%s not announced: no such user", what.c_str());
    if (user != nullptr) PELTOUserFree(user);
    PLIBCSzHashFree(*table);
    *table = nullptr;
    return false;
  }
  if (user->mail != nullptr) {
    *mail = strdup(user->mail);
    if (*mail == nullptr) {
      PELTOUserFree(user);
      PLIBCSzHashFree(*table);
      *table = nullptr;
      PLIBCErrSetEx(kErrNoMemory, kLogUnit, __LINE__);
      VLOG("%s not announced: no memory", what.c_str());
      return false;
    }
  }
  PLIBCSzHashSetValue(table, "%USERNAME%", user->name);
  PELTOUserFree(user);
  return true;
}
}  // namespace

bool notify_untrusted_lock(const LockNotice &notice, uint32_t uid, const LockSource &source) {
  return notify_untrusted_lock_at(notice, uid, std::time(nullptr), source);
}

bool notify_untrusted_lock_at(const LockNotice &notice, uint32_t uid, time_t locked_at,
                              const LockSource &source, const std::function<void()> &between,
                              const char *key) {
  const uint32_t attempts = notice.attempts, attempt_min = notice.attempt_min;
  const uint32_t lock_min = notice.lock_min;
  PLIBCSzHash *table = nullptr;
  char *mail = nullptr;
  // The lock stands; the caller's -1 says that no one was told, and the
  // line logged says why.
  if (!owner_table(uid, "lock of " + std::to_string(uid), true, &table, &mail)) return false;

  // One buffer serves every value in turn: the table keeps its own copies.
  char text[1024];
  std::snprintf(text, sizeof text, "%u", attempts);
  PLIBCSzHashSetValue(&table, "%VARNEX_ATTEMPTS%", text);
  std::snprintf(text, sizeof text, "%u", attempt_min);
  PLIBCSzHashSetValue(&table, "%VARNEX_ATTEMPT_MIN%", text);

  // The end is computed in 64 bits from the lock's own beginning, so any
  // stored lock length fits, however late the notice is sent; an end past
  // year 9999 has no text and is left empty, as is a cap's (it has none).
  int64_t end = static_cast<int64_t>(locked_at) + static_cast<int64_t>(lock_min) * 60;
  PLIBCSzHashSetValue(&table, "%VARNEX_TIME%", notice.capped ? "" : local_time_text(end).c_str());
  set_lock_values(&table, notice);

  char host[64] = "localhost";  // the rest is zero bytes
  if (PELTOLnxGetHostname(host) < 0) PLIBCErrSetEx(kErrHostname, kLogUnit, __LINE__);
  host[sizeof host - 1] = '\0';  // never read past the buffer, whatever it holds
  PLIBCSzHashSetValue(&table, "%HOSTNAME%", host);

  PLIBCSzHashSetValue(&table, "%VARNEX_FAILED%",
                      counted(attempts, "failed sign-in", "failed sign-ins").c_str());
  PLIBCSzHashSetValue(&table, "%VARNEX_WINDOW%", counted(attempt_min, "minute", "minutes").c_str());
  std::string ip;
  if (source.ip != nullptr)
    ip = source.ip_len < 0 ? std::string(source.ip) : std::string(source.ip, source.ip_len);
  PLIBCSzHashSetValue(&table, "%VARNEX_RHOST%", ip.empty() ? "an unknown address" : ip.c_str());
  PLIBCSzHashSetValue(
      &table, "%VARNEX_SERVICE%",
      source.service != nullptr && *source.service != '\0' ? source.service : "unknown");
  if (key != nullptr) PLIBCSzHashSetValue(&table, kNoticeVar, key);

  if (key == nullptr || !logged_already(key)) PELTOSysNotifySendNotifiction(kTag, &table);
  if (between) between();
  if (mail != nullptr) {
    PELTOMailSendMessageWithoutBlock(kTag, &table, mail, 0);
    std::free(mail);
  }
  PLIBCSzHashFree(table);
  return true;
}

namespace {
// The words a device's notice names its event with.
const char *event_text(DeviceEvent event) {
  switch (event) {
    case DeviceEvent::issued:
      return "issued";
    case DeviceEvent::trusted:
      return "trusted";
    case DeviceEvent::locked:
      break;
  }
  return "locked";
}

std::string given_text(const char *text, int len) {
  if (text == nullptr) return "";
  return len < 0 ? std::string(text) : std::string(text, static_cast<size_t>(len));
}
}  // namespace

bool notify_device_at(const DeviceNotice &notice, uint32_t uid, time_t at,
                      const std::function<void()> &between, const char *key) {
  const bool lock = notice.event == DeviceEvent::locked;
  PLIBCSzHash *table = nullptr;
  char *mail = nullptr;
  // A device's account the host does not have (a fleet's other hosts') has
  // no one here to tell, and is not logged.
  if (!owner_table(uid, "device " + notice.id8 + " of " + std::to_string(uid), false, &table,
                   &mail))
    return false;

  char host[64] = "localhost";  // the rest is zero bytes
  if (PELTOLnxGetHostname(host) < 0) PLIBCErrSetEx(kErrHostname, kLogUnit, __LINE__);
  host[sizeof host - 1] = '\0';
  PLIBCSzHashSetValue(&table, "%HOSTNAME%", host);
  PLIBCSzHashSetValue(&table, "%VARNEX_TOKEN_ID8%", notice.id8.c_str());
  PLIBCSzHashSetValue(&table, "%VARNEX_DEVICE_EVENT%", event_text(notice.event));
  // A lock tells its end, a new device when it came; both in 64 bits from
  // the row's own time, so that a late send names the same instant.
  const int64_t when =
      static_cast<int64_t>(at) + (lock ? static_cast<int64_t>(notice.lock_min) * 60 : 0);
  PLIBCSzHashSetValue(&table, "%VARNEX_TIME%", local_time_text(when).c_str());
  const std::string ip = given_text(notice.ip, notice.ip_len);
  const std::string agent = given_text(notice.agent, notice.agent_len);
  PLIBCSzHashSetValue(&table, "%VARNEX_RHOST%", ip.empty() ? "an unknown address" : ip.c_str());
  PLIBCSzHashSetValue(&table, "%VARNEX_AGENT%", agent.empty() ? "an unknown agent" : agent.c_str());
  // The calls that record a device's failures and trust are not told the
  // service.
  PLIBCSzHashSetValue(&table, "%VARNEX_SERVICE%", "unknown");
  if (lock) {
    PLIBCSzHashSetValue(&table, "%VARNEX_ATTEMPTS%", std::to_string(notice.attempts).c_str());
    PLIBCSzHashSetValue(&table, "%VARNEX_ATTEMPT_MIN%", std::to_string(notice.attempt_min).c_str());
    PLIBCSzHashSetValue(&table, "%VARNEX_LOCK_MIN%", std::to_string(notice.lock_min).c_str());
    PLIBCSzHashSetValue(&table, "%VARNEX_FAILED%",
                        counted(notice.attempts, "failed sign-in", "failed sign-ins").c_str());
    PLIBCSzHashSetValue(&table, "%VARNEX_WINDOW%",
                        counted(notice.attempt_min, "minute", "minutes").c_str());
  }
  if (key != nullptr) PLIBCSzHashSetValue(&table, kNoticeVar, key);

  const char *tag = lock ? kDeviceLockTag : kNewDeviceTag;
  if (key == nullptr || !logged_already(key)) PELTOSysNotifySendNotifiction(tag, &table);
  if (between) between();
  if (mail != nullptr) {
    PELTOMailSendMessageWithoutBlock(tag, &table, mail, 0);
    std::free(mail);
  }
  PLIBCSzHashFree(table);
  return true;
}
