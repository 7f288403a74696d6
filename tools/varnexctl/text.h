// SPDX-License-Identifier: MIT
// What varnexctl reads from its command line and how it writes for people
// (aligned columns, local ISO 8601 times) and for scripts (JSON).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnexctl {

struct User {
  uid_t uid;
  std::optional<std::string> name;  // none when the host has no such account
};

// A user name, or a uid in decimal (like chown: a name wins over a number).
// A uid need not exist on the host, so that records of vanished accounts
// stay reachable. Throws Failure for an unknown name.
User resolve_user(const std::string &arg);
std::optional<std::string> user_name(uid_t uid);
// "alice (uid 1000)", or "uid 1000" for an account the host lacks.
std::string describe(const User &user);
nlohmann::json to_json(const User &user);

// A device token from the command line; "-" reads it from the first line of
// standard input, which keeps it out of the process list.
std::string read_token(const std::string &arg);
// Throw a UsageError unless the text is a well-formed token (86 base64url
// characters) or token id (43).
void check_token(const std::string &token);
void check_id(const std::string &id);

// A plain unsigned decimal number (saturated at the largest value), or
// nothing.
std::optional<uint64_t> parse_number(const std::string &text);

// "1 token", "2 tokens", "0 tokens"; many defaults to one + "s".
std::string count_of(uint64_t n, const std::string &one, const std::string &many = "");

// Seconds since the epoch as local ISO 8601, e.g. 2024-05-01T14:03:09+02:00.
std::string local_time(int64_t t);
// A text that did not come from the program itself (client addresses and
// agents, user names, the command line, paths under VARNEX_ROOT) as it may
// reach a terminal: C0 and C1 controls, DEL and bytes that are not UTF-8 go
// as \xNN escapes of their bytes (ESC as \x1b, U+009B as \xc2\x9b), a
// backslash as \\ unless backslashes is false; other UTF-8 stays.
std::string escaped(std::string_view text, bool backslashes = true);
// escaped(), and "-" for an empty text.
std::string printable(const std::string &text);

// Columns separated by two spaces, each as wide as its widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> header);
  void add(std::vector<std::string> row);
  void print(std::ostream &out) const;
  // The rows alone, aligned among themselves and with the header's widths
  // (for a table printed in parts); then forgets them.
  void print_rows(std::ostream &out);
  bool empty() const { return rows_.empty(); }
  size_t size() const { return rows_.size(); }

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Label and value lines, the values aligned.
void print_fields(std::ostream &out,
                  const std::vector<std::pair<std::string, std::string>> &fields);

// A JSON document as text; bytes that are not UTF-8 (client agents may hold
// any) become U+FFFD rather than an error, and DEL and C1 controls go as
// \u escapes, so that the text is as safe for a terminal as the columns.
std::string json_text(const nlohmann::json &doc, int indent);
// Appends text as the JSON string json_text writes for it: printable ASCII
// as it stands, quoted; anything else through json_text.
void append_json_string(std::string &out, std::string_view text);
// json_text(doc, 2) and a line break on standard output.
void print_json(const nlohmann::json &doc);

}  // namespace varnexctl
