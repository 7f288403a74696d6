// SPDX-License-Identifier: MIT
#include "text.h"

#include <peltovarnex.h>
#include <pwd.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

#include "common.h"
#include "library.h"
#include "token_text.h"

namespace varnexctl {
namespace {

namespace token_text = varnex::token_text;

void check_text(const std::string &text, size_t want, unsigned spare, const char *what) {
  const std::string expected =
      std::string(what) + " of " + std::to_string(want) + " base64url characters (A-Z a-z 0-9 - _)";
  if (text.size() != want)
    throw UsageError("not a " + expected + ": got " + std::to_string(text.size()) +
                     (text.size() == 1 ? " character" : " characters"));
  if (!token_text::is_text(text))
    throw UsageError("not a " + expected + ": it holds other characters");
  // The last character's spare low bits carry no data: zero in any text the
  // library wrote.
  if (!token_text::spare_bits_clear(text, spare))
    throw UsageError(std::string("not a ") + what + ": its last character '" + text.back() +
                     "' cannot end one");
}

// Display width: UTF-8 continuation bytes take no column.
size_t width(const std::string &s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// None means the text is not purely decimal digits; a number too large is still a number, so
// callers can report it as out of range.
std::optional<uint64_t> parse_number(const std::string &text) {
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Testing before multiplying avoids wraparound: at v = 1844674407370955161 a 5 gives exactly
    // the maximum, while a 6 saturates. Once there, further digits leave it there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;  // saturates: still out of every range
  }
  return v;
}

// Every lookup result other than found gives none, so a failed lookup looks the same as a uid
// without an account.
std::optional<std::string> user_name(uid_t uid) {
  varnex::UserEntry entry;
  if (varnex::find_user(uid, &entry) != varnex::UserLookup::found) return std::nullopt;
  return std::string(entry.pw.pw_name);
}

// A name wins over a number, so an account whose name is all digits is found by that name. A
// number needs no account behind it: the User then has no name, which lets leftover records of a
// deleted account still be addressed.
User resolve_user(const std::string &arg) {
  if (arg.empty()) throw UsageError("empty user name");
  uid_t uid = VarnexGetUid(arg.c_str());
  if (uid != varnex::kNoUid) return {uid, arg};
  auto number = parse_number(arg);
  if (!number) throw Failure("unknown user '" + arg + "'");
  // Checked before the narrowing cast: with a 32-bit uid_t, 4294967296 would otherwise become uid
  // 0, root.
  if (*number >= std::numeric_limits<uid_t>::max())
    throw UsageError("uid " + arg + " is out of range (0.." +
                     std::to_string(std::numeric_limits<uid_t>::max() - 1) + ")");
  uid = static_cast<uid_t>(*number);
  return {uid, user_name(uid)};
}

std::string describe(const User &user) {
  std::string uid = "uid " + std::to_string(user.uid);
  return user.name ? escaped(*user.name) + " (" + uid + ")" : uid;
}

// The name goes in unescaped, unlike in describe(), because json_text() escapes the finished
// document.
nlohmann::json to_json(const User &user) {
  return {{"uid", user.uid}, {"name", user.name ? nlohmann::json(*user.name) : nlohmann::json()}};
}

std::string read_token(const std::string &arg) {
  if (arg != "-") return arg;
  std::string line;
  // An empty line is not an error here; it comes back as an empty string, which check_token() then
  // rejects by length.
  if (!std::getline(std::cin, line)) throw UsageError("no token on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void check_token(const std::string &token) {
  check_text(token, VarnexTokenSize(), token_text::kTokenSpareBits, "device token");
}

void check_id(const std::string &id) {
  check_text(id, VarnexIdSize(), token_text::kIdSpareBits, "token id");
}

std::string count_of(uint64_t n, const std::string &one, const std::string &many) {
  return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

std::string local_time(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64];
  // A time that cannot be broken down or formatted is shown as the plain number of seconds.
  if (localtime_r(&tt, &tm) == nullptr ||
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0)
    return std::to_string(t);
  std::string s(buf);
  s.insert(s.size() - 2, ":");  // +0200 -> +02:00
  return s;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t utf8_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = byte(0);
  size_t n = c < 0x80                 ? 1
             : c >= 0xC2 && c <= 0xDF ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  // The bounds check must come before the loop and the range tests below, which read the following
  // bytes.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) > 0x9F) ||
      (c == 0xF0 && byte(1) < 0x90) || (c == 0xF4 && byte(1) > 0x8F))
    return 0;
  return n;
}

void append_hex(std::string &out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
}

}  // namespace

std::string escaped(std::string_view text, bool backslashes) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    // Besides the ASCII controls this catches U+0080..U+009F, encoded as C2 80..C2 9F, some of
    // which terminals may obey like escape sequences. ESC comes out as \x1b.
    bool control = n == 0 || (n == 1 && (c < 0x20 || c == 0x7f)) ||
                   (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (n == 0) n = 1;  // a stray byte goes alone
    if (control)
      append_hex(out, text.substr(i, n));
    else if (c == '\\' && backslashes)
      out += "\\\\";
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string printable(const std::string &text) { return text.empty() ? "-" : escaped(text); }

Table::Table(std::vector<std::string> header) : header_(std::move(header)) {}

void Table::add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

// Each batch is measured with the header and its own rows, so columns may shift between batches.
// Cutting at the first newline requires header cells without one.
void Table::print_rows(std::ostream &out) {
  // Printed as a table of its own whose header line is left out.
  std::ostringstream text;
  print(text);
  std::string all = text.str();
  out << all.substr(all.find('\n') + 1);
  rows_.clear();
}

void Table::print(std::ostream &out) const {
  std::vector<size_t> widths(header_.size());
  auto measure = [&](const std::vector<std::string> &row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], width(row[i]));
  };
  measure(header_);
  for (const auto &r : rows_) measure(r);
  auto line = [&](const std::vector<std::string> &row) {
    for (size_t i = 0; i < row.size(); ++i) {
      out << row[i];
      // The last cell gets no padding, so lines have no trailing blanks from it. In a column 5
      // wide, a 3-wide cell is followed by 4 spaces.
      if (i + 1 < row.size()) out << std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    out << '\n';
  };
  line(header_);
  for (const auto &r : rows_) line(r);
}

void print_fields(std::ostream &out,
                  const std::vector<std::pair<std::string, std::string>> &fields) {
  size_t w = 0;
  for (const auto &f : fields) w = std::max(w, width(f.first));
  for (const auto &f : fields)
    out << f.first << ':' << std::string(w - width(f.first) + 2, ' ') << f.second << '\n';
}

std::string json_text(const nlohmann::json &doc, int indent) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  std::string text = doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // DEL and U+0080..U+009F (C2 80..C2 9F), which JSON lets through, can
  // stand only inside a string here.
  std::string out;
  auto escape = [&](unsigned code) {
    char esc[7];
    std::snprintf(esc, sizeof esc, "\\u%04x", code);
    out += esc;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x7f) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escape(next);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void append_json_string(std::string &out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json_text(nlohmann::json(std::string(text)), -1);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void print_json(const nlohmann::json &doc) { std::cout << json_text(doc, 2) << '\n'; }

}  // namespace varnexctl
