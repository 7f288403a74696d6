// The client side of peltovarnexd, for the PAM module and the web gateway:
// each call connects to the daemon's socket, sends one request, reads one
// answer and closes, all within one deadline. It needs no database code
// (neither the library nor SQLite, libsodium or libpq): what it knows of
// the host is where the socket lies (VARNEX_ROOT's rule, see root.h).
//
// Tokens pass through these calls like passwords: the client wipes its own
// copies of them; the caller wipes the strings it keeps.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
  int64_t since = 0;  // trust given or last refreshed
  LockState lock;     // the token's own lock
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
  // timeout_ms bounds each call from connect to the end of the answer.
  explicit Client(std::string socket = default_socket(), int timeout_ms = kDefaultTimeoutMs);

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

 private:
  std::string socket_;
  int timeout_ms_;
};

}  // namespace varnexd
