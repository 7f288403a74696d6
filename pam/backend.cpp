// SPDX-License-Identifier: MIT
#include "backend.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client.h"
#include "handle.h"
#include "token_text.h"

namespace pamvarnex {
namespace {

using varnexd::Status;

constexpr char kData[] = "peltovarnex:backend";

int text_len(const std::string &s) { return static_cast<int>(s.size()); }

// ---- peltovarnexd ----

void to_state(const varnexd::LockState &in, VarnexLockState *out) {
  if (out == nullptr) return;
  out->since = in.since;
  out->until = in.until;
  out->failures = in.failures;
  out->attempts = in.attempts;
  out->window_min = in.window_min;
}

int code_of(Status s) {
  switch (s) {
    case Status::refused:
      return kRefused;
    case Status::off:
      return kOff;
    default:
      return -1;
  }
}

// The daemon, asked directly: its answers carry the switch (off). When the
// first question of a call finds nobody at the socket, the call goes on
// with the library in this process, if this process may open it. The
// handle's questions share one connection, closed with the handle.
class DaemonBackend final : public Backend {
 public:
  using Fallback = std::function<Backend *()>;
  DaemonBackend(varnexd::Client c, Fallback fallback, std::function<void()> on_hung)
      : client_(std::move(c)), fallback_(std::move(fallback)), on_hung_(std::move(on_hung)) {
    client_.keep_connection();
  }
  // A new call of the module asks the daemon afresh, unless it already
  // let a question of this transaction time out: one sign-in waits for a
  // hung daemon once, not once per call of the module.
  void renew() { gone_ = hung_; }

  bool says_off() const override { return true; }
  int enabled() override {
    return ask(
        [&](Status *s) {
          bool on = false;
          *s = client_.status(&on);
          return *s == Status::ok ? (on ? 1 : 0) : -1;
        },
        [](Backend *b) { return b->enabled(); }, false);
  }
  int account_state(uid_t uid, const std::string &rhost, VarnexLockState *st) override {
    return ask(
        [&](Status *s) {
          varnexd::LockState got;
          *s = client_.account_state(uid, &got, rhost);
          if (*s != Status::ok) return code_of(*s);
          to_state(got, st);
          return !got.locked ? 0 : got.source ? kSourceLocked : 1;
        },
        [&](Backend *b) { return b->account_state(uid, rhost, st); });
  }
  int token_state(const std::string &token, VarnexLockState *st) override {
    return ask(
        [&](Status *s) {
          varnexd::LockState got;
          *s = client_.token_state(token, &got);
          if (*s != Status::ok) return code_of(*s);
          to_state(got, st);
          return got.locked ? 1 : 0;
        },
        [&](Backend *b) { return b->token_state(token, st); });
  }
  int account_failed(uid_t uid, const std::string &ip, const std::string &agent,
                     VarnexLockState *after) override {
    return ask(
        [&](Status *s) {
          varnexd::Failure f;
          *s = client_.account_failed(uid, ip, agent, &f, ip);
          if (*s != Status::ok) return code_of(*s);
          to_state(f.state, after);
          return 0;
        },
        [&](Backend *b) { return b->account_failed(uid, ip, agent, after); });
  }
  int token_failed(const std::string &token, const std::string &ip, const std::string &agent,
                   VarnexLockState *after) override {
    return ask(
        [&](Status *s) {
          varnexd::Failure f;
          *s = client_.token_failed(token, ip, agent, &f, ip);
          if (*s != Status::ok) return code_of(*s);
          to_state(f.state, after);
          return 0;
        },
        [&](Backend *b) { return b->token_failed(token, ip, agent, after); });
  }
  int succeeded(uid_t uid, const std::string &token, const std::string &ip,
                const std::string &agent, const char *password) override {
    return ask(
        [&](Status *s) {
          *s = client_.succeeded(uid, token, ip, agent,
                                 password == nullptr ? std::string_view() : password);
          return *s == Status::ok ? 0 : code_of(*s);
        },
        [&](Backend *b) { return b->succeeded(uid, token, ip, agent, password); });
  }
  int record_history(const VarnexHistoryEntry &e) override {
    auto text = [](const char *t) { return std::string_view(t != nullptr ? t : ""); };
    return ask(
        [&](Status *s) {
          *s = client_.record_history(e.uid, text(e.rhost), text(e.service), text(e.ruser),
                                      text(e.tty), e.outcome);
          return *s == Status::ok ? 0 : code_of(*s);
        },
        [&](Backend *b) { return b->record_history(e); });
  }
  int valid(const std::string &token) override {
    return ask(
        [&](Status *s) {
          bool v = false;
          *s = client_.validate(token, &v);
          return *s == Status::ok ? (v ? 1 : 0) : code_of(*s);
        },
        [&](Backend *b) { return b->valid(token); });
  }
  int trusted(uid_t uid, const std::string &token) override {
    return ask(
        [&](Status *s) {
          bool v = false;
          *s = client_.is_trusted(uid, token, &v);
          return *s == Status::ok ? (v ? 1 : 0) : code_of(*s);
        },
        [&](Backend *b) { return b->trusted(uid, token); });
  }
  int issue(uid_t uid, const std::string &ip, const std::string &agent, std::string *out) override {
    return ask(
        [&](Status *s) {
          *s = client_.issue(uid, ip, agent, out);
          return *s == Status::ok ? 0 : code_of(*s);
        },
        [&](Backend *b) { return b->issue(uid, ip, agent, out); });
  }

 private:
  // The daemon's answer; or, once it is found gone (nobody at its socket,
  // nothing sent), the library's, which first reads the switch itself.
  template <typename Daemon, typename Library>
  int ask(Daemon daemon, Library library, bool check_switch = true) {
    if (!gone_) {
      Status s = Status::ok;
      const int r = daemon(&s);
      if (s == Status::lost) {
        // This question's answer is unknown (the daemon may have done it):
        // it fails as any library error does; those after it skip the
        // daemon.
        hung_ = gone_ = true;
        on_hung_();
      }
      if (s != Status::unreachable) return r;
      gone_ = true;
    }
    Backend *lib = fallback_();
    if (lib == nullptr || !lib->open()) return -1;
    if (check_switch && lib->enabled() != 1) return kOff;
    return library(lib);
  }

  varnexd::Client client_;
  Fallback fallback_;
  std::function<void()> on_hung_;
  bool gone_ = false;
  bool hung_ = false;  // a question of this transaction timed out
};

// ---- The library in this process ----

// The library's calls the module makes, from the library loaded by its
// SONAME: the loader's own search (the module's runpath, the system's
// directories), never a path from the environment.
struct Library {
  decltype(&VarnexInitialize) initialize;
  decltype(&VarnexFinalize) finalize;
  decltype(&VarnexIsEnabled) is_enabled;
  decltype(&VarnexGetAccountLockState) account_state;
  decltype(&VarnexGetTokenLockState) token_state;
  decltype(&VarnexRecordAttempts) record_attempts;
  decltype(&VarnexGetSignInLockState) sign_in_state;
  decltype(&VarnexResetAccountFailures) reset_account;
  decltype(&VarnexResetTokenFailures) reset_token;
  decltype(&VarnexTrust) trust;
  decltype(&VarnexIsValidToken) is_valid;
  decltype(&VarnexIsTrusted) is_trusted;
  decltype(&VarnexCreateToken) create_token;
  decltype(&VarnexRecordHistory) record_history;  // null in a library before 6.4
};

#define VARNEX_STR2(x) #x
#define VARNEX_STR(x) VARNEX_STR2(x)
constexpr char kSoname[] = "libpeltovarnex.so." VARNEX_STR(VARNEX_VERSION_MAJOR);

// The directories of the module's own runpath ($ORIGIN expanded), as the
// loader reads them. The loader searches them for a dlopen that the module
// makes; a sanitizer that interposes dlopen makes that call its own, so the
// module then searches them itself.
std::vector<std::string> own_runpath() {
  Dl_info info{};
  struct link_map *map = nullptr;
  if (dladdr1(reinterpret_cast<void *>(&own_runpath), &info, reinterpret_cast<void **>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || info.dli_fname == nullptr)
    return {};
  const char *strtab = nullptr;
  std::vector<ElfW(Xword)> runpaths;
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    // The loader gives the table's place as an integer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char *>(d->d_un.d_ptr);
    if (d->d_tag == DT_RUNPATH) runpaths.push_back(d->d_un.d_val);
  }
  if (strtab == nullptr) return {};
  // Where the loader left the table unrelocated, it is an offset from the base.
  if (reinterpret_cast<ElfW(Addr)>(strtab) < map->l_addr) strtab += map->l_addr;
  const std::string fname = info.dli_fname;
  const std::string origin = fname.substr(0, fname.rfind('/'));
  std::vector<std::string> dirs;
  for (ElfW(Xword) off : runpaths) {
    std::string list = strtab + off;
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string dir = list.substr(start, end - start);
      if (dir.rfind("$ORIGIN", 0) == 0) dir.replace(0, 7, origin);
      if (!dir.empty()) dirs.push_back(dir);
      start = end + 1;
    }
  }
  return dirs;
}

void *open_library() {
  if (void *h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL)) return h;
  for (const std::string &dir : own_runpath())
    if (void *h = dlopen((dir + "/" + kSoname).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  return nullptr;
}

// Loaded once per process and kept: its contexts may outlive this module's
// handle (a service's handles come and go).
const Library *load_library(std::string *why) {
  static std::once_flag once;
  static Library lib;
  static const Library *loaded = nullptr;
  static std::string error;
  std::call_once(once, [] {
    dlerror();
    void *h = open_library();
    if (h == nullptr) {
      const char *e = dlerror();
      error = e != nullptr ? e : kSoname;
      return;
    }
    bool ok = true;
    auto sym = [&](auto *fn, const char *name) {
      *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(dlsym(h, name));
      ok = ok && *fn != nullptr;
    };
    sym(&lib.initialize, "VarnexInitialize");
    sym(&lib.finalize, "VarnexFinalize");
    sym(&lib.is_enabled, "VarnexIsEnabled");
    sym(&lib.account_state, "VarnexGetAccountLockState");
    sym(&lib.token_state, "VarnexGetTokenLockState");
    sym(&lib.record_attempts, "VarnexRecordAttempts");
    sym(&lib.sign_in_state, "VarnexGetSignInLockState");
    sym(&lib.reset_account, "VarnexResetAccountFailures");
    sym(&lib.reset_token, "VarnexResetTokenFailures");
    sym(&lib.trust, "VarnexTrust");
    sym(&lib.is_valid, "VarnexIsValidToken");
    sym(&lib.is_trusted, "VarnexIsTrusted");
    sym(&lib.create_token, "VarnexCreateToken");
    // Optional: without it the sign-ins go unrecorded, nothing else changes.
    lib.record_history =
        reinterpret_cast<decltype(lib.record_history)>(dlsym(h, "VarnexRecordHistory"));
    if (ok)
      loaded = &lib;
    else
      error = std::string(kSoname) + " lacks the calls of " VARNEX_VERSION_STRING;
  });
  if (loaded == nullptr) *why = "loading the library (" + error + ")";
  return loaded;
}

class LibraryBackend final : public Backend {
 public:
  explicit LibraryBackend(const Library &lib) : lib_(lib) {}
  // A context belongs to the process that opened it: a child forked with
  // the handle (a service's session process) neither uses nor finalizes it.
  ~LibraryBackend() override {
    if (ctx_ != nullptr && owner_ == getpid()) lib_.finalize(ctx_);
  }
  bool open() override {
    if (ctx_ == nullptr && lib_.initialize(&ctx_) != 0) ctx_ = nullptr;
    return ctx_ != nullptr;
  }

  int enabled() override { return lib_.is_enabled() == 1 ? 1 : 0; }
  int account_state(uid_t uid, const std::string &rhost, VarnexLockState *st) override {
    if (!open()) return -1;
    // The account and its source in one read.
    VarnexLockState account{};
    VarnexLockState source{};
    const int r = lib_.sign_in_state(ctx_, uid == kUnknown ? static_cast<uid_t>(-1) : uid,
                                     rhost.empty() ? nullptr : rhost.data(), text_len(rhost),
                                     &account, &source);
    if (r < 0) return -1;
    const bool source_locked = (r & VARNEX_LOCKED_ACCOUNT) == 0 && (r & VARNEX_LOCKED_SOURCE) != 0;
    if (st != nullptr) *st = source_locked ? source : account;
    if (source_locked) return kSourceLocked;
    return (r & VARNEX_LOCKED_ACCOUNT) != 0 ? 1 : 0;
  }
  int token_state(const std::string &token, VarnexLockState *st) override {
    return open() ? lib_.token_state(ctx_, token.data(), token.size(), st) : -1;
  }
  int account_failed(uid_t uid, const std::string &ip, const std::string &agent,
                     VarnexLockState *after) override {
    return record({uid, nullptr, 0, ip.data(), text_len(ip), agent.data(), text_len(agent)}, after);
  }
  int token_failed(const std::string &token, const std::string &ip, const std::string &agent,
                   VarnexLockState *after) override {
    return record(
        {0, token.data(), token.size(), ip.data(), text_len(ip), agent.data(), text_len(agent)},
        after);
  }
  int succeeded(uid_t uid, const std::string &token, const std::string &ip,
                const std::string &agent, const char *) override {
    if (!open()) return -1;
    // A trusted device's success clears its own failures, not the account's:
    // the owner's routine sign-ins give no guesser a fresh budget.
    if (token.empty() || lib_.is_trusted(ctx_, uid, token.data(), token.size()) != 1)
      return lib_.reset_account(ctx_, uid) == 0 ? 0 : -1;
    if (lib_.reset_token(ctx_, token.data(), token.size()) != 0 ||
        lib_.trust(ctx_, uid, token.data(), token.size(), ip.data(), text_len(ip), agent.data(),
                   text_len(agent)) != 0)
      return -1;
    return 0;
  }
  int valid(const std::string &token) override {
    return open() ? lib_.is_valid(ctx_, token.data(), token.size()) : -1;
  }
  int trusted(uid_t uid, const std::string &token) override {
    return open() ? lib_.is_trusted(ctx_, uid, token.data(), token.size()) : -1;
  }
  int record_history(const VarnexHistoryEntry &entry) override {
    if (lib_.record_history == nullptr) return kNotTaken;
    if (!open()) return -1;
    return lib_.record_history(ctx_, &entry);
  }
  int issue(uid_t uid, const std::string &ip, const std::string &agent, std::string *out) override {
    if (!open()) return -1;
    out->assign(varnex::token_text::kTokenChars, '\0');
    return lib_.create_token(ctx_, uid, ip.data(), text_len(ip), agent.data(), text_len(agent),
                             out->data(), out->size());
  }

 private:
  // One failure through the call that hands back the state it left, so the
  // log line needs no second transaction; its ip counted for its source.
  int record(const VarnexAttempt &attempt, VarnexLockState *after) {
    VarnexFailure f{};
    if (!open() || lib_.record_attempts(ctx_, &attempt, 1, &f) != 0 || f.result != 0) return -1;
    if (after != nullptr) *after = f.state;
    return 0;
  }

  const Library &lib_;
  VarnexContext *ctx_ = nullptr;
  pid_t owner_ = getpid();
};

// What the handle keeps: the library's backend once loaded (its context
// lives as long as the handle), and the daemon's.
struct Kept {
  pid_t owner = getpid();
  std::unique_ptr<DaemonBackend> daemon;
  std::unique_ptr<LibraryBackend> library;
};

void release(pam_handle_t *, void *data, int) { delete static_cast<Kept *>(data); }

Kept *kept(pam_handle_t *pamh) {
  const void *data = nullptr;
  if (pam_get_data(pamh, kData, &data) == PAM_SUCCESS && data != nullptr) {
    auto *k = const_cast<Kept *>(static_cast<const Kept *>(data));
    if (k->owner == getpid()) return k;
  }
  auto fresh = std::make_unique<Kept>();
  // Replacing a parent's entry runs its cleanup, which leaves that context alone.
  if (pam_set_data(pamh, kData, fresh.get(), release) != PAM_SUCCESS) return nullptr;
  return fresh.release();
}

// The library for a root service: loaded once, its context kept with the handle.
Backend *library_backend(Kept *k, std::string *why) {
  if (geteuid() != 0) {
    *why = "reaching the daemon (no answer at " + varnexd::Client::default_socket() +
           "; a service that does not run as root needs it)";
    return nullptr;
  }
  if (!k->library) {
    const Library *lib = load_library(why);
    if (lib == nullptr) return nullptr;
    k->library = std::make_unique<LibraryBackend>(*lib);
  }
  return k->library.get();
}

}  // namespace

Backend *handle_backend(pam_handle_t *pamh, std::string *why) {
  Kept *k = kept(pamh);
  if (k == nullptr) {
    *why = "keeping the module's data with the handle";
    return nullptr;
  }
  // The daemon when its socket is there: asked directly, and afresh on
  // each call, so a daemon started or stopped between two calls is seen.
  const varnexd::Client client;
  if (client.present()) {
    if (!k->daemon)
      k->daemon = std::make_unique<DaemonBackend>(
          client,
          [k, pamh] {
            std::string why_not;
            Backend *lib = library_backend(k, &why_not);
            if (lib == nullptr)
              log_line(pamh, LOG_ERR, "no daemon at %s, and no library: %s",
                       varnexd::Client::default_socket().c_str(), why_not.c_str());
            return lib;
          },
          [pamh] {
            log_line(pamh, LOG_ERR,
                     "the daemon at %s did not answer in time: not asked again in this transaction",
                     varnexd::Client::default_socket().c_str());
          });
    k->daemon->renew();
    return k->daemon.get();
  }
  return library_backend(k, why);
}

}  // namespace pamvarnex
