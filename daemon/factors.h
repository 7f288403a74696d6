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
  Verdict summary(uid_t uid, int64_t now, Summary *out);
  // kind "totp": the secret and its recovery codes. ok also when there was
  // nothing; *removed whether there was.
  Verdict remove(uid_t uid, std::string_view kind, bool *removed = nullptr);

  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, key_file_;
};

const char *verdict_text(Factors::Verdict v);

}  // namespace varnexd
