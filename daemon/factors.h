// SPDX-License-Identifier: MIT
// The accounts' second factors, kept by the daemon alone: per account one
// file (mode 0600) in a root-only directory, holding the TOTP secret sealed
// under a key of its own (a root-only file beside the wrapping key), the
// last time step a code was taken for (so a code is good once), the
// recovery codes as keyed hashes, and the one-time codes' own budget of
// failures. Nothing here logs a secret, a code or a recovery code.
//
// Calls are serialised within the process; the daemon is the only writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnexd {

// The limits of the second factor, in one place.
inline constexpr int kCodeAttempts = 5;                      // failed codes that lock the factor...
inline constexpr int64_t kCodeWindowSec = int64_t{15} * 60;  // ...within this window
inline constexpr int64_t kCodeLockSec = int64_t{15} * 60;    // and for how long
inline constexpr int kRecoveryCodes = 10;
inline constexpr int64_t kPendingSec = int64_t{10} * 60;  // an unconfirmed enrolment's life
inline constexpr unsigned kTotpStep = 30;                 // RFC 6238's defaults, which
inline constexpr unsigned kTotpDigits = 6;                // every authenticator app takes
inline constexpr unsigned kTotpSkewSteps = 1;             // a step either side for clocks
inline constexpr size_t kTotpSecretBytes = 20;
inline constexpr int kMaxPasskeys = 10;                    // per account
inline constexpr int64_t kChallengeSec = int64_t{5} * 60;  // a passkey challenge's life
inline constexpr size_t kChallengesPerAccount = 8;         // outstanding; the oldest make room
inline constexpr size_t kMaxPasskeyName = 64;
inline constexpr size_t kMaxBoundDevices = 100;  // per account; the oldest make room

// A passkey as the account's list shows it (never its key).
struct PasskeyInfo {
  std::string id;  // the credential id, base64url
  std::string name;
  int alg = 0;
  uint32_t count = 0;
  int64_t created = 0, used = 0;
};

// What the browser sent back from navigator.credentials.create(), and
// what the gateway expects of it: all raw bytes but the texts.
struct PasskeyRegistration {
  std::string rp, origin, challenge;  // challenge: the base64url text begin gave
  std::string client_data, attestation, name;
};
// From navigator.credentials.get().
struct PasskeyAssertion {
  std::string rp, origin, challenge, credential;  // credential: base64url
  std::string client_data, auth_data, signature;
};

class Factors {
 public:
  // dir and key_file: the paths as the process sees them (host_path's).
  Factors(std::string dir, std::string key_file);
  // The host's, under VARNEX_ROOT when that is honoured.
  static Factors host();

  enum class Verdict {
    ok,
    wrong,   // the code is not good (or was used already)
    locked,  // too many wrong codes: not even looked at
    none,    // nothing enrolled (or no enrolment pending)
    failed,  // the store could not be read or written (logged)
  };

  struct Summary {
    bool totp = false;
    bool pending = false;
    int recovery_left = 0;
    uint32_t failures = 0;     // within the window
    int64_t locked_until = 0;  // 0: not locked
    std::vector<PasskeyInfo> passkeys;
    std::string bound;  // the passkey the device asked about is bound to; "" when none
  };

  // What a passkey ceremony is for: registering one (from a session), or
  // an assertion at sign-in.
  enum class Ceremony { create, get };
  struct Challenge {
    std::string challenge;         // base64url, 32 random bytes
    std::string handle;            // the account's user handle, base64url
    std::vector<std::string> ids;  // the passkeys enrolled (to allow or exclude)
  };

  // A new pending secret for uid (replacing an older pending one); *uri the
  // otpauth URI with the account's name and the issuer as its label.
  Verdict begin(uid_t uid, std::string_view account, std::string_view issuer, int64_t now,
                std::string *uri);
  // Enrols the pending secret when code is good for it, replacing what was
  // enrolled; *recovery the new recovery codes, shown this once.
  Verdict confirm(uid_t uid, std::string_view code, int64_t now,
                  std::vector<std::string> *recovery);
  // Checks a one-time code or a recovery code (each good once). A wrong
  // one counts against the budget; *by_recovery whether a recovery code
  // was used (may be null).
  Verdict verify(uid_t uid, std::string_view code, int64_t now, bool *by_recovery = nullptr);
  // device: a device token's id, whose binding *out names.
  Verdict summary(uid_t uid, int64_t now, Summary *out, std::string_view device = {});
  // kind "totp": the secret and its recovery codes; "passkey": the one with
  // credential id (base64url). ok also when there was nothing; *removed
  // whether there was.
  Verdict remove(uid_t uid, std::string_view kind, bool *removed = nullptr,
                 std::string_view id = {});

  // A single-use challenge for uid, good for kChallengeSec; kept in this
  // process's memory only (a restart starts the ceremony again).
  Verdict passkey_begin(uid_t uid, Ceremony c, int64_t now, Challenge *out);
  // Enrols the registered credential when the challenge is one begin gave
  // uid for create and the client data and authenticator data check out;
  // wrong otherwise (not counted: the account is signed in). *id its id.
  Verdict passkey_register(uid_t uid, const PasskeyRegistration &r, int64_t now, std::string *id);
  // Checks an assertion by one of uid's passkeys against a challenge begin
  // gave for get (taken, right or wrong). A wrong one counts against the
  // same budget as a wrong code.
  // device: the id of the device token of the browser that asserted; a
  // right assertion binds it to the passkey, so that a copy of its cookie
  // alone no longer passes the account's lock. Removing the passkey
  // unbinds its devices.
  Verdict passkey_verify(uid_t uid, const PasskeyAssertion &a, int64_t now,
                         std::string_view device = {});

  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, key_file_;
};

const char *verdict_text(Factors::Verdict v);

}  // namespace varnexd
