// SPDX-License-Identifier: MIT
// The client side of peltovarnexd, for the PAM module and the web gateway:
// each call connects to the daemon's socket, sends one request, reads one
// answer and closes, all within one deadline; or, once keep_connection is
// asked, the calls of one client share a connection while the daemon keeps
// it open. It needs no database code
// (neither the library nor SQLite, libsodium or libpq): what it knows of
// the host is where the socket lies (VARNEX_ROOT's rule, see root.h).
//
// Tokens pass through these calls like passwords: the client wipes its own
// copies of them; the caller wipes the strings it keeps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnexd {

// How a request ended.
enum class Status {
  ok,           // answered; the call's outputs are filled
  off,          // the host's feature switch is off: the daemon did nothing
  refused,      // this peer may not make this request (the daemon logged it)
  failed,       // the library could not do it (the daemon logged why)
  unreachable,  // no daemon: no socket, or nobody accepts on it
  lost,         // no usable answer within the deadline: the daemon went away,
                // stalled or answered garbage (the request may have been done)
  rejected,     // the daemon did not take the request (malformed, too long,
                // another protocol version, a request it does not know)
};
// "ok", "off", "refused", ... for log lines.
const char *status_text(Status s);

// What the library's VarnexLockState says, and whether the lock holds.
struct LockState {
  bool locked = false;
  int64_t since = 0;  // 0 when not locked
  int64_t until = 0;  // 0 when not locked
  uint32_t failures = 0;
  uint32_t attempts = 0;
  uint32_t window_min = 0;
  bool source = false;  // the lock is the client address's source's
};

// The outcome of one recorded failed attempt.
struct Failure {
  bool lock_began = false;  // this failure set a lock where none held
  LockState state;          // the subject's state right after it
};

// One device (token) an account trusts.
struct Device {
  std::string id;  // the token's 43-character id
  std::string ip, agent;
  int64_t since = 0;  // trust given or last refreshed (trusted_since)
  LockState lock;     // the token's own lock (its since is locked_since)
};

// What the daemon made of a one-time or recovery code.
enum class CodeResult {
  ok,
  wrong,   // not good, or used already; counted
  locked,  // too many wrong codes lately: not looked at
  none,    // nothing enrolled (for a confirm: no enrolment pending)
};
const char *code_result_text(CodeResult r);

// A passkey as the daemon lists it.
struct PasskeyEntry {
  std::string id;  // the credential id, base64url
  std::string name;
  int alg = 0;  // its COSE algorithm
  uint32_t count = 0;
  int64_t created = 0, used = 0;  // used 0: never
};

// A challenge for a passkey's ceremony, as WebAuthn's options take it.
struct PasskeyChallenge {
  std::string challenge, handle;  // base64url
  std::vector<std::string> ids;   // the account's passkeys, base64url
};

// What a ceremony brought back, base64url, with the relying party's id and
// origin the gateway serves.
struct PasskeyCeremony {
  std::string rp, origin, challenge;
  std::string credential;                    // assertion only
  std::string client_data, auth, signature;  // auth: attestation object or authenticator data
  std::string name;                          // registration only
};

// An account's second factors.
struct FactorSummary {
  std::vector<PasskeyEntry> passkeys;
  std::string bound;     // the passkey the device asked about is bound to, or ""
  bool totp = false;     // a TOTP secret is enrolled
  bool pending = false;  // an enrolment waits for its confirming code
  int recovery_left = 0;
  uint32_t failures = 0;     // wrong codes within the window
  int64_t locked_until = 0;  // 0: codes are taken
};

class Client {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // Only a daemon running as root is spoken to: the socket must be root's,
  // in a directory of root's that nobody else may write, and the peer that
  // accepts must run as uid 0; anything else is unreachable.
  //
  // socket: the daemon's socket; by default the host's
  // /run/peltovarnex/socket (under VARNEX_ROOT when that is honoured).
  // Each connection goes first to privileged.socket beside it, which only
  // root and the daemon's privileged groups may connect to (so an ordinary
  // user's flood cannot fill its queue), and to socket when that one is
  // not there, not this process's to connect to, or not root's.
  // timeout_ms bounds each call from connect to the end of the answer.
  explicit Client(std::string socket = default_socket(), int timeout_ms = kDefaultTimeoutMs);
  ~Client();
  // A copy has no connection of its own until it makes one.
  Client(const Client &other);
  Client &operator=(const Client &other);
  Client(Client &&) noexcept;
  Client &operator=(Client &&) noexcept;

  // The calls after this one reuse one connection: the few questions of a
  // PAM handle pay for one connect. A connection the daemon closed or timed
  // out while idle is replaced, and a request it provably did not take is
  // sent again on the new one. Not for calls from several threads at once.
  void keep_connection();

  static std::string default_socket();
  const std::string &socket() const { return socket_; }
  // Whether a socket is there to connect to (nothing is sent).
  bool present() const;

  // The daemon's protocol version and whether the feature switch is on.
  Status status(bool *enabled, int *version = nullptr) const;

  // With rhost, a source that is locked while the account is not answers
  // as the lock (source set); uid (uid_t)-1 asks for the source's alone.
  Status account_state(uid_t uid, LockState *out, std::string_view rhost = {}) const;
  // token_or_id: a token text (86 characters) or a token id (43).
  Status token_state(std::string_view token_or_id, LockState *out) const;

  // A failed sign-in without a token (the account's) or with a token the
  // account trusts (the token's). out may be null. rhost, when given, is
  // counted as the attempt's source; uid (uid_t)-1 is a name the host does
  // not know, counted for its source alone.
  Status account_failed(uid_t uid, std::string_view ip, std::string_view agent,
                        Failure *out = nullptr, std::string_view rhost = {}) const;
  Status token_failed(std::string_view token, std::string_view ip, std::string_view agent,
                      Failure *out = nullptr, std::string_view rhost = {}) const;
  // A successful sign-in: forgets the account's counted failures; with a
  // token that the account trusts, forgets the token's and refreshes its
  // trust (ip, agent, time). An empty token: none. password: what the
  // service was given, for a daemon that counts this service's success only
  // once it verified the password itself (empty: none).
  Status succeeded(uid_t uid, std::string_view token, std::string_view ip, std::string_view agent,
                   std::string_view password = {}) const;

  Status validate(std::string_view token, bool *valid) const;
  Status is_trusted(uid_t uid, std::string_view token, bool *trusted) const;
  Status trust(uid_t uid, std::string_view token, std::string_view ip,
               std::string_view agent) const;
  // Issues a token that uid trusts at once, into *token (86 characters).
  Status issue(uid_t uid, std::string_view ip, std::string_view agent, std::string *token) const;

  // A page of the devices uid trusts, oldest trust first: at most limit
  // (1..100) from offset; *total the number of all (may be null).
  Status devices(uid_t uid, int64_t offset, int64_t limit, std::vector<Device> *out,
                 int64_t *total = nullptr) const;
  // Withdraws uid's trust in the token with this id.
  Status untrust(uid_t uid, std::string_view id) const;
  // Writes one sign-in of uid to the history (outcome: VarnexOutcome).
  Status record_history(uid_t uid, std::string_view ip, std::string_view service,
                        std::string_view ruser, std::string_view tty, int outcome) const;

  // The second factor. totp_begin: a new pending secret, *uri its otpauth
  // URI (a secret: wipe it). totp_confirm: enrols it when code is good;
  // *recovery the ten recovery codes, answered this once. totp_verify: a
  // one-time or a recovery code; a wrong one also counts as a failed
  // sign-in of the account (*account its state then, unless the lockout's
  // switch is off; may be null). These hold whether or not the switch is on.
  Status totp_begin(uid_t uid, std::string *uri) const;
  Status totp_confirm(uid_t uid, std::string_view code, CodeResult *result,
                      std::vector<std::string> *recovery) const;
  Status totp_verify(uid_t uid, std::string_view code, std::string_view ip, std::string_view agent,
                     CodeResult *result, bool *by_recovery = nullptr,
                     LockState *account = nullptr) const;
  // device: a device token's id, whose passkey binding out->bound names.
  Status factors(uid_t uid, FactorSummary *out, std::string_view device = {}) const;
  // kind: "totp" (the secret and its recovery codes), or "passkey" with
  // the credential id cred.
  Status factor_remove(uid_t uid, std::string_view kind, bool *removed = nullptr,
                       std::string_view cred = {}) const;
  // Passkeys. passkey_begin: a single-use challenge (create: to register
  // one; get: to sign in with one). passkey_register: *id the new
  // passkey's credential id on ok. passkey_verify: an assertion; a wrong
  // one counts as a wrong code does (*account as for totp_verify); a right
  // one binds the device token with id device (when given) to the passkey.
  Status passkey_begin(uid_t uid, bool create, PasskeyChallenge *out) const;
  Status passkey_register(uid_t uid, const PasskeyCeremony &c, CodeResult *result,
                          std::string *id) const;
  Status passkey_verify(uid_t uid, const PasskeyCeremony &c, std::string_view ip,
                        std::string_view agent, CodeResult *result, LockState *account = nullptr,
                        std::string_view device = {}) const;

 private:
  struct Kept;
  // The kept connection's descriptor (-1 while closed), or null.
  int *kept() const;
  std::string socket_;
  int timeout_ms_;
  std::unique_ptr<Kept> kept_;
};

}  // namespace varnexd
