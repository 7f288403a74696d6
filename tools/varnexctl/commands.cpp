// SPDX-License-Identifier: MIT
#include "commands.h"

#include <fcntl.h>
#include <grp.h>
#include <peltovarnex.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "audit.h"
#include "library.h"
#include "render.h"
#include "text.h"

namespace varnexctl {
namespace {

// The settings by the names administrators use; index = key.
using varnex::kSettings;
static_assert(varnex::kSettingCount == VARNEX_CONFIG_KEYS);

// `config` names every setting but the switch, which enable and disable own.
size_t setting_named(const std::string &name) {
  for (size_t i = 1; i < VARNEX_CONFIG_KEYS; ++i)
    if (name == kSettings[i].name) return i;
  std::string names;
  for (size_t i = 1; i < VARNEX_CONFIG_KEYS; ++i)
    names += std::string(i > 1 ? ", " : "") + kSettings[i].name;
  throw UsageError("unknown setting '" + name + "' (one of " + names + ")");
}

uint32_t setting_value(const SettingInfo &s, const std::string &text) {
  auto v = parse_number(text);
  if (!v) throw UsageError(std::string(s.name) + ": '" + text + "' is not a whole number");
  if (*v < s.min || *v > s.max)
    throw UsageError(std::string(s.name) + ": " + text + " is out of range (allowed " +
                     std::to_string(s.min) + ".." + std::to_string(s.max) + ")");
  return static_cast<uint32_t>(*v);
}

Paging paging(const Options &o) { return {o.offset, o.limit}; }

User user_of(const Options &o) { return resolve_user(o.user); }
User user_by_uid(uid_t uid) { return {uid, user_name(uid)}; }

uid_t uid_key(const EntryRow &e) { return static_cast<uid_t>(parse_number(e.key).value_or(0)); }

const EntryRow *find_key(const std::vector<EntryRow> &rows, const std::string &key) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const EntryRow &r) { return r.key == key; });
  return it == rows.end() ? nullptr : &*it;
}
bool has_key(const std::vector<EntryRow> &rows, const std::string &key) {
  return find_key(rows, key) != nullptr;
}

// A slice of a whole list, as the library's listings page theirs.
template <class Row>
render::Rows<Row> slice(std::vector<Row> all, const Options &o) {
  render::Rows<Row> out;
  out.total = static_cast<int64_t>(all.size());
  auto begin = std::min(all.size(), static_cast<size_t>(o.offset));
  auto end = o.limit < 0 ? all.size() : std::min(all.size(), begin + static_cast<size_t>(o.limit));
  out.rows.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(begin)),
                  std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  return out;
}

// The accounts of a listing's rows, each looked up once; bounded, so that
// a listing of ever new uids holds no more than this many at a time.
// With --numeric nobody is looked up.
class UserCache {
 public:
  explicit UserCache(const Options &o) : numeric_(o.numeric) {}
  const User &of(uid_t uid) {
    if (numeric_) {
      bare_ = {uid, std::nullopt};
      return bare_;
    }
    if (const User *known = find(uid)) return *known;
    return keep(user_by_uid(uid));
  }
  bool numeric() const { return numeric_; }
  const User *find(uid_t uid) const {
    auto it = users_.find(uid);
    return it == users_.end() ? nullptr : &it->second;
  }
  const User &keep(User user) {
    if (users_.size() >= kMaxUsers) users_.clear();
    const uid_t uid = user.uid;
    return users_.insert_or_assign(uid, std::move(user)).first->second;
  }
  static constexpr size_t kMaxUsers = 65536;

 private:
  bool numeric_;
  User bare_;
  std::unordered_map<uid_t, User> users_;
};

// A streamed listing's rows, each printed once its owner's name is known,
// in the order they came: the names the cache lacks are asked for on a few
// threads of their own, ahead of the rows waiting to be printed. A host's
// user service answers one account at a time, and one the host does not
// have costs tens of microseconds of probes (much more from a directory
// service), so a listing of many owners mostly waits for it; several asked
// at once wait once. The rows waiting and the look-ups in flight are
// bounded; so is each, by the service's own timeouts.
class OwnerNames {
 public:
  using Print = std::function<void(const User &)>;
  explicit OwnerNames(UserCache &cache) : cache_(cache) {}
  ~OwnerNames() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    asked_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  OwnerNames(const OwnerNames &) = delete;
  OwnerNames &operator=(const OwnerNames &) = delete;

  // Prints the row of uid's account, now when nothing waits before it and
  // its name is known, else once it is.
  // The row is kept (as a Print) only when it has to wait.
  template <class Row>
  void print(uid_t uid, Row &&row) {
    const User *known = cache_.numeric() ? nullptr : cache_.find(uid);
    if (waiting_.empty()) {
      if (cache_.numeric()) return row(User{uid, std::nullopt});
      if (known != nullptr) return row(*known);
    }
    if (cache_.numeric())
      return queue(std::make_shared<Name>(Name{{uid, std::nullopt}, true}),
                   Print(std::forward<Row>(row)));
    queue(known != nullptr ? std::make_shared<Name>(Name{*known, true}) : ask(uid),
          Print(std::forward<Row>(row)));
  }
  // Prints a row that names no account, in its turn.
  template <class Row>
  void print_unowned(Row &&row) {
    if (waiting_.empty()) return row();
    queue(std::make_shared<Name>(Name{{0, std::nullopt}, true, false}),
          [row = std::forward<Row>(row)](const User &) { row(); });
  }
  // Prints every row still waiting.
  void flush() { print_ready(waiting_.size()); }

 private:
  struct Name {
    User user;
    bool known = false;   // user.name is the service's answer
    bool account = true;  // false: the row names no account
  };
  struct Waiting {
    std::shared_ptr<Name> name;
    Print row;
  };
  static constexpr size_t kThreads = 8;
  static constexpr size_t kMostWaiting = 4096;

  void queue(std::shared_ptr<Name> name, Print row) {
    if (waiting_.size() >= kMostWaiting) print_ready(1);
    waiting_.push_back({std::move(name), std::move(row)});
    print_ready(0);
  }

  // The name of uid as it will be known: asked once however many rows wait
  // for it.
  std::shared_ptr<Name> ask(uid_t uid) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = in_flight_.find(uid);
    if (it != in_flight_.end()) return it->second;
    auto name = std::make_shared<Name>(Name{{uid, std::nullopt}, false});
    in_flight_.emplace(uid, name);
    questions_.push_back(name);
    // The first answer comes from one thread alone: a module that loads
    // its files on its first call may not be safe to enter twice before
    // (nss_wrapper answers "no such user" then).
    if (threads_.empty() ||
        (answers_ > 0 && threads_.size() < kThreads && threads_.size() < questions_.size()))
      start_thread();
    asked_.notify_one();
    return name;
  }
  // With the mutex held. A thread that cannot be made leaves the
  // questions to those there are, or to print_ready when there are none.
  void start_thread() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return;
    try {
      threads_.emplace_back([this] { answer(); });
    } catch (...) {
      // Fewer threads, or none: the names come slower, not wrong.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  void answer() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      asked_.wait(hold, [&] { return stop_ || !questions_.empty(); });
      if (stop_) return;
      std::shared_ptr<Name> name = std::move(questions_.front());
      questions_.pop_front();
      hold.unlock();
      std::optional<std::string> found;
      try {
        found = user_name(name->user.uid);
      } catch (...) {
        found.reset();  // out of memory: shown as the host's unknown, as before
      }
      hold.lock();
      name->user.name = std::move(found);
      name->known = true;
      ++answers_;
      answered_.notify_all();
    }
  }
  // Prints the rows at the front whose names are known, waiting for the
  // first at_least of them.
  void print_ready(size_t at_least) {
    while (!waiting_.empty()) {
      Waiting &front = waiting_.front();
      {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!front.name->known && at_least == 0) return;
        if (!front.name->known && threads_.empty()) {
          hold.unlock();
          front.name->user.name = user_name(front.name->user.uid);
          hold.lock();
          front.name->known = true;
        }
        answered_.wait(hold, [&] { return front.name->known; });
        auto it = in_flight_.find(front.name->user.uid);
        if (it != in_flight_.end() && it->second == front.name) in_flight_.erase(it);
      }
      const Waiting done = std::move(front);
      waiting_.pop_front();
      if (at_least > 0) --at_least;
      done.row(done.name->account && !cache_.numeric() ? cache_.keep(done.name->user)
                                                       : done.name->user);
    }
  }

  UserCache &cache_;
  std::deque<Waiting> waiting_;  // the main thread's only
  std::mutex mutex_;
  std::condition_variable asked_;     // questions_ grew, or stop_
  std::condition_variable answered_;  // a name became known
  std::deque<std::shared_ptr<Name>> questions_;
  std::unordered_map<uid_t, std::shared_ptr<Name>> in_flight_;
  std::vector<std::thread> threads_;
  size_t answers_ = 0;
  bool stop_ = false;
};

// What the library records about tokens, gathered once per command: rows
// by id, and owners as asked.
class Tokens {
 public:
  explicit Tokens(Library &lib) : lib_(lib) {
    for (auto &r : lib.all_tokens()) rows_.emplace(r.id, std::move(r));
  }
  render::Token view(const std::string &id) {
    render::Token t{id, std::nullopt, std::nullopt};
    if (auto it = rows_.find(id); it != rows_.end()) t.row = it->second;
    if (auto uid = lib_.owner(id)) t.owner = user_by_uid(*uid);
    return t;
  }
  bool recorded(const std::string &id) const { return rows_.count(id) != 0; }

 private:
  Library &lib_;
  std::map<std::string, TokenRow> rows_;
};

// While the sweep runs, on a terminal only: the tokens removed so far and
// the time left at that pace, counted through a context of its own (the
// sweep commits in batches, so the count falls as it goes).
class SweepProgress {
 public:
  SweepProgress(int64_t tokens, int64_t expected) : tokens_(tokens), expected_(expected) {
    if (expected_ > 0 && isatty(STDERR_FILENO) == 1) thread_ = std::thread([this] { run(); });
  }
  ~SweepProgress() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::cerr << "\r\033[K" << std::flush;
  }
  SweepProgress(const SweepProgress &) = delete;
  SweepProgress &operator=(const SweepProgress &) = delete;

 private:
  void run() try {
    Library counter(Access::read);
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; })) {
      const int64_t removed = std::max<int64_t>(0, tokens_ - counter.tokens({0, 0}).total);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::string line = "sweep: " + std::to_string(removed) + " of about " +
                         std::to_string(expected_) + " tokens removed";
      if (removed > 0 && removed < expected_)
        line +=
            ", about " +
            std::to_string(static_cast<int64_t>(seconds * static_cast<double>(expected_ - removed) /
                                                static_cast<double>(removed)) +
                           1) +
            " s left";
      std::cerr << "\r\033[K" << line << std::flush;
    }
  } catch (const std::exception &) {
    // Only the progress line is lost; the sweep goes on.
  }

  const int64_t tokens_, expected_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// The lock with the address and agent of the failure that set it.
render::Lock with_origin(LockState state, const std::vector<EntryRow> &locks,
                         const std::string &key) {
  render::Lock l{state, std::nullopt, std::nullopt};
  if (const EntryRow *row = state.locked ? find_key(locks, key) : nullptr) {
    l.ip = row->ip;
    l.agent = row->agent;
  }
  return l;
}

render::Lock account_lock(Library &lib, uid_t uid) {
  LockState state = lib.account_state(uid);
  return with_origin(state, state.locked ? lib.all_locked_accounts() : std::vector<EntryRow>{},
                     std::to_string(uid));
}

render::Lock token_lock(Library &lib, const std::string &id) {
  LockState state = lib.token_state(id);
  return with_origin(state, state.locked ? lib.all_locked_tokens() : std::vector<EntryRow>{}, id);
}

std::vector<render::Trust> trusts_of(Library &lib, Tokens &tokens,
                                     const std::vector<EntryRow> &rows) {
  std::vector<render::Trust> out;
  out.reserve(rows.size());
  for (const auto &r : rows)
    out.push_back({tokens.view(r.key), r.time, r.ip, r.agent, token_lock(lib, r.key)});
  return out;
}

// A token named on the command line by its text or by its id.
struct NamedToken {
  std::string id;
  std::optional<std::string> text;
};

NamedToken named_token(const std::string &arg) {
  std::string given = read_token(arg);
  if (given.size() == VarnexIdSize()) {
    check_id(given);
    return {given, std::nullopt};
  }
  check_token(given);
  return {token_id(given), given};
}

// Trust rows can only be counted per account, so this counts those of the
// accounts the host's user database enumerates.
int64_t count_trust_rows(Library &lib) {
  std::set<uid_t> uids;
  setpwent();
  while (passwd *pw = getpwent()) uids.insert(pw->pw_uid);
  endpwent();
  int64_t n = 0;
  for (uid_t uid : uids) n += lib.trusted_tokens(uid, {0, 0}).total;
  return n;
}

// What keeps the key file at path from being used, or nothing when it is a
// 32-byte file (or missing: the library then makes one).
std::optional<std::string> unusable_key_file(const std::string &path) {
  constexpr off_t kWrapKeyBytes = 32;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT
               ? std::nullopt
               : std::optional<std::string>(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return "is a directory, not a key file";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size != kWrapKeyBytes)
    return "holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kWrapKeyBytes);
  if (access(path.c_str(), R_OK) != 0)
    return std::string("cannot be read: ") + std::strerror(errno);
  return std::nullopt;
}

// Renames path to a name of its own beside it (PATH.unusable.TIME[.N]),
// replacing nothing; the new name.
std::string move_aside(const std::string &path) {
  const std::string base = path + ".unusable." + std::to_string(time(nullptr));
  for (int n = 0;; ++n) {
    std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno != EEXIST)
      throw Failure("cannot move the unusable wrap key " + path +
                    " aside: " + std::strerror(errno));
  }
}

bool confirm(const std::string &question) {
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::string owner_of(const render::Token &t) {
  return t.owner ? describe(*t.owner) : "no recorded owner";
}

// The names of the groups the account is in, its primary group first.
std::vector<std::string> groups_of(const User &u) {
  std::vector<std::string> names;
  if (!u.name) return names;
  const struct passwd *pw = getpwnam(u.name->c_str());
  if (pw == nullptr) return names;
  const gid_t primary = pw->pw_gid;
  int n = 16;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  // A list too short for them all gets the number it needs.
  while (getgrouplist(u.name->c_str(), primary, gids.data(), &n) < 0)
    gids.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (const struct group *g = getgrgid(gids[static_cast<size_t>(i)]))
      names.emplace_back(g->gr_name);
  return names;
}

void account_status(const Options &o) {
  User u = user_of(o);
  Library lib(Access::read);
  Tokens tokens(lib);
  render::AccountStatus s;
  s.enabled = VarnexIsEnabled() == 1;
  s.user = u;
  s.lock = account_lock(lib, u.uid);
  s.lock_min = lib.setting(VARNEX_CONFIG_UNTRUSTED_LOCK_MIN);
  s.trusts = trusts_of(lib, tokens, lib.all_trusted_tokens(u.uid));
  s.groups = groups_of(u);
  render::account_status(o, s);
}

}  // namespace

const SettingInfo &setting_info(size_t key) { return kSettings[key]; }

void cmd_status(const Options &o) {
  if (!o.user.empty() && !o.address.empty())
    throw UsageError("status takes --user USER or --address ADDRESS, not both");
  if (!o.user.empty()) return account_status(o);
  if (!o.address.empty()) {
    Library lib(Access::read);
    return render::source_status(o, o.address, lib.source_state(o.address));
  }
  Library lib(Access::read);
  render::Status s;
  s.settings = lib.settings();
  s.enabled = VarnexIsEnabled() == 1;
  s.store = store_name();
  s.database = database_path();
  struct stat st {};
  if (stat(s.database.c_str(), &st) == 0) s.size = static_cast<int64_t>(st.st_size);
  s.tokens = lib.tokens({0, 0}).total;
  s.trust_rows = count_trust_rows(lib);
  s.locked_tokens = lib.locked_tokens({0, 0}).total;
  s.locked_accounts = lib.locked_accounts({0, 0}).total;
  render::status(o, s);
}

namespace {
// What PRAGMA quick_check says of the SQLite file: its lines other than
// "ok" (at most 20), or why it could not run; empty when every page reads
// well-formed. Read here rather than in the library, whose findings go only
// to the log, so that the operator sees them.
std::vector<std::string> sqlite_findings(const std::string &file) {
  std::vector<std::string> found;
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt *st = nullptr;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(20)", -1, &st, nullptr);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    auto text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    if (text == nullptr || std::strcmp(text, "ok") != 0) found.emplace_back(text ? text : "");
  }
  if (rc != SQLITE_DONE)
    found.push_back(std::string("quick_check could not run: ") +
                    (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}
}  // namespace

void cmd_store_check(const Options &o) {
  const std::string store = store_name();
  // The file first: one the library cannot open still has its pages read.
  struct stat st {};
  const bool sqlite = store.rfind("sqlite", 0) == 0;
  if (sqlite && stat(database_path().c_str(), &st) == 0) {
    const std::vector<std::string> found = sqlite_findings(database_path());
    if (!found.empty()) {
      render::store_malformed(o, store, found);
      throw Failure("the database " + database_path() +
                    " is malformed: restore it from a backup (see the install guide)");
    }
  }
  Library lib(Access::read);
  lib.check_store();
  render::store_checked(o, store, sqlite, lib.schema());
}

void cmd_switch(const Options &o, bool on) {
  check_settings_access();
  if (on) {
    // Once on, every context opens the database at once; a database that
    // cannot be opened would then fail every sign-in service.
    try {
      Library lib;
      lib.settings();
    } catch (const Failure &e) {
      throw Failure("not enabled: the database " + database_path() +
                    " cannot be used: " + e.what());
    }
  }
  // Off works without the database: that is when it is needed most.
  Library::set_enabled(on);
  bool now = VarnexIsEnabled() == 1;
  if (now != on) throw Failure("the feature switch did not change");
  audit(on ? "enable" : "disable", "the feature switch", now ? "on" : "off");
  render::switched(o, now);
}

void cmd_config(const Options &o) {
  const auto &a = o.args;
  if (a.size() > 2 && a.size() % 2 != 0)
    throw UsageError("config takes NAME, NAME VALUE, or several NAME VALUE pairs");
  // Everything is checked before anything is written.
  std::vector<std::pair<size_t, uint32_t>> changes;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    size_t key = setting_named(a[i]);
    changes.emplace_back(key, setting_value(kSettings[key], a[i + 1]));
  }
  std::optional<size_t> one;
  if (a.size() == 1) one = setting_named(a[0]);
  Library lib(changes.empty() ? Access::read : Access::write);

  if (one || changes.size() == 1) {
    size_t key = one ? *one : changes[0].first;
    auto k = static_cast<VarnexConfigKey>(key);
    if (!one) {
      lib.set_setting(k, changes[0].second);
      audit("config", kSettings[key].name, "set to " + std::to_string(changes[0].second));
    }
    render::setting(o, kSettings[key].name, lib.setting(k));
    return;
  }
  // Several at once: all were checked above; each is stored by itself, so
  // that no other setting (nor the feature switch) is written back as it
  // was read.
  std::string what;
  for (size_t i = 0; i < changes.size(); ++i) {
    const SettingInfo &info = kSettings[changes[i].first];
    try {
      lib.set_setting(static_cast<VarnexConfigKey>(changes[i].first), changes[i].second);
    } catch (const Failure &e) {
      if (!what.empty())
        audit("config", "the settings", "set " + what + ", then failed at " + info.name);
      throw Failure(std::string(info.name) + ": " + e.what() +
                    (i > 0 ? "; the settings before it were stored" : ""));
    }
    what +=
        std::string(what.empty() ? "" : ", ") + info.name + "=" + std::to_string(changes[i].second);
  }
  if (!changes.empty()) audit("config", "the settings", "set " + what);
  render::settings(o, lib.settings());
}

void cmd_tokens(const Options &o) {
  if (!o.user.empty()) {
    User u = user_of(o);
    Library lib(Access::read);
    Tokens tokens(lib);
    auto p = lib.trusted_tokens(u.uid, paging(o));
    render::trusts(o, u, {p.total, trusts_of(lib, tokens, p.rows)});
    return;
  }
  // Streamed: one page of rows at a time, owners from the rows themselves.
  Library lib(Access::read);
  UserCache users(o);
  auto out = render::token_stream(o);
  OwnerNames names(users);
  lib.walk_tokens(
      paging(o), [&](int64_t total) { out->begin(total); },
      [&](const TokenRow &r) {
        names.print(r.owner, [&out, r](const User &owner) { out->add({r.id, r, owner}); });
      });
  names.flush();
  out->end();
}

void cmd_token_info(const Options &o) {
  NamedToken named = named_token(o.token);
  std::optional<User> u;
  if (!o.user.empty()) u = user_of(o);
  Library lib(Access::read);
  Tokens tokens(lib);
  render::TokenInfo info;
  info.token = tokens.view(named.id);
  // By its text, the row comes through the token, as a service reads it.
  if (named.text) info.token.row = lib.info(*named.text);
  if (!info.token.row) throw Failure("no token with id " + named.id + " is recorded");
  if (named.text) info.valid = lib.is_valid(*named.text);
  info.lock = token_lock(lib, named.id);
  if (u) {
    info.user = u;
    info.trusted = named.text ? lib.is_trusted(u->uid, *named.text)
                              : has_key(lib.all_trusted_tokens(u->uid), named.id);
  }
  render::token_info(o, info);
}

void cmd_token_destroy(const Options &o) {
  NamedToken named = named_token(o.token);
  Library lib;
  Tokens tokens(lib);
  if (!tokens.recorded(named.id)) throw Failure("no token with id " + named.id + " is recorded");
  render::Token gone = tokens.view(named.id);
  if (named.text)
    lib.destroy(*named.text);
  else
    lib.destroy_by_id(named.id);
  if (Tokens(lib).recorded(named.id))
    throw Failure("token " + named.id +
                  " could not be destroyed (the library logged the cause to syslog)");
  audit("destroy token " + named.id, owner_of(gone), "destroyed with its trust, failures and lock");
  render::destroyed(o, gone);
}

void cmd_token_revoke_all(const Options &o) {
  Library lib;
  int64_t n = lib.tokens({0, 0}).total;
  const std::string key = wrap_key_path();
  std::optional<std::string> unusable = unusable_key_file(key);
  if (unusable)
    std::cerr << "varnexctl: the wrap key " << key << " " << *unusable
              << "; a new one replaces it\n";
  if (!o.yes && !confirm("Replace the signing key? All " +
                         count_of(static_cast<uint64_t>(n), "device token") +
                         " stop working and every trust and token lock is removed."))
    throw Failure("not confirmed; nothing was changed (give --yes to skip the question)");
  // The library makes a new wrap key only where none is; the old one sealed
  // nothing that survives the new signing key, yet it is kept for a look.
  if (unusable) {
    std::string aside = move_aside(key);
    std::cerr << "varnexctl: moved it to " << aside << '\n';
  }
  lib.destroy_all();
  audit("revoke all tokens", "every account",
        "new signing key, " + count_of(static_cast<uint64_t>(n), "token") + " revoked");
  render::revoked(o, n);
}

void cmd_token_issue(const Options &o) {
  User u = user_of(o);
  Library lib;
  std::string text = lib.issue(u.uid, o.ip, o.agent);
  render::issued(o, text, Tokens(lib).view(token_id(text)));
}

void cmd_trust(const Options &o) {
  std::string token = read_token(o.token);
  check_token(token);
  User u = user_of(o);
  Library lib;
  std::string id = token_id(token);
  // The library records trust by the token's nonce alone; like a sign-in
  // service, trust only a token that is genuine and recorded.
  if (!lib.is_valid(token))
    throw Failure("token " + id + " is not valid (not signed by the current signing key)");
  if (!lib.info(token)) throw Failure("no token with id " + id + " is recorded");
  lib.trust(u.uid, token, o.ip, o.agent);
  render::trusted(o, u, Tokens(lib).view(id));
}

void cmd_untrust(const Options &o) {
  if (o.all == !o.id.empty()) throw UsageError("untrust needs exactly one of --id ID or --all");
  if (!o.all) check_id(o.id);
  User u = user_of(o);
  Library lib;
  Tokens tokens(lib);
  auto before = lib.all_trusted_tokens(u.uid);
  std::vector<render::Token> removed;
  if (o.all) {
    lib.untrust_all(u.uid);
    for (const auto &r : before) removed.push_back(tokens.view(r.key));
  } else {
    lib.untrust(u.uid, o.id);
    if (has_key(before, o.id)) removed.push_back(tokens.view(o.id));
  }
  std::string ids;
  for (const auto &t : removed) ids += " " + t.id;
  audit(o.all ? "untrust all" : "untrust " + o.id, describe(u),
        "withdrew " + count_of(removed.size(), "trust") + (ids.empty() ? "" : ":" + ids));
  render::untrusted(o, u, removed);
}

void cmd_fail(const Options &o) {
  std::optional<std::string> token;
  if (!o.token.empty()) {
    token = read_token(o.token);
    check_token(*token);
  }
  User u = user_of(o);
  Library lib;
  // As a sign-in service does: a failure made with a genuine token the
  // account trusts counts against that token, any other against the account,
  // so that a stranger cannot lock the owner out of their trusted devices.
  bool against_token = token && lib.is_valid(*token) && lib.is_trusted(u.uid, *token);
  render::Failed f;
  f.user = u;
  f.presented_token = token.has_value();
  if (against_token) {
    std::string id = token_id(*token);
    lib.token_failed(*token, o.ip, o.agent);
    f.token = Tokens(lib).view(id);
    f.lock = token_lock(lib, id);
  } else {
    f.notified = lib.account_failed(u.uid, o.ip, o.agent);
    f.lock = account_lock(lib, u.uid);
  }
  render::failed(o, f);
  if (!f.notified)
    throw Failure(
        "the account is locked, but its owner could not be notified (the library logged the cause "
        "to syslog)");
}

void cmd_locked(const Options &o) {
  if (o.sources) {
    if (!o.user.empty() || !o.what.empty())
      throw UsageError("locked --sources takes no --user and no WHAT");
    Library lib(Access::read);
    return render::locked_sources(o, lib.all_locked_sources());
  }
  bool want_tokens = o.what != "accounts";
  bool want_accounts = o.what != "tokens";
  std::optional<User> u;
  if (!o.user.empty()) u = user_of(o);
  Library lib(Access::read);
  if (!u) {
    // Streamed: each lock whole from its row (the listing counts its
    // failures) and the settings read once; a token's owner by its key, its
    // name from a bounded cache. Nothing grows with the number of rows.
    UserCache users(o);
    const Settings set = lib.settings();
    auto lock_of = [&set](const EntryRow &r, VarnexConfigKey lock_min, VarnexConfigKey attempts,
                          VarnexConfigKey window) {
      LockState state{true,       r.time,        r.time + int64_t{set[lock_min]} * 60,
                      r.failures, set[attempts], set[window]};
      return render::Lock{state, r.ip, r.agent};
    };
    auto walk_tokens = [&](render::Stream<render::LockedToken> &out) {
      OwnerNames names(users);
      lib.walk_locked_tokens(
          paging(o), [&](int64_t total) { out.begin(total); },
          [&](const EntryRow &r) {
            render::LockedToken row{
                {r.key, std::nullopt, std::nullopt},
                lock_of(r, VARNEX_CONFIG_TRUSTED_LOCK_MIN, VARNEX_CONFIG_TRUSTED_ATTEMPTS,
                        VARNEX_CONFIG_TRUSTED_ATTEMPT_MIN)};
            auto uid = lib.owner(r.key);
            if (!uid) return names.print_unowned([&out, row] { out.add(row); });
            names.print(*uid, [&out, row](const User &owner) mutable {
              row.token.owner = owner;
              out.add(row);
            });
          });
      names.flush();
      out.end();
    };
    auto walk_accounts = [&](render::Stream<render::LockedAccount> &out) {
      OwnerNames names(users);
      lib.walk_locked_accounts(
          paging(o), [&](int64_t total) { out.begin(total); },
          [&](const EntryRow &r) {
            render::Lock lock =
                lock_of(r, VARNEX_CONFIG_UNTRUSTED_LOCK_MIN, VARNEX_CONFIG_UNTRUSTED_ATTEMPTS,
                        VARNEX_CONFIG_UNTRUSTED_ATTEMPT_MIN);
            names.print(uid_key(r), [&out, lock](const User &user) { out.add({user, lock}); });
          });
      names.flush();
      out.end();
    };
    if (!want_tokens) {
      walk_accounts(*render::locked_account_stream(o));
    } else if (!want_accounts) {
      walk_tokens(*render::locked_token_stream(o));
    } else {
      auto both = render::locked_streams(o, lib.locked_tokens({0, 0}).total,
                                         lib.locked_accounts({0, 0}).total);
      if (both.accounts_first) walk_accounts(*both.accounts);
      walk_tokens(*both.tokens);
      if (!both.accounts_first) walk_accounts(*both.accounts);
    }
    return;
  }
  // One account's: its lock and the locked tokens it owns, paged here.
  Tokens tokens(lib);
  std::optional<render::Rows<render::LockedToken>> locked_tokens;
  std::optional<render::Rows<render::LockedAccount>> locked_accounts;
  auto lock_of = [](const LockState &state, const EntryRow &r) {
    return render::Lock{state, r.ip, r.agent};
  };
  if (want_tokens) {
    std::vector<render::LockedToken> rows;
    for (const auto &r : lib.all_locked_tokens()) {
      if (lib.owner(r.key) != u->uid) continue;
      rows.push_back({tokens.view(r.key), lock_of(lib.token_state(r.key), r)});
    }
    locked_tokens = slice(std::move(rows), o);
  }
  if (want_accounts) {
    std::vector<render::LockedAccount> rows;
    for (const auto &r : lib.all_locked_accounts())
      if (uid_key(r) == u->uid) rows.push_back({*u, lock_of(lib.account_state(u->uid), r)});
    locked_accounts = slice(std::move(rows), o);
  }
  render::locked(o, locked_tokens, locked_accounts);
}

void cmd_unlock(const Options &o) {
  int given = !o.user.empty() + !o.id.empty() + o.all + !o.address.empty();
  if (given != 1)
    throw UsageError(
        "unlock needs exactly one of --user USER, --id ID, --address ADDRESS or --all");
  if (!o.address.empty()) {
    Library lib;
    const LockState before = lib.source_state(o.address);
    lib.unlock_source(o.address);
    audit("unlock", "source of " + o.address,
          std::string(before.locked ? "unlocked" : "was not locked") + ", " +
              count_of(before.failures, "failure") + " forgotten");
    return render::source_unlocked(o, o.address, before);
  }
  if (!o.id.empty()) check_id(o.id);
  std::optional<User> u;
  if (!o.user.empty()) u = user_of(o);
  Library lib;
  Tokens tokens(lib);
  render::Unlocked done;
  done.all = o.all;

  // Each subject is unlocked and its counted failures forgotten, so that
  // one more mistake after the unlock does not lock it again at once.
  auto unlock_account = [&](const User &user) {
    LockState before = lib.account_state(user.uid);
    if (before.locked) lib.unlock_account(user.uid);
    lib.reset_account_failures(user.uid);
    if (lib.account_state(user.uid).locked)
      throw StoreFailure(describe(user) + " could not be unlocked");
    done.accounts.emplace_back(user, before);
  };
  auto unlock_token = [&](const std::string &id) {
    LockState before = lib.token_state(id);
    if (before.locked) lib.unlock_token(id);
    lib.reset_token_failures(id);
    if (lib.token_state(id).locked) throw StoreFailure("token " + id + " could not be unlocked");
    done.tokens.emplace_back(tokens.view(id), before);
  };

  std::string whom;
  if (u) {
    unlock_account(*u);
    whom = describe(*u);
  } else if (!o.all) {
    unlock_token(o.id);
    whom = "token " + o.id + " of " + owner_of(done.tokens.back().first);
  } else {
    for (const auto &r : lib.all_locked_tokens()) unlock_token(r.key);
    for (const auto &r : lib.all_locked_accounts()) unlock_account(user_by_uid(uid_key(r)));
    for (const auto &[t, before] : done.tokens)
      whom += std::string(whom.empty() ? "" : ", ") + "token " + t.id + " of " + owner_of(t);
    for (const auto &[user, before] : done.accounts)
      whom += std::string(whom.empty() ? "" : ", ") + describe(user);
    if (whom.empty()) whom = "nothing locked";
  }
  std::string outcome;
  for (const auto &[t, before] : done.tokens)
    outcome += std::string(outcome.empty() ? "" : "; ") + "token " + t.id +
               (before.locked ? " unlocked" : " was not locked") + ", " +
               count_of(before.failures, "failure") + " forgotten";
  for (const auto &[user, before] : done.accounts)
    outcome += std::string(outcome.empty() ? "" : "; ") + describe(user) +
               (before.locked ? " unlocked" : " was not locked") + ", " +
               count_of(before.failures, "failure") + " forgotten";
  audit(o.all ? "unlock all" : "unlock", whom, outcome);
  render::unlocked(o, done);
}

void cmd_sweep(const Options &o) {
  Library lib;
  Tokens tokens(lib);
  auto tokens_before = lib.all_tokens();
  auto locks_before = lib.all_locked_accounts();
  // The owners are read now: the sweep takes their rows.
  std::vector<render::Token> before;
  before.reserve(tokens_before.size());
  for (const auto &t : tokens_before) before.push_back(tokens.view(t.id));
  {
    int64_t owners_gone = 0;
    for (const auto &t : before) owners_gone += t.owner && !t.owner->name;
    SweepProgress progress(static_cast<int64_t>(before.size()), owners_gone);
    lib.strip_users();
  }
  Tokens after(lib);
  auto locks_after = lib.all_locked_accounts();

  std::vector<render::Token> removed;
  for (auto &t : before)
    if (!after.recorded(t.id)) removed.push_back(std::move(t));
  std::vector<User> locks;
  for (const auto &l : locks_before)
    if (!has_key(locks_after, l.key)) locks.push_back(user_by_uid(uid_key(l)));

  std::string whom;
  for (const auto &t : removed) whom += std::string(whom.empty() ? "" : ", ") + "token " + t.id;
  for (const auto &u : locks)
    whom += std::string(whom.empty() ? "" : ", ") + "lock of " + describe(u);
  audit("sweep", whom.empty() ? "nothing" : whom,
        "removed " + count_of(removed.size(), "token") + " and " +
            count_of(locks.size(), "account lock"));
  render::swept(o, removed, locks);
}

namespace {

const char *outcome_name(int outcome) {
  switch (outcome) {
    case VARNEX_OUTCOME_FAILED:
      return "failed";
    case VARNEX_OUTCOME_LOCKED:
      return "locked";
    case VARNEX_OUTCOME_REFUSED:
      return "refused";
    case VARNEX_OUTCOME_ADMITTED:
      return "admitted";
    default:
      return "unknown";
  }
}

// --since: seconds since the epoch, or a local date with an optional time
// ("2027-01-02", "2027-01-02 13:00", "2027-01-02T13:00:05").
int64_t since_of(const std::string &text) {
  if (auto n = parse_number(text); n && *n <= INT64_MAX) return static_cast<int64_t>(*n);
  for (const char *format :
       {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    struct tm tm {};
    const char *end = strptime(text.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t != static_cast<time_t>(-1)) return t;
  }
  throw UsageError("'" + text +
                   "' is not a time (seconds since the epoch, or YYYY-MM-DD with an optional "
                   "HH:MM[:SS])");
}

// The columns' width: the terminal's when standard output is one, else no
// bound (a pipe gets whole lines).
size_t output_width() {
  struct winsize ws {};
  if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return SIZE_MAX;
}

// The line cut to width characters (UTF-8: a character's first byte is what
// counts), never inside a character.
std::string fitted(const std::string &line, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars++ == width) return line.substr(0, i);
  }
  return line;
}

// A cell padded to its column, or cut with a trailing "~" when longer.
std::string cell(const std::string &text, size_t width) {
  std::string out = fitted(text, width);
  size_t chars = 0;
  for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
  if (out.size() < text.size() && width > 0) {
    out = fitted(out, width - 1) + "~";
    chars = width;
  }
  return out + std::string(width - std::min(width, chars), ' ');
}

}  // namespace

void cmd_history(const Options &o) {
  HistoryQuery q;
  q.limit = o.limit;
  if (!o.address.empty()) q.rhost = o.address;
  if (!o.since.empty()) q.since = since_of(o.since);
  if (!o.user.empty()) {
    // An account by its name or uid; a name the host does not know is
    // listed as it was given.
    const uid_t uid = VarnexGetUid(o.user.c_str());
    if (uid != static_cast<uid_t>(-1))
      q.uid = uid;
    else if (auto n = parse_number(o.user); n && *n < UINT32_MAX)
      q.uid = static_cast<uid_t>(*n);
    else
      q.user = o.user;
  }
  Library lib(Access::read);
  if (o.json) {
    // One document, written as the rows come: memory does not grow with
    // the history. Each entry is written as json_text writes the object
    // (its members in name order), without building one: a million rows
    // would spend most of their time making and freeing the objects.
    std::cout << "{\"entries\":[";
    bool first = true;
    std::string e;
    lib.walk_history(q, [&](const HistoryRow &r) {
      e.assign(first ? "{\"address\":" : ",{\"address\":");
      append_json_string(e, r.rhost);
      e += ",\"host\":";
      append_json_string(e, r.host);
      e += ",\"outcome\":";
      append_json_string(e, outcome_name(r.outcome));
      e += ",\"ruser\":";
      append_json_string(e, r.ruser);
      e += ",\"service\":";
      append_json_string(e, r.service);
      e += ",\"time\":";
      e += std::to_string(r.time);
      e += ",\"time_text\":";
      append_json_string(e, local_time(r.time));
      e += ",\"tty\":";
      append_json_string(e, r.tty);
      e += ",\"uid\":";
      e += r.uid == static_cast<uid_t>(-1) ? std::string("null") : std::to_string(r.uid);
      e += ",\"user\":";
      append_json_string(e, r.user);
      e += '}';
      std::cout << e;
      first = false;
    });
    std::cout << "]}" << std::endl;
    return;
  }
  const size_t width = output_width();
  // Fixed columns, so that a row can be written before the next is read.
  const std::vector<std::pair<const char *, size_t>> columns = {
      {"TIME", 25},   {"USER", 16},  {"ADDRESS", 39}, {"SERVICE", 12},
      {"OUTCOME", 8}, {"RUSER", 12}, {"TTY", 12},     {"HOST", 0}};
  auto line = [&](const std::vector<std::string> &cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
      const size_t w = columns[i].second;
      out += w == 0 ? cells[i] : cell(cells[i], w) + "  ";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    std::cout << fitted(out, width) << '\n';
  };
  std::vector<std::string> header;
  header.reserve(columns.size());
  for (const auto &c : columns) header.emplace_back(c.first);
  line(header);
  lib.walk_history(q, [&](const HistoryRow &r) {
    line({local_time(r.time), printable(r.user), printable(r.rhost), printable(r.service),
          outcome_name(r.outcome), printable(r.ruser), printable(r.tty), printable(r.host)});
  });
  std::cout.flush();
}

}  // namespace varnexctl
