// SPDX-License-Identifier: MIT
// The second factor at sign-in and its enrolment, as the gateway sees them:
// the daemon keeps the secrets and judges the codes (FactorStore); the
// gateway only holds a sign-in whose password was right until its code
// comes, and never a secret beyond the enrolment page it shows once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "config.h"

namespace varnexweb {

std::optional<FactorMode> parse_factor_mode(std::string_view text);
const char *factor_mode_name(FactorMode m);

enum class CodeVerdict { ok, wrong, locked, none };

struct FactorInfo {
  bool totp = false;
  int recovery_left = 0;
  std::vector<varnexd::PasskeyEntry> passkeys;
};

struct Enrolment {
  CodeVerdict result = CodeVerdict::none;
  std::vector<std::string> recovery;  // on ok: the ten recovery codes
};

// The daemon's factor verbs (and the one trust question the sign-in asks
// before the password); each nullopt or false when it cannot be asked.
class FactorStore {
 public:
  virtual ~FactorStore() = default;
  virtual std::optional<FactorInfo> enrolled(uid_t uid) = 0;
  // The uid of the account named user when it trusts token already; nullopt
  // when it does not (or cannot be asked).
  virtual std::optional<uid_t> trusting(const std::string &user, const std::string &token) = 0;
  virtual std::optional<CodeVerdict> verify(uid_t uid, const std::string &code,
                                            const std::string &ip, const std::string &agent) = 0;
  virtual std::optional<std::string> begin(uid_t uid) = 0;  // the otpauth URI
  virtual std::optional<Enrolment> confirm(uid_t uid, const std::string &code) = 0;
  virtual bool remove(uid_t uid) = 0;
  virtual bool trust(uid_t uid, const std::string &token, const std::string &ip,
                     const std::string &agent) = 0;
  // Passkeys. A store that keeps none answers nullopt (cannot be asked).
  virtual std::optional<varnexd::PasskeyChallenge> passkey_begin(uid_t, bool /*create*/) {
    return std::nullopt;
  }
  // The verdict and, on ok, the new passkey's id.
  virtual std::optional<std::pair<CodeVerdict, std::string>> passkey_register(
      uid_t, const varnexd::PasskeyCeremony &) {
    return std::nullopt;
  }
  // device: the browser's device token id, bound to the passkey when right.
  virtual std::optional<CodeVerdict> passkey_verify(uid_t, const varnexd::PasskeyCeremony &,
                                                    const std::string & /*ip*/,
                                                    const std::string & /*agent*/,
                                                    const std::string & /*device*/) {
    return std::nullopt;
  }
  virtual bool passkey_remove(uid_t, const std::string & /*id*/) { return false; }
  // The passkey a device token (by id) is bound to, "" when none.
  virtual std::optional<std::string> bound_passkey(uid_t, const std::string & /*device*/) {
    return std::nullopt;
  }
  virtual std::optional<bool> account_locked(uid_t) { return std::nullopt; }
};
std::unique_ptr<FactorStore> open_factor_store();

// How long a right password waits for its code, and how many codes one
// such sign-in may try (each also counts with the daemon).
inline constexpr int64_t kCodeFormLife = int64_t{5} * 60;
inline constexpr int kCodeFormTries = 5;
inline constexpr size_t kMaxPendingSignIns = 4096;
inline constexpr char kCodeCookie[] = "varnex_code";

// A sign-in whose password was right, waiting for its code.
struct PendingSignIn {
  uid_t uid = 0;
  std::string user, token, return_to;
  // The passkey challenge this sign-in was given; "" when it asks no passkey.
  std::string challenge;
  bool code = false;  // a code is asked too
  // A trusted device bound to a passkey, signing in while the account is
  // locked: only a passkey admits it.
  bool bound = false;
  int64_t created = 0;
  int tries = 0;
  PendingSignIn() = default;
  PendingSignIn(const PendingSignIn &) = default;
  PendingSignIn(PendingSignIn &&) = default;
  PendingSignIn &operator=(const PendingSignIn &) = default;
  PendingSignIn &operator=(PendingSignIn &&) = default;
  ~PendingSignIn();  // the token with it
};

// The pending sign-ins, in memory (a restart asks for the password again),
// bounded: the oldest make room.
class PendingSignIns {
 public:
  std::string add(PendingSignIn p, int64_t now);
  // The one with this id, while it lives; counts a try when count is set.
  std::optional<PendingSignIn> find(const std::string &id, int64_t now, bool count);
  void drop(const std::string &id);
  // A new passkey challenge for the one with this id (the old one is used).
  void set_challenge(const std::string &id, const std::string &challenge);

 private:
  std::mutex mu_;
  std::map<std::string, PendingSignIn> by_id_;
};

// What the gateway keeps for the second factor: the store and the pending
// sign-ins.
struct FactorState {
  std::unique_ptr<FactorStore> store;
  PendingSignIns pending;
};
std::shared_ptr<FactorState> make_factor_state();

// An SVG image (inline, no script, no external reference) of text as a QR
// code; "" when text does not fit one.
std::string qr_svg(const std::string &text);

}  // namespace varnexweb
