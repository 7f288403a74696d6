// SPDX-License-Identifier: MIT
// pam_peltovarnex: the library's account lockout and trusted devices for any
// PAM service, placed around the modules that check the password like a
// failure-counting module: preauth before them, authfail after them on
// failure, authsucc after them on success.
#include <pwd.h>
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>
#include <string>

#include "backend.h"
#include "common.h"
#include "handle.h"
#include "options.h"
#include "peltovarnex.h"
#include "protocol.h"

namespace pamvarnex {
namespace {

// One sign-in attempt as the module sees it.
struct Attempt {
  Attempt(pam_handle_t *h, const Options &o) : pamh(h), opt(o) {}
  // The token is a secret like a password.
  ~Attempt() { explicit_bzero(token.data(), token.size()); }
  Attempt(const Attempt &) = delete;
  Attempt &operator=(const Attempt &) = delete;
  pam_handle_t *pamh;
  const Options &opt;
  std::string user;
  bool known = false;  // the host knows the name
  uid_t uid = 0;
  bool exempt = false;    // root or admin_group member, never refused without even_deny_root
  Backend *be = nullptr;  // the daemon, or the library in this process
  std::string rhost, service, agent, tty, ruser;
  std::string token;     // what the client presented, empty when nothing
  bool genuine = false;  // the presented token validates
  bool trusted = false;  // and this account trusts it
  bool off = false;      // the daemon said the feature switch is off
};

enum class Subject { account, token, source };

// The sign-in's entry in the history; a failure to write it is logged and
// changes nothing else (the lock is what guards, not the record of it).
void record_outcome(const Attempt &a, int outcome) {
  if (a.be == nullptr) return;
  VarnexHistoryEntry e{};
  e.uid = a.uid;
  e.user = a.user.c_str();
  e.rhost = a.rhost.c_str();
  e.service = a.service.c_str();
  e.ruser = a.ruser.c_str();
  e.tty = a.tty.c_str();
  e.outcome = outcome;
  const int r = a.be->record_history(e);
  if (r == -1 && !a.opt.no_log_info && first_on_handle(a.pamh, "history"))
    log_line(a.pamh, LOG_INFO, "sign-in not recorded in the history (user=%s service=%s)",
             a.user.c_str(), a.service.c_str());
}

// Who asked: PAM_RUSER, else for su and sudo, which leave it unset, the
// name of the uid that runs them.
std::string requester(pam_handle_t *pamh, const std::string &service) {
  std::string ruser = item_text(pamh, PAM_RUSER);
  if (!ruser.empty()) return ruser;
  if (service.rfind("su", 0) != 0) return ruser;  // su, su-l, sudo, sudo-i
  varnex::UserEntry entry;
  if (varnex::find_user(getuid(), &entry) == varnex::UserLookup::found) ruser = entry.pw.pw_name;
  return ruser;
}

std::string subject_text(const Attempt &a, Subject s) {
  if (s == Subject::account) return "account";
  if (s == Subject::source) return "source";
  const std::string id = varnexd::wire::token_id(a.token);
  return id.empty() ? "device token" : "device token " + id;
}

int switched_off(pam_handle_t *pamh) {
  if (first_on_handle(pamh, "switch off"))
    log_line(pamh, LOG_NOTICE, "the feature switch is off (varnexctl enable): nothing checked");
  return PAM_IGNORE;
}

std::string who(const Attempt &a) {
  return "user=" + a.user + " rhost=" + a.rhost + " service=" + a.service;
}

// A library failure: logged always; refuses, or lets the stack decide. An
// exempt account is never refused, for this reason neither: a broken
// database must not lock the administrator out.
int library_error(const Attempt &a, const char *step) {
  const char *outcome = a.exempt                            ? "ignored, the account is exempt"
                        : a.opt.on_error == OnError::ignore ? "ignored"
                                                            : "refused";
  log_line(a.pamh, LOG_ERR, "library failure %s (%s); %s", step, who(a).c_str(), outcome);
  return a.exempt || a.opt.on_error == OnError::ignore ? PAM_IGNORE : PAM_AUTH_ERR;
}

int refuse(const Attempt &a, Subject s, const VarnexLockState &st) {
  const std::string until = time_text(st.until);
  if (!a.opt.no_log_info)
    log_line(a.pamh, LOG_NOTICE, "refused %s: %s locked until %s", who(a).c_str(),
             subject_text(a, s).c_str(), until.c_str());
  if (!a.opt.silent)
    tell_user(a.pamh,
              s == Subject::account  ? "The account is locked until %s."
              : s == Subject::source ? "Sign-ins from this address are locked until %s."
                                     : "This device is locked until %s.",
              until.c_str());
  return PAM_AUTH_ERR;
}

// The locks that stop this attempt: the presented token's own, and unless
// the token is one of the account's trusted devices, the account's and the
// client address's source's.
int check_locks(const Attempt &a) {
  if (a.exempt) return PAM_SUCCESS;
  VarnexLockState st{};
  if (a.genuine) {
    const int r = a.be->token_state(a.token, &st);
    if (r == kOff) return switched_off(a.pamh);
    if (r < 0) return library_error(a, "reading the device token's lock");
    if (r == 1) return refuse(a, Subject::token, st);
    if (a.trusted) return PAM_SUCCESS;
  }
  const int r = a.be->account_state(a.uid, a.rhost, &st);
  if (r == kOff) return switched_off(a.pamh);
  if (r == kRefused)
    return library_error(a, "reading the account's lock (not this service's to read)");
  if (r < 0) return library_error(a, "reading the account's lock");
  if (r == 1) return refuse(a, Subject::account, st);
  if (r == kSourceLocked) return refuse(a, Subject::source, st);
  return PAM_SUCCESS;
}

// st: the state the failure left, as the failure's own call handed it back.
void log_failure(const Attempt &a, Subject s, const VarnexLockState &st) {
  if (a.opt.no_log_info) return;
  const bool locked = st.since != 0;
  const std::string state = locked ? ", locked until " + time_text(st.until)
                                   : " (" + std::to_string(st.failures) + " of " +
                                         std::to_string(st.attempts) + " within " +
                                         std::to_string(st.window_min) + " min)";
  log_line(a.pamh, locked ? LOG_NOTICE : LOG_INFO, "failure %s: recorded against the %s%s",
           who(a).c_str(), subject_text(a, s).c_str(), state.c_str());
}

int authfail(const Attempt &a) {
  const Subject s = a.trusted ? Subject::token : Subject::account;
  VarnexLockState after{};
  const int r = a.trusted ? a.be->token_failed(a.token, a.rhost, a.agent, &after)
                          : a.be->account_failed(a.uid, a.rhost, a.agent, &after);
  if (r == kOff) return switched_off(a.pamh);
  if (r == kRefused)
    return library_error(a, "recording the failure (not this service's to record)");
  if (r != 0) return library_error(a, "recording the failure");
  log_failure(a, s, after);
  record_outcome(a, after.since != 0 ? VARNEX_OUTCOME_LOCKED : VARNEX_OUTCOME_FAILED);
  return PAM_AUTH_ERR;
}

// Hands a new token for the account back through the PAM environment.
int issue_token(const Attempt &a) {
  std::string token;
  int r = a.be->issue(a.uid, a.rhost, a.agent, &token);
  if (r == kOff) return switched_off(a.pamh);
  if (r == kRefused) {
    // Only root and the sign-in group may have tokens issued: the sign-in
    // stands, without one.
    log_line(a.pamh, LOG_NOTICE,
             "no device token issued (%s): the daemon does not issue them "
             "to this service's uid",
             who(a).c_str());
    // As without issue: nothing this account does not trust goes back.
    if (!a.token.empty()) pam_putenv(a.pamh, a.opt.token_env.c_str());
    return PAM_SUCCESS;
  }
  std::string entry = r == 0 ? a.opt.token_env + "=" + token : "";
  explicit_bzero(token.data(), token.size());
  if (r == 0) r = pam_putenv(a.pamh, entry.c_str()) == PAM_SUCCESS ? 0 : -1;
  explicit_bzero(entry.data(), entry.size());
  return r == 0 ? PAM_SUCCESS : library_error(a, "issuing a device token");
}

int authsucc(const Attempt &a) {
  if (const int rc = check_locks(a); rc != PAM_SUCCESS) return rc;
  // Forgets the account's failures and, for a trusted device, the token's,
  // refreshing its trust.
  // The password the stack checked goes along: a daemon that does not take
  // this service's word for the success verifies it itself.
  const void *authtok = nullptr;
  if (pam_get_item(a.pamh, PAM_AUTHTOK, &authtok) != PAM_SUCCESS) authtok = nullptr;
  const int r = a.be->succeeded(a.uid, a.trusted ? a.token : std::string(), a.rhost, a.agent,
                                static_cast<const char *>(authtok));
  if (r == kOff) return switched_off(a.pamh);
  if (r == kRefused) {
    // A service that does not run as root or in the sign-in group cannot
    // forget failures, not even its own user's: malware running as the user
    // could otherwise reset the count while it guesses. They age out of the
    // window instead.
    if (!a.opt.no_log_info)
      log_line(a.pamh, LOG_INFO,
               "success %s: the counted failures stay (this service's uid "
               "may not forget them)",
               who(a).c_str());
    return PAM_SUCCESS;
  }
  if (r != 0)
    return library_error(
        a, a.trusted ? "refreshing the device's trust" : "forgetting the account's failures");
  if (a.trusted) return PAM_SUCCESS;
  // A token this account does not trust is never adopted: the account gets
  // its own, or the application gets nothing back.
  if (a.opt.issue) return issue_token(a);
  if (!a.token.empty()) pam_putenv(a.pamh, a.opt.token_env.c_str());
  return PAM_SUCCESS;
}

// Whether the account is in admin_group; a group the host does not know is
// logged, since then nobody is exempt through it.
bool in_admin_group(const Attempt &a) {
  const char *group = a.opt.admin_group.c_str();
  if (a.opt.admin_group.empty()) return false;
  if (pam_modutil_getgrnam(a.pamh, group) == nullptr) {
    if (first_on_handle(a.pamh, "no group " + a.opt.admin_group))
      log_line(a.pamh, LOG_ERR, "admin_group=%s: no such group", group);
    return false;
  }
  return pam_modutil_user_in_group_uid_nam(a.pamh, a.uid, group) != 0;
}

// Who is signing in; PAM_IGNORE for no name. A name the host does not know
// is not an error: see unknown_user. A user database that could not answer
// (busy, timed out) is a failure as the library's are: taken for an unknown
// name, it would let a locked account's password through uncounted.
int identify(Attempt &a) {
  const char *user = nullptr;
  const int rc = pam_get_user(a.pamh, &user, nullptr);
  if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
  if (user == nullptr || *user == '\0') return PAM_IGNORE;
  varnex::UserEntry entry;
  int error = 0;
  const varnex::UserLookup found = varnex::find_user(user, &entry, &error);
  if (found == varnex::UserLookup::missing) return PAM_SUCCESS;
  a.user = user;
  if (found == varnex::UserLookup::failed)
    return library_error(a, ("looking up the account: " + std::string(strerror(error))).c_str());
  a.known = true;
  a.uid = entry.pw.pw_uid;
  const bool admin = in_admin_group(a) || a.uid == 0;
  a.exempt = admin && !a.opt.even_deny_root;
  return PAM_SUCCESS;
}

// A name the host does not know gets what a known account that nothing
// holds gets, so that the result does not tell which names exist: its
// source's lock refuses it at preauth, and its failure is counted for its
// source (a spray of unknown names is not free), with the same writes as a
// known name's. A library that cannot be reached or fails refuses as a
// known account's would.
int unknown_user(const Attempt &a) {
  // The name is not logged: it may be a password typed into the wrong prompt.
  if (!a.opt.no_log_info) log_line(a.pamh, LOG_NOTICE, "user unknown");
  const bool counted = a.be != nullptr && !a.rhost.empty();
  switch (a.opt.action) {
    case Action::preauth: {
      if (!counted) return PAM_SUCCESS;
      VarnexLockState st{};
      const int r = a.be->account_state(kUnknown, a.rhost, &st);
      if (r == kOff) return switched_off(a.pamh);
      if (r == kSourceLocked) return refuse(a, Subject::source, st);
      if (r < 0 && r != kRefused) return library_error(a, "reading the source's lock");
      return PAM_SUCCESS;
    }
    case Action::authfail: {
      if (!counted) return PAM_AUTH_ERR;
      VarnexLockState after{};
      const int r = a.be->account_failed(kUnknown, a.rhost, a.agent, &after);
      if (r == kOff) return switched_off(a.pamh);
      if (r < 0 && r != kRefused) return library_error(a, "recording the failure");
      return PAM_AUTH_ERR;
    }
    case Action::authsucc:
      // Such a name trusts no token: none goes back to the application.
      if (pam_getenv(a.pamh, a.opt.token_env.c_str()) != nullptr)
        pam_putenv(a.pamh, a.opt.token_env.c_str());
      return PAM_SUCCESS;
  }
  return PAM_SERVICE_ERR;
}

void read_token(Attempt &a) {
  const char *t = pam_getenv(a.pamh, a.opt.token_env.c_str());
  if (t == nullptr || *t == '\0') return;
  a.token = t;
  // A service the daemon does not let ask about tokens signs in without one.
  const int valid = a.be->valid(a.token);
  a.genuine = valid == 1;
  a.trusted = a.genuine && a.be->trusted(a.uid, a.token) == 1;
  a.off = valid == kOff;
}

// A line the module cannot act on fails the stack closed; the log says why,
// once per handle.
int configuration_error(pam_handle_t *pamh, int argc, const char **argv, const std::string &wrong) {
  const std::string args = arguments_text(argc, argv);
  if (first_on_handle(pamh, "bad line " + args))
    log_line(pamh, LOG_ERR, "configuration error in '%s': %s; nothing done", args.c_str(),
             wrong.c_str());
  return PAM_SERVICE_ERR;
}

int authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
  Options opt;
  if (const std::string wrong = parse_options(argc, argv, flags, &opt); !wrong.empty())
    return configuration_error(pamh, argc, argv, wrong);
  std::string unreachable;
  Backend *be = handle_backend(pamh, &unreachable);
  // The library's switch is read before anything else; the daemon's comes
  // with its answers, so a sign-in through it asks one question per step.
  if (be != nullptr && !be->says_off() && be->enabled() != 1) return switched_off(pamh);
  Attempt a{pamh, opt};
  a.rhost = item_text(pamh, PAM_RHOST);
  a.service = item_text(pamh, PAM_SERVICE);
  if (const int rc = identify(a); rc != PAM_SUCCESS) return rc;
  a.tty = item_text(pamh, PAM_TTY);
  a.agent = a.tty.empty() ? a.service : a.service + " (" + a.tty + ")";
  a.ruser = requester(pamh, a.service);
  if (!a.known) {
    // For a name the host does not know only its source is asked about.
    if (be != nullptr && be->says_off() && be->enabled() == 0) return switched_off(pamh);
    if (be != nullptr && be->open()) a.be = be;
    return unknown_user(a);
  }
  if (be == nullptr) return library_error(a, unreachable.c_str());
  a.be = be;
  if (!be->open()) return library_error(a, "opening the library");
  read_token(a);
  if (a.off) return switched_off(pamh);
  switch (opt.action) {
    case Action::preauth: {
      // A sign-in that passes preauth gets its entry at its outcome.
      const int rc = check_locks(a);
      if (rc == PAM_AUTH_ERR) record_outcome(a, VARNEX_OUTCOME_REFUSED);
      return rc;
    }
    case Action::authfail:
      return authfail(a);
    case Action::authsucc: {
      const int rc = authsucc(a);
      if (rc == PAM_SUCCESS) record_outcome(a, VARNEX_OUTCOME_ADMITTED);
      if (rc == PAM_AUTH_ERR) record_outcome(a, VARNEX_OUTCOME_REFUSED);
      return rc;
    }
  }
  return PAM_SERVICE_ERR;
}

}  // namespace
}  // namespace pamvarnex

// Only these are exported (the version script keeps the rest local).
#define VARNEX_PAM_ENTRY __attribute__((visibility("default")))

extern "C" {

// No exception leaves the module: running out of memory is PAM_BUF_ERR.
VARNEX_PAM_ENTRY int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc,
                                         const char **argv) {
  try {
    return pamvarnex::authenticate(pamh, flags, argc, argv);
  } catch (const std::bad_alloc &) {
    return PAM_BUF_ERR;
  } catch (...) {
    return PAM_SERVICE_ERR;
  }
}

VARNEX_PAM_ENTRY int pam_sm_setcred(pam_handle_t *, int, int, const char **) { return PAM_SUCCESS; }

}  // extern "C"
