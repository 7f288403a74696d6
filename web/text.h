// SPDX-License-Identifier: MIT
// What the gateway reads from outside (cookie headers, form bodies, return
// targets, header values) and what it writes into pages, as pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "token_text.h"

namespace varnexweb {

// The cookies of a Cookie header by name. A name sent twice is dropped: a
// cookie planted by a neighbouring host beside ours must not decide which
// value we read. Pairs without '=' and empty names are skipped.
std::map<std::string, std::string> parse_cookies(std::string_view header);

// The header fields of an HTTP request head (its request line first, as the
// client sent it), names and values exactly as they came: no percent-decoding,
// so that "a=%3B%20b=c" stays one cookie. Values lose leading and trailing
// blanks; lines without a colon, with a name that is no HTTP token, or with
// a CR or NUL in the value are skipped, and reading stops at the blank line
// that ends the head.
std::multimap<std::string, std::string> parse_head_fields(std::string_view head);

// An application/x-www-form-urlencoded body (or query string) by field name;
// nullopt for a malformed escape, a field given twice, or more than
// max_fields fields.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body,
                                                             size_t max_fields = 16);

// %XX-decodes s ('+' is a space when plus_is_space); nullopt for a broken
// escape.
std::optional<std::string> url_decode(std::string_view s, bool plus_is_space);
// Escapes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);

// s with the five characters that matter in HTML text and attribute values
// escaped.
std::string html_escape(std::string_view s);

// Where a sign-in may send the browser back to: a path on this origin
// ("/app/x?y=1"). Anything that a browser could take for another host
// ("//evil", "/\evil", "https://evil", a tab or line break it strips) or
// that is no path at all gives nullopt, and the caller uses "/". So do the
// gateway's own pages but the devices page: returning to the sign-in or
// sign-out page would only go round.
std::optional<std::string> return_target(std::string_view target);

// A header value for a log line or a PAM item: printable ASCII only (others
// become '?'), at most max bytes.
std::string printable(std::string_view s, size_t max);

// A name for a browser's User-Agent people recognise: "Chrome on Linux",
// "Safari on iOS". Agents of no known family (a service's own, "sshd") are
// given back as they are, made printable.
std::string friendly_agent(std::string_view agent);

// True when s is len base64url characters (no padding).
inline bool is_base64url(std::string_view s, size_t len) {
  return s.size() == len && varnex::token_text::is_text(s);
}
// True when s has the shape of a device token text: 86 base64url characters.
// Whether its last character can end a token is the library's to judge.
inline bool looks_like_token(std::string_view s) {
  return is_base64url(s, varnex::token_text::kTokenChars);
}

}  // namespace varnexweb
