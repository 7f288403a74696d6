// SPDX-License-Identifier: MIT
// Where the module's questions go: to peltovarnexd when its socket is there
// and answers, else (a root service only) to the library loaded into this
// process. The module links no database code: the library, and SQLite,
// libsodium and libpq behind it, are loaded only when the second is needed.
#pragma once

#include <security/pam_modules.h>

#include <string>

#include "peltovarnex.h"

namespace pamvarnex {

// What a call that is not a plain answer means.
inline constexpr int kRefused = -2;      // the daemon does not let this service's uid ask it
inline constexpr int kOff = -3;          // the feature switch is off: nothing was done
inline constexpr int kNotTaken = -4;     // the backend has no such call
inline constexpr int kSourceLocked = 2;  // the client address's source is locked
// The uid of a name the host does not know.
inline constexpr uid_t kUnknown = static_cast<uid_t>(-1);

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes it ready for the calls below (the library: opens its context);
  // false when it cannot be.
  virtual bool open() { return true; }
  // 1 on, 0 off; -1 when it cannot tell (the daemon went away).
  virtual int enabled() = 0;
  // Whether every call below answers kOff while the switch is off, so that
  // the switch needs no question of its own (the daemon's answers carry it).
  virtual bool says_off() const { return false; }
  // As VarnexGetAccountLockState / VarnexGetTokenLockState; or kRefused.
  // With rhost, kSourceLocked (and the source's state) when the account is
  // not locked but sign-ins from rhost's source are; uid kUnknown asks for
  // the source's lock alone.
  virtual int account_state(uid_t uid, const std::string &rhost, VarnexLockState *st) = 0;
  virtual int token_state(const std::string &token, VarnexLockState *st) = 0;
  // Records a failed attempt: 0 and the state right after it, -1, or kRefused.
  // ip is the client's address, also counted as the attempt's source; uid
  // kUnknown is a name the host does not know, counted for its source only.
  virtual int account_failed(uid_t uid, const std::string &ip, const std::string &agent,
                             VarnexLockState *after) = 0;
  virtual int token_failed(const std::string &token, const std::string &ip,
                           const std::string &agent, VarnexLockState *after) = 0;
  // Forgets the account's failures; with a token the account trusts (empty:
  // none) the token's instead, and refreshes its trust. 0, -1 or kRefused.
  // password: what the stack checked, for a daemon that counts this
  // service's word only once it verified the password itself (null: none).
  virtual int succeeded(uid_t uid, const std::string &token, const std::string &ip,
                        const std::string &agent, const char *password) = 0;
  // 1 or 0 as the library's predicates; kRefused.
  virtual int valid(const std::string &token) = 0;
  virtual int trusted(uid_t uid, const std::string &token) = 0;
  // A token that uid trusts at once, into out (86 characters). 0, -1 or kRefused.
  virtual int issue(uid_t uid, const std::string &ip, const std::string &agent,
                    std::string *out) = 0;
  // Records one sign-in in the history: 0, -1, or kNotTaken (the daemon
  // does not take them yet, nor a library before 6.4).
  virtual int record_history(const VarnexHistoryEntry &) { return kNotTaken; }
};

// The handle's backend for this call of the module, kept with the handle
// (the library's context with it): the daemon when its socket is there
// (a daemon found gone at the first question hands over to the library for
// a root service), else the library for a root service; null when there is
// none (no daemon and not root, or the library cannot be loaded). *why then
// says which, for the log.
Backend *handle_backend(pam_handle_t *pamh, std::string *why);

}  // namespace pamvarnex
