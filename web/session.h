// SPDX-License-Identifier: MIT
// The gateway's own secrets and what it signs with them: the session cookie,
// the CSRF tokens of its forms, and fresh random values. The key lives in the
// gateway's state directory; the library's secrets are never here.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnexweb {

using Key = std::array<unsigned char, 32>;

// Reads dir/session.key, or creates it (0600, in dir made 0700 when missing).
// A key file of another size, a link, or one that others may read is refused
// with the reason in *why: a key others could read lets them forge sessions.
std::optional<Key> load_or_create_key(const std::string &dir, std::string *why);

// n random bytes as base64url text without padding.
std::string random_text(size_t n);

struct Session {
  std::string sid;  // random, new at every sign-in
  uid_t uid = 0;
  std::string user;
  int64_t created = 0;  // sign-in time: the absolute expiry runs from here
  int64_t seen = 0;     // last request: the idle expiry runs from here
  // The id of the device token this sign-in was remembered with, "" when the
  // browser was not remembered: forgetting the device ends the session.
  std::string device;
};

struct Lifetimes {
  int64_t idle = int64_t{30} * 60;
  int64_t absolute = int64_t{12} * 60 * 60;
};

// The cookie value: the session's fields and a MAC over them.
std::string encode_session(const Key &key, const Session &s);
// The session a cookie value carries, when its MAC holds and it has neither
// idled out nor outlived its absolute lifetime at now. A session seen in the
// future (a clock set back, a forged time) is refused too.
std::optional<Session> decode_session(const Key &key, std::string_view cookie, int64_t now,
                                      const Lifetimes &life);

// The CSRF token of a form whose submitter holds binding (the pre-sign-in
// cookie's value, or the session's id), and its check in constant time.
std::string csrf_token(const Key &key, std::string_view binding);
bool csrf_ok(const Key &key, std::string_view binding, std::string_view token);

}  // namespace varnexweb
