// SPDX-License-Identifier: MIT
// The wire protocol of peltovarnexd, shared by the daemon and its clients:
// one request line, one answer, both small, bounded and in plain text so
// that a service in any language can speak it (peltovarnexd(8) describes
// it for them).
//
//   request = "v1" 1*(SP field) LF        first field: the request's name
//   answer  = ("ok" *(SP key "=" value) | "off" | "refused" | "failed"
//              | "error" SP reason) LF, then for "devices" one
//              "device" *(SP key "=" value) LF per row
//
// A value is percent-encoded: every byte outside '!'..'~', and '%' itself,
// is written %XX. Keys are lowercase letters and '_'.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "token_text.h"

namespace varnexd::wire {

inline constexpr int kVersion = 1;
inline constexpr char kVersionWord[] = "v1";
// The longest request line, its LF included. Longer is refused unread.
inline constexpr size_t kMaxRequest = 4096;
// The longest answer line, and the whole answer (a page of devices).
inline constexpr size_t kMaxAnswerLine = 16384;
inline constexpr size_t kMaxAnswer = 1 << 20;
// The most devices one "devices" answer carries (and its default limit).
inline constexpr int64_t kMaxDevices = 100;
// The longest code a request carries (a recovery code with its blanks).
inline constexpr size_t kMaxCode = 32;
// The longest base64url texts of a passkey's ceremony a request carries.
inline constexpr size_t kMaxCeremonyText = 2048;

inline constexpr size_t kTokenLen = varnex::token_text::kTokenChars;
inline constexpr size_t kIdLen = varnex::token_text::kIdChars;

enum class Verb {
  status,         // the daemon's protocol version and the feature switch
  account_state,  // uid, rhost (optional: the source's lock too; alone, only it)
  token_state,    // token (token text or id)
  fail,           // uid (account), token (device token) or neither; ip, agent, rhost
  success,        // uid, token (a trusted device, optional), ip, agent, password (optional)
  validate,       // token
  trusted,        // uid, token
  trust,          // uid, token, ip, agent
  issue,          // uid, ip, agent
  devices,        // uid, offset, limit
  untrust,        // uid, id
  // The second factors (the daemon keeps them; see peltovarnexd(8)).
  totp_begin,     // uid: a pending secret, answered as its otpauth URI
  totp_confirm,   // uid, code: enrols the pending secret; the recovery codes
  totp_verify,    // uid, code (one-time or recovery), ip, agent
  factors,        // uid, id (optional: a device token's id, its passkey binding): what is enrolled
  factor_remove,  // uid, kind ("totp", or "passkey" with cred)
  history,        // uid, outcome, ip, service, ruser, tty (each optional but uid and outcome)
  // Passkeys (WebAuthn): a challenge, a registration, an assertion.
  passkey_begin,     // uid, kind ("create" or "get")
  passkey_register,  // uid, rp, origin, challenge, data, auth (attestation object), name
  passkey_verify,    // uid, rp, origin, challenge, cred, data, auth, sig, ip, agent, id (to bind)
};

// The request's name on the wire, e.g. "account-state".
const char *verb_name(Verb v);

struct Request {
  Verb verb = Verb::status;
  std::optional<uid_t> uid;
  std::optional<std::string> token;  // a token text (86), or for token-state an id (43) too
  std::string id;                    // untrust: a token id
  std::string ip, agent;
  // The client's address as the service has it, counted as the attempt's
  // source; empty when not given (then nothing is counted by source).
  std::string rhost;
  int64_t offset = 0;
  int64_t limit = kMaxDevices;
  // success: the password the service was given, for the daemon to verify
  // itself when the peer's word alone does not count.
  std::string password;
  // totp-confirm, totp-verify: a one-time or recovery code; factor-remove:
  // which factor.
  std::string code, kind;
  // The passkey verbs: the relying party's id and origin the gateway
  // serves, the challenge it was given, and what the browser sent, each
  // base64url as WebAuthn writes it (data: clientDataJSON; auth: the
  // attestation object or the authenticator data; sig: the signature;
  // cred: the credential id); name: what the user called the passkey.
  std::string rp, origin, challenge, cred, data, auth, sig, name;
  // history: the sign-in's PAM items and how it went (VarnexOutcome).
  std::string service, ruser, tty;
  int outcome = 0;

  Request() = default;
  Request(const Request &) = default;
  Request(Request &&) = default;
  Request &operator=(const Request &) = default;
  Request &operator=(Request &&) = default;
  // The secrets go with it.
  ~Request();
};

// Why a request was not taken; each is answered "error REASON".
enum class Reject { malformed, too_long, unknown_request, version };
const char *reject_text(Reject r);

// Parses one request line (without its LF). nullopt and *why when it cannot
// be served as written: an unknown version, an unknown request, a missing,
// repeated or unknown field, a value out of its range.
std::optional<Request> parse_request(std::string_view line, Reject *why);
// The line (with its LF) that parse_request takes back as req.
std::string format_request(const Request &req);

// One answer line split into its word and fields.
struct Line {
  std::string word;  // "ok", "off", "refused", "failed", "error", "device"
  std::vector<std::pair<std::string, std::string>> fields;  // values decoded
  std::string reason;                                       // of "error"
  const std::string *find(std::string_view key) const;
};
// Parses one answer line (without its LF); nullopt when it is not one.
std::optional<Line> parse_line(std::string_view text);
// "key=value" pairs as an answer line: word, then each field encoded, LF.
std::string format_line(std::string_view word,
                        const std::vector<std::pair<std::string, std::string>> &fields);

// Percent-encoding of one value; decode fails on a bad escape.
std::string encode(std::string_view value);
std::optional<std::string> decode(std::string_view text);

// The 43-character id of an 86-character token (what the library's
// VarnexTokenToId gives), or "" when token is not one.
std::string token_id(std::string_view token);

// Decimal texts of the protocol: no sign, no leading zeros.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max);

}  // namespace varnexd::wire
