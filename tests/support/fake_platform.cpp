// SPDX-License-Identifier: MIT
#include "fake_platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "peltoplatform.h"

// Answers the host platform's C calls from one in-memory state, which tests fill with settings,
// users and failure switches and later read for what was sent. Calls that touch this state take
// g_mutex, while the error code is kept per thread. A table is an ordered list of pairs owned by
// its caller, so setting and getting values takes no lock. Counters of locks, tables and user
// records go up on acquiring and down on release, so a leak leaves them above zero. state() hands
// out the state without the lock.
struct PLIBCSzHash {
  fake::Vars vars;
};

namespace fake {
namespace {
Platform g_state;
thread_local int t_error = 0;
// Contexts in parallel threads call the platform at once; its entry points
// take turns on the shared state, as the real ones are thread-safe.
std::mutex g_mutex;

// Copies the pairs, so the record outlives the caller's table; a null table gives an empty list.
Vars copy_vars(PLIBCSzHash **table) { return table && *table ? (*table)->vars : Vars{}; }
}  // namespace

Platform &state() { return g_state; }
// Clears the error code of the calling thread only; other threads keep theirs.
void reset() {
  g_state = Platform{};
  t_error = 0;
}
// Off removes the key instead of storing another value, so a check for "yes" then finds no key and
// returns 0.
void set_switch(bool on) {
  auto &file = g_state.files["/etc/peltoinfo.conf"];
  if (on)
    file["varnex"] = "yes";
  else
    file.erase("varnex");
}
int last_error() { return t_error; }
}  // namespace fake

using fake::g_state;
using Turn = std::lock_guard<std::mutex>;

extern "C" {

int PLIBCFileLock(int code, int) {
  Turn turn(fake::g_mutex);
  // Recorded before the failure check, so refused attempts appear in the list too.
  g_state.lock_codes.push_back(code);
  if (g_state.lock_fails) {
    fake::t_error = g_state.lock_error;
    return -1;
  }
  // Only counts: a second lock neither waits nor fails, and an unlock without a lock shows up as a
  // negative number.
  ++g_state.locks_held;
  return 0;
}

int PLIBCFileUnlock(int) {
  Turn turn(fake::g_mutex);
  --g_state.locks_held;
  return 0;
}

int PLIBCFileCheckKeyValue(const char *path, const char *key, const char *value, int) {
  Turn turn(fake::g_mutex);
  auto f = g_state.files.find(path);
  if (f == g_state.files.end()) return 0;
  auto k = f->second.find(key);
  return k != f->second.end() && k->second == value;
}

int PLIBCFileSetKeyValue(const char *path, const char *key, const char *value, int) {
  Turn turn(fake::g_mutex);
  if (g_state.set_fails) return -1;
  g_state.files[path][key] = value;
  return 0;
}

int PLIBCFileRemoveKey(const char *path, const char *key) {
  Turn turn(fake::g_mutex);
  if (g_state.set_fails) return -1;
  // Removing a key that is not there succeeds as well, but leaves an empty entry for the path.
  g_state.files[path].erase(key);
  return 0;
}

int PLIBCErrGet(void) { return fake::t_error; }

int PLIBCErrSetEx(int code, const char *, int) {
  fake::t_error = code;
  return 0;
}

PLIBCSzHash *PLIBCSzHashAlloc(int) {
  Turn turn(fake::g_mutex);
  if (g_state.table_alloc_fails) return nullptr;
  ++g_state.tables_out;
  return new PLIBCSzHash;
}

int PLIBCSzHashSetValue(PLIBCSzHash **table, const char *key, const char *value) {
  // A repeated key is overwritten in place and keeps its position: setting A, B and then A again
  // leaves A, B.
  for (auto &kv : (*table)->vars) {
    if (kv.first == key) {
      kv.second = value;
      return 0;
    }
  }
  (*table)->vars.emplace_back(key, value);
  return 0;
}

// The result points into the table, so use it before the table is next changed or freed.
const char *PLIBCSzHashGetValue(PLIBCSzHash *const *table, const char *key) {
  for (auto &kv : (*table)->vars)
    if (kv.first == key) return kv.second.c_str();
  return nullptr;
}

void PLIBCSzHashFree(PLIBCSzHash *table) {
  Turn turn(fake::g_mutex);
  if (table == nullptr) return;
  --g_state.tables_out;
  delete table;
}

int PELTOUserGetByUID(uid_t uid, PELTOUser **user) {
  // Runs before the mutex is taken, so the hook may itself call the platform without deadlock, and
  // what it changes in the state already counts for this look-up.
  if (g_state.on_user_lookup) g_state.on_user_lookup(uid);
  Turn turn(fake::g_mutex);
  if (g_state.user_lookup_fails || g_state.lookup_fails_for.count(uid) != 0) return -1;
  auto it = g_state.users.find(uid);
  if (it == g_state.users.end()) return PELTO_USER_NOT_FOUND;
  // calloc leaves mail null for a user without one, and PELTOUserFree can pass that to free.
  auto *rec = static_cast<PELTOUser *>(std::calloc(1, sizeof(PELTOUser)));
  const fake::User &found = it->second;
  rec->name = strdup(found.name.c_str());
  rec->uid = uid;
  if (found.mail) rec->mail = strdup(found.mail->c_str());
  ++g_state.users_out;
  *user = rec;
  return 0;
}

void PELTOUserFree(PELTOUser *user) {
  Turn turn(fake::g_mutex);
  if (user == nullptr) return;
  --g_state.users_out;
  std::free(user->name);
  std::free(user->mail);
  std::free(user);
}

int PELTOLnxGetHostname(char *buf) {
  Turn turn(fake::g_mutex);
  if (!g_state.hostname) return -1;
  // strncpy writes no terminator when the name has 63 characters or more, hence the next line. The
  // buffer must hold 64 bytes.
  std::strncpy(buf, g_state.hostname->c_str(), 63);
  buf[63] = '\0';
  return 0;
}

int PELTOSysNotifySendNotifiction(const char *tag, PLIBCSzHash **table) {
  Turn turn(fake::g_mutex);
  g_state.notifications.push_back({tag, fake::copy_vars(table), ""});
  return 0;
}

// Every event is recorded here, whatever the host runs.
int PELTOEventTaken(int kind) { return kind >= 0 && kind < PELTO_EVENT_KIND_COUNT ? 1 : 0; }

int PELTOEventSend(const PELTOEvent *e) {
  Turn turn(fake::g_mutex);
  fake::Platform::Event got{e->kind, {}};
  auto put = [&](const char *key, const char *value) {
    // Null fields are left out of the map, so a test can tell an unset field from an empty one.
    if (value != nullptr) got.fields[key] = value;
  };
  // A uid of -1 means none was given and is left out, as is an until of 0 below.
  if (e->uid != static_cast<uid_t>(-1)) got.fields["uid"] = std::to_string(e->uid);
  put("user", e->user);
  put("rhost", e->rhost);
  put("service", e->service);
  put("token_id8", e->token_id8);
  put("actor", e->actor);
  put("message", e->message);
  if (e->until != 0) got.fields["until"] = std::to_string(e->until);
  g_state.events.push_back(std::move(got));
  return 0;
}

int PELTOMailSendMessageWithoutBlock(const char *tag, PLIBCSzHash **table, const char *to, int) {
  Turn turn(fake::g_mutex);
  g_state.mails.push_back({tag, fake::copy_vars(table), to});
  return 0;
}

}  // extern "C"
