// SPDX-License-Identifier: MIT
#include "render.h"

#include <iostream>
#include <nlohmann/json.hpp>

namespace varnexctl::render {
namespace {

using nlohmann::json;

// Writes what the commands found or did to standard output, as one JSON document or as text and
// tables, and errors to standard error. The rows of the listings have a function for their JSON
// object and one for their table cells, used alike by the functions that print a whole page and by
// the streams that print rows as they arrive. A stream needs begin with the total, then add for
// each row, then end; in JSON it works through JsonArrayWriter, which prints the document's text
// around the rows. The columns pass recorded addresses and agents through printable, while the
// JSON functions hand over the values as they are.
json opt(const std::optional<std::string> &s) { return s ? json(*s) : json(); }
json opt(const std::optional<int64_t> &t) { return t ? json(*t) : json(); }

// The "-" stands for a token whose owner is not given; the JSON form has null there.
std::string owner_text(const std::optional<User> &owner) { return owner ? describe(*owner) : "-"; }

std::string range(const SettingInfo &s) {
  return std::to_string(s.min) + ".." + std::to_string(s.max);
}

// "showing 1-3 of 3 tokens", "no locked accounts", "showing none of the 5
// tokens (offset 9)"; suffix follows the noun ("trusted by bob (uid 2002)").
std::string page_line(const Options &o, const std::string &one, const std::string &many,
                      const std::string &suffix, size_t shown, int64_t total) {
  // Converted once for count_of. The total is a count of rows, so it is expected not to be
  // negative.
  auto n = static_cast<uint64_t>(total);
  std::string tail = suffix.empty() ? "" : " " + suffix;
  if (total == 0) return "no " + many + tail;
  // Reached when rows exist but none was shown: the offset is past the end, or the limit is 0.
  if (shown == 0)
    return "showing none of the " + count_of(n, one, many) + tail + " (offset " +
           std::to_string(o.offset) + ")";
  // The offset counts from 0 and the printed positions from 1. With offset 20, 10 rows shown and a
  // total of 45, this gives 21 (20 + 1) and 30 (20 + 10): "showing 21-30 of 45 tokens".
  return "showing " + std::to_string(o.offset + 1) + "-" +
         std::to_string(o.offset + static_cast<int64_t>(shown)) + " of " + count_of(n, one, many) +
         tail;
}

// Gives the members that listings share. A negative limit means that none was set and is written
// as null, so a reader need not know about the negative number. The json library makes an object
// of a list of pairs that start with a string.
json paging(const Options &o, int64_t total) {
  return {{"total", total}, {"offset", o.offset}, {"limit", o.limit < 0 ? json() : json(o.limit)}};
}

// An empty table prints nothing, not even its header; the page line that follows says that there
// are no rows.
void print_table(Table &t) {
  if (!t.empty()) t.print(std::cout);
}

// ---- the kinds of rows: one JSON object and one table row each ----

json user_json(const User &u) { return to_json(u); }

// The members are present whether or not the token has a row: without one they are null. Scripts
// can thus rely on the same shape for all tokens.
json token_json(const Token &t) {
  json j = {{"id", t.id}, {"owner", t.owner ? user_json(*t.owner) : json()}};
  j["created"] = t.row ? json(t.row->created) : json();
  j["last_used"] = t.row ? json(t.row->last_used) : json();
  j["ip"] = t.row ? json(t.row->ip) : json();
  j["agent"] = t.row ? json(t.row->agent) : json();
  return j;
}
const std::vector<std::string> kTokenHeader = {"ID",        "OWNER",   "CREATED",
                                               "LAST USED", "ADDRESS", "AGENT"};
// The cells must match kTokenHeader in number and order. Without a row the four columns that come
// from it are filled with "-", so the line still has six cells.
std::vector<std::string> token_cells(const Token &t) {
  if (!t.row) return {t.id, owner_text(t.owner), "-", "-", "-", "-"};
  return {t.id,
          owner_text(t.owner),
          local_time(t.row->created),
          local_time(t.row->last_used),
          printable(t.row->ip),
          printable(t.row->agent)};
}

// The times are 0 while there is no lock, which a reader could take for the start of the epoch, so
// they are written as null then. The failure count and the limits are given in both cases, since
// failures are counted before a lock exists.
json lock_json(const Lock &l) {
  const LockState &s = l.state;
  return {{"locked", s.locked},
          {"since", s.locked ? json(s.since) : json()},
          {"until", s.locked ? json(s.until) : json()},
          {"ip", opt(l.ip)},
          {"agent", opt(l.agent)},
          {"failures", s.failures},
          {"attempts", s.attempts},
          {"window_minutes", s.window_min}};
}
// Only the end of the lock fits the column; when it began is found in the JSON form.
std::string lock_cell(const Lock &l) {
  return l.state.locked ? "until " + local_time(l.state.until) : "no";
}

// The address and agent at this level are those of the trust. Those of the token's own row are
// inside "token" and can differ.
json trust_json(const Trust &t) {
  return {{"token", token_json(t.token)},
          {"trusted_since", t.since},
          {"ip", t.ip},
          {"agent", t.agent},
          {"lock", lock_json(t.lock)}};
}
const std::vector<std::string> kTrustHeader = {"ID",     "OWNER",   "TRUSTED SINCE",
                                               "LOCKED", "ADDRESS", "AGENT"};
// ADDRESS and AGENT are the trust's here, not the token's as in token_cells. The order must follow
// kTrustHeader.
std::vector<std::string> trust_cells(const Trust &t) {
  return {t.token.id,        owner_text(t.token.owner), local_time(t.since),
          lock_cell(t.lock), printable(t.ip),           printable(t.agent)};
}

json locked_token_json(const LockedToken &r) {
  return {{"token", token_json(r.token)}, {"lock", lock_json(r.lock)}};
}
const std::vector<std::string> kLockedTokenHeader = {"TOKEN ID",     "OWNER",   "LOCKED SINCE",
                                                     "LOCKED UNTIL", "ADDRESS", "AGENT"};
// Prints both times without asking whether the lock stands, so it is meant only for rows that are
// locked: a time of 0 would be shown as a date.
std::vector<std::string> locked_token_cells(const LockedToken &r) {
  return {r.token.id,
          owner_text(r.token.owner),
          local_time(r.lock.state.since),
          local_time(r.lock.state.until),
          printable(r.lock.ip.value_or("")),
          printable(r.lock.agent.value_or(""))};
}

json locked_account_json(const LockedAccount &r) {
  return {{"user", user_json(r.user)}, {"lock", lock_json(r.lock)}};
}
const std::vector<std::string> kLockedAccountHeader = {"USER",         "UID",     "LOCKED SINCE",
                                                       "LOCKED UNTIL", "ADDRESS", "AGENT"};
// A user without a name, such as an account the host no longer has, gets "-" in the first column
// and can still be told by the uid in the second.
std::vector<std::string> locked_account_cells(const LockedAccount &r) {
  return {printable(r.user.name.value_or("-")), std::to_string(r.user.uid),
          local_time(r.lock.state.since),       local_time(r.lock.state.until),
          printable(r.lock.ip.value_or("")),    printable(r.lock.agent.value_or(""))};
}

// The six settings `config` takes, by the names it takes; the switch is
// enable/disable's and shown as "enabled".
json settings_json(const Settings &values) {
  json j = json::object();
  // Key 0 is the switch, so the loop starts at 1. The same index picks the setting's name and its
  // value, which keeps the two in step.
  for (size_t k = 1; k < VARNEX_CONFIG_KEYS; ++k) j[setting_info(k).name] = values[k];
  return j;
}
const std::vector<std::string> kSettingHeader = {"SETTING", "VALUE", "RANGE", "MEANING"};
std::vector<std::string> setting_cells(size_t key, uint32_t value) {
  const SettingInfo &s = setting_info(key);
  return {s.name, std::to_string(value), range(s), s.meaning};
}

// Leaves out key 0 as settings_json does. The table has a row for each remaining key, so it is
// printed without a test for emptiness.
void settings_table(const Settings &values) {
  Table t(kSettingHeader);
  for (size_t k = 1; k < VARNEX_CONFIG_KEYS; ++k) t.add(setting_cells(k, values[k]));
  t.print(std::cout);
}

std::string minutes(uint32_t n) { return count_of(n, "minute"); }

}  // namespace

// The JSON form gives the database path whatever the store is. The text form shows it only if the
// store is this host's own file.
void status(const Options &o, const Status &s) {
  if (o.json) {
    print_json({{"enabled", s.enabled},
                {"store", s.store},
                {"database", {{"path", s.database}, {"size", opt(s.size)}}},
                {"settings", settings_json(s.settings)},
                {"counts",
                 {{"tokens", s.tokens},
                  {"trust_rows", s.trust_rows},
                  {"locked_tokens", s.locked_tokens},
                  {"locked_accounts", s.locked_accounts}}}});
    return;
  }
  // Tests for a prefix: rfind started at position 0 can match only there. The library's name for
  // such a store goes on with the file, which the "database" line shows already, so the text form
  // cuts it to the bare word.
  const bool own_file = s.store.rfind("sqlite", 0) == 0;
  print_fields(
      std::cout,
      {{"feature switch", s.enabled ? "on" : "off"},
       {"store", own_file ? "sqlite" : s.store},
       {"database",
        !own_file ? "(not used: the store is the server's)"
                  : escaped(s.database) +
                        (s.size ? " (" + count_of(static_cast<uint64_t>(*s.size), "byte") + ")"
                                : " (none yet)")},
       {"tokens", std::to_string(s.tokens)},
       {"trust rows", std::to_string(s.trust_rows) + " (of the accounts the host lists)"},
       {"locked tokens", std::to_string(s.locked_tokens)},
       {"locked accounts", std::to_string(s.locked_accounts)}});
  std::cout << '\n';
  settings_table(s.settings);
}

// Reports a check that found nothing wrong; store_malformed is its counterpart for pages with
// findings. Both pages and schema depend on the store, and a part that was not checked or not
// given is left out rather than shown as empty.
void store_checked(const Options &o, const std::string &store, bool pages,
                   const std::optional<SchemaVersions> &schema) {
  if (o.json) {
    json doc{{"store", store}, {"ok", true}};
    // An empty list means that the pages were checked and gave no finding. store_malformed puts
    // its findings under the same name, so a reader can treat both documents alike.
    if (pages) doc["quick_check"] = json::array();
    if (schema)
      doc["schema"] = {{"version", schema->schema},
                       {"works_with", {{"oldest", schema->oldest}, {"newest", schema->newest}}}};
    print_json(doc);
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields{{"store", store},
                                                          {"connection and schema", "ok"}};
  if (pages) fields.emplace_back("pages (quick_check)", "ok");
  // Where the fleet stands in an upgrade: the schema, and what this
  // host's library works with.
  if (schema) {
    fields.emplace_back("schema version", std::to_string(schema->schema));
    fields.emplace_back("this library works with",
                        std::to_string(schema->oldest) + " to " + std::to_string(schema->newest));
  }
  print_fields(std::cout, fields);
}

void store_malformed(const Options &o, const std::string &store,
                     const std::vector<std::string> &found) {
  if (o.json) {
    print_json({{"store", store}, {"ok", false}, {"quick_check", found}});
    return;
  }
  print_fields(std::cout,
               {{"store", store}, {"pages (quick_check)", count_of(found.size(), "finding")}});
  for (const std::string &line : found) std::cout << "  " << line << '\n';
}

// The JSON form gives the facts, such as the root flag and the groups. The text form also draws
// conclusions from them: whether an exemption may apply and what would happen to a sign-in without
// a trusted device.
void account_status(const Options &o, const AccountStatus &s) {
  if (o.json) {
    json trusts = json::array();
    for (const auto &t : s.trusts) trusts.push_back(trust_json(t));
    print_json({{"enabled", s.enabled},
                {"user", user_json(s.user)},
                {"lock", lock_json(s.lock)},
                {"lock_minutes", s.lock_min},
                {"trusts", trusts},
                {"exempt", {{"root", s.user.uid == 0}, {"groups", s.groups}}}});
    return;
  }
  const LockState &l = s.lock.state;
  std::vector<std::pair<std::string, std::string>> f = {{"account", describe(s.user)}};
  if (!s.enabled)
    f.emplace_back("feature switch", "off (sign-in services do not consult the lockout)");
  if (l.locked) {
    f.emplace_back("locked",
                   "yes, until " + local_time(l.until) + " (since " + local_time(l.since) + ")");
    f.emplace_back("locked by", "a failure from " + printable(s.lock.ip.value_or("")) + ", agent " +
                                    printable(s.lock.agent.value_or("")));
  } else {
    f.emplace_back("locked", "no");
  }
  f.emplace_back("failures", count_of(l.failures, "failure") + " in the last " +
                                 minutes(l.window_min) + "; " + std::to_string(l.attempts) +
                                 " lock the account for " + minutes(s.lock_min));
  // What the PAM module does with the lock depends on the service's line,
  // which only the service sees.
  const bool root = s.user.uid == 0;
  // Root is tested first, so its groups are not mentioned in the text; the JSON form lists them
  // regardless.
  if (root) {
    f.emplace_back("exempt",
                   "as root: the PAM module never refuses it, unless the service's line "
                   "sets even_deny_root");
  } else if (!s.groups.empty()) {
    std::string groups;
    // The separator goes before a name and only once something has been written, which leaves none
    // at either end.
    for (const auto &g : s.groups) groups += (groups.empty() ? "" : ", ") + g;
    f.emplace_back("exempt", "only where the service's line names one of its groups (" + groups +
                                 ") with admin_group= and does not set even_deny_root");
  }
  // The cases run from narrow to wide and the first that fits wins, so root and group members must
  // be tested before the plain locked case. With 5 attempts, 4 failures give "the next failure
  // locks" (4 + 1 >= 5), and 2 failures give 3 more. That test also covers a count already at or
  // above the limit, where the unsigned subtraction in the last case would wrap round.
  std::string without =
      l.locked && root
          ? "refused until " + local_time(l.until) + " only where even_deny_root is set"
      : l.locked && !s.groups.empty() ? "refused until " + local_time(l.until) + ", unless exempt"
      : l.locked                      ? "refused until " + local_time(l.until)
      : l.failures + 1 >= l.attempts
          ? "allowed; the next failure locks the account"
          : "allowed; " + count_of(l.attempts - l.failures, "more failure") + " within " +
                minutes(l.window_min) + " lock the account";
  f.emplace_back("without a trusted device", without);
  size_t usable = 0;
  // Adds 1 for a device that is not locked, as the negated flag converts to 0 or 1.
  for (const auto &t : s.trusts) usable += !t.lock.state.locked;
  f.emplace_back("trusted devices", count_of(s.trusts.size(), "token") + ", " +
                                        std::to_string(usable) + " not locked");
  print_fields(std::cout, f);
  // Without trusts the line above has said so already, and the blank line and the header are left
  // out.
  if (s.trusts.empty()) return;
  std::cout << '\n';
  Table t(kTrustHeader);
  for (const auto &r : s.trusts) t.add(trust_cells(r));
  t.print(std::cout);
}

void switched(const Options &o, bool on) {
  if (o.json)
    print_json({{"enabled", on}});
  else
    std::cout << "feature switch: " << (on ? "on" : "off") << '\n';
}

void setting(const Options &o, const std::string &name, uint32_t value) {
  if (o.json)
    print_json({{"name", name}, {"value", value}});
  else
    std::cout << name << " = " << value << '\n';
}

void settings(const Options &o, const Settings &values) {
  if (o.json)
    print_json({{"settings", settings_json(values)}});
  else
    settings_table(values);
}

namespace {
// The arrays of a document, written as their elements come: the document is
// laid out with a placeholder in each array's place, and the text between
// them framed around the elements, indented as print_json indents.
class JsonArrayWriter {
 public:
  // doc holds the placeholders marks name, in the order they appear; the
  // text up to the first array is written at once.
  explicit JsonArrayWriter(const json &doc,
                           const std::vector<std::string> &marks = {kPlaceholder}) {
    // Lays the whole document out once and cuts it at the marks. The text after the arrays is
    // therefore fixed now, which is why totals must be known before the first row.
    std::string text = json_text(doc, 2);
    size_t from = 0;
    for (const std::string &m : marks) {
      // The quotes belong to the mark, so the placeholder string goes as a whole and a '[' can
      // take its place.
      const std::string mark = "\"" + m + "\"";
      size_t at = text.find(mark, from);
      size_t line = text.rfind('\n', at);
      // Counts the spaces that begin the mark's line. For a line indented by 2, the closing
      // bracket later stands at 2 and the elements at 4.
      indents_.push_back(text.find_first_not_of(' ', line + 1) - (line + 1));
      texts_.push_back(text.substr(from, at - from));
      // The search for the next mark goes on from here, so marks given in another order than they
      // are printed would not be found. JSON members come out sorted by name, not in the order
      // they were assigned.
      from = at + mark.size();
    }
    // Leaves texts_ with one piece more than there are arrays: the text before each array, then
    // the end of the document.
    texts_.push_back(text.substr(from));
    open();
  }
  // Writes one element to the array that is open. The comma goes before an element instead of
  // after it, because it is not known here whether another one follows.
  void add(const json &element) {
    std::string text = json_text(element, 2);
    // open() has already moved next_ on, so the array being filled is the one before it.
    std::string pad(indents_[next_ - 1] + 2, ' ');
    std::cout << (any_ ? ",\n" : "\n") << pad;
    for (char c : text) {
      std::cout << c;
      // An element is laid out as if it stood alone at the margin, so its further lines need the
      // padding as well. A newline inside a JSON string is written as an escape, so those met here
      // are layout only.
      if (c == '\n') std::cout << pad;
    }
    any_ = true;
  }
  // Ends this array; the text after the last array ends the document.
  void end() {
    // An array with elements closes on a line of its own; an empty one closes at once and reads
    // "[]".
    if (any_) std::cout << '\n' << std::string(indents_[next_ - 1], ' ');
    std::cout << ']';
    any_ = false;
    // After the last array the rest of the document is written, otherwise the next array opens
    // right away. The arrays are thus filled strictly in order, and each needs its end(), even if
    // it got no element, or the document stays incomplete.
    if (next_ == indents_.size())
      std::cout << texts_.back() << '\n';
    else
      open();
  }
  static constexpr char kPlaceholder[] = "@@rows@@";

 private:
  // Writes the text that leads up to the next array and its bracket. The constructor calls it for
  // the first array and end() for the later ones.
  void open() {
    std::cout << texts_[next_] << '[';
    ++next_;
  }

  // Holds one indent for each array, so its size is also the number of arrays, which end()
  // compares with next_.
  std::vector<size_t> indents_;
  std::vector<std::string> texts_;
  // The index of the array to be opened next; the one being filled is at next_ - 1.
  size_t next_ = 0;
  bool any_ = false;
};

// A table printed page by page under one header, then its page line.
template <class Row>
class ListingStream final : public Stream<Row> {
 public:
  using Cells = std::vector<std::string> (*)(const Row &);
  using ToJson = json (*)(const Row &);
  // path: where the array sits in the document (one or two member names);
  // page_line: the line after the table, from the rows shown and the total.
  // shared: the document's writer, when the listing is one array of
  // several; lead: what columns print first.
  ListingStream(const Options &o, std::vector<std::string> path,
                const std::vector<std::string> &header, Cells cells, ToJson to_json,
                std::function<std::string(size_t, int64_t)> line,
                std::shared_ptr<JsonArrayWriter> shared = nullptr, std::string lead = "")
      : o_(o),
        path_(std::move(path)),
        header_(header),
        table_(header),
        cells_(cells),
        to_json_(to_json),
        line_(std::move(line)),
        shared_(std::move(shared)),
        lead_(std::move(lead)) {}

  // Prepares one of three ways: columns, a place in a document shared with another stream, or a
  // document of its own. The total has to come first because it is part of the text laid out
  // around the array.
  void begin(int64_t total) override {
    total_ = total;
    if (!o_.json) {
      std::cout << lead_;
      return;
    }
    if (shared_) {
      // The shared writer was built with the totals of all its listings, so there is nothing to
      // lay out here.
      json_ = shared_.get();
      return;
    }
    json doc = paging(o_, total);
    // With one name the array stands beside total, offset and limit. With two, those three and the
    // array, named "entries", go together into an object under the first name.
    if (path_.size() == 1) {
      doc[path_[0]] = JsonArrayWriter::kPlaceholder;
    } else {
      doc["entries"] = JsonArrayWriter::kPlaceholder;
      doc = json{{path_[0], doc}};
    }
    // Building the writer already prints the document up to the array's bracket, so this happens
    // only once the total is known.
    own_.emplace(doc);
    // Points into this object, which must therefore stay where it is; the functions below hand it
    // out behind a unique_ptr, whose move leaves it in place.
    json_ = &*own_;
  }
  void add(const Row &row) override {
    ++shown_;
    // The pointer is null in columns. Without a begin it would be null in JSON too, and the rows
    // would go to the table.
    if (json_) return json_->add(to_json_(row));
    table_.add(cells_(row));
    // Prints a full page at once, which bounds what is held in memory.
    if (table_.size() == kPageRows) flush();
  }
  void end() override {
    if (json_) return json_->end();
    // Prints the rows left over since the last full page, so that the page line comes after the
    // last row.
    flush();
    std::cout << line_(shown_, total_) << '\n';
  }

 private:
  void flush() {
    // Keeps an empty listing from printing a lone header, and does nothing when the last full page
    // was also the end of the listing.
    if (table_.empty()) return;
    if (header_done_)
      table_.print_rows(std::cout);
    else
      table_.print(std::cout);
    // Starts the next page with an empty table of the same columns; header_done_ keeps the header
    // from being printed again.
    table_ = Table(header_);
    header_done_ = true;
  }

  // Only a reference, so the options must outlive the stream.
  const Options &o_;
  std::vector<std::string> path_;
  std::vector<std::string> header_;
  Table table_;
  Cells cells_;
  ToJson to_json_;
  std::function<std::string(size_t, int64_t)> line_;
  // Shared with the other stream of the same document, so the writer lives as long as either of
  // them.
  std::shared_ptr<JsonArrayWriter> shared_;
  std::string lead_;
  std::optional<JsonArrayWriter> own_;
  // Points to the writer in use, in shared_ or own_, and owns nothing. Null means columns.
  JsonArrayWriter *json_ = nullptr;
  bool header_done_ = false;
  size_t shown_ = 0;
  int64_t total_ = 0;
};
}  // namespace

// Gives the same document and page line as tokens(), but without having the rows collected first.
// The lambda holds the options by reference, as the stream does.
std::unique_ptr<Stream<Token>> token_stream(const Options &o) {
  return std::make_unique<ListingStream<Token>>(
      o, std::vector<std::string>{"tokens"}, kTokenHeader, token_cells, token_json,
      [&o](size_t shown, int64_t total) {
        return page_line(o, "token", "tokens", "", shown, total);
      });
}

std::unique_ptr<Stream<LockedAccount>> locked_account_stream(const Options &o) {
  return std::make_unique<ListingStream<LockedAccount>>(
      o, std::vector<std::string>{"accounts", "entries"}, kLockedAccountHeader,
      locked_account_cells, locked_account_json, [&o](size_t shown, int64_t total) {
        return page_line(o, "locked account", "locked accounts", "", shown, total);
      });
}

// Makes two streams that fill one output. In JSON the call itself prints the beginning of the
// document, because building the writer does, so nothing else may be written to standard output
// between here and the end of the second stream.
LockedStreams locked_streams(const Options &o, int64_t token_total, int64_t account_total) {
  std::shared_ptr<JsonArrayWriter> doc;
  if (o.json) {
    json d = json::object();
    d["tokens"] = paging(o, token_total);
    // The two arrays need different marks, since the writer has to tell which comes where.
    d["tokens"]["entries"] = "@@tokens@@";
    d["accounts"] = paging(o, account_total);
    d["accounts"]["entries"] = "@@accounts@@";
    // Members print sorted: the accounts' array comes first.
    doc = std::make_shared<JsonArrayWriter>(d,
                                            std::vector<std::string>{"@@accounts@@", "@@tokens@@"});
  }
  LockedStreams out;
  out.tokens = std::make_unique<ListingStream<LockedToken>>(
      o, std::vector<std::string>{"tokens", "entries"}, kLockedTokenHeader, locked_token_cells,
      locked_token_json,
      [&o](size_t shown, int64_t total) {
        return page_line(o, "locked token", "locked tokens", "", shown, total);
      },
      doc);
  // The lead of one newline sets the accounts apart from the tokens listed before them. Only
  // columns print it.
  out.accounts = std::make_unique<ListingStream<LockedAccount>>(
      o, std::vector<std::string>{"accounts", "entries"}, kLockedAccountHeader,
      locked_account_cells, locked_account_json,
      [&o](size_t shown, int64_t total) {
        return page_line(o, "locked account", "locked accounts", "", shown, total);
      },
      doc, "\n");
  // Tells the caller which stream to run first, and to its end. In JSON the writer has the
  // accounts' array open first, and rows of tokens added then would land in it; in columns the
  // tokens come first.
  out.accounts_first = o.json;
  return out;
}

// Used alone, it nests its array under "tokens" and "entries" as the combined listing does, so a
// reader finds the rows at the same place.
std::unique_ptr<Stream<LockedToken>> locked_token_stream(const Options &o) {
  return std::make_unique<ListingStream<LockedToken>>(
      o, std::vector<std::string>{"tokens", "entries"}, kLockedTokenHeader, locked_token_cells,
      locked_token_json, [&o](size_t shown, int64_t total) {
        return page_line(o, "locked token", "locked tokens", "", shown, total);
      });
}

void tokens(const Options &o, const Rows<Token> &page) {
  if (o.json) {
    json rows = json::array();
    for (const auto &r : page.rows) rows.push_back(token_json(r));
    json doc = paging(o, page.total);
    doc["tokens"] = rows;
    print_json(doc);
    return;
  }
  Table t(kTokenHeader);
  for (const auto &r : page.rows) t.add(token_cells(r));
  print_table(t);
  std::cout << page_line(o, "token", "tokens", "", page.rows.size(), page.total) << '\n';
}

// The user is named once for the page, in the JSON document or in the page line, and not in the
// rows, whose OWNER is the token's owner and may be somebody else.
void trusts(const Options &o, const User &user, const Rows<Trust> &page) {
  if (o.json) {
    json rows = json::array();
    for (const auto &r : page.rows) rows.push_back(trust_json(r));
    json doc = paging(o, page.total);
    doc["user"] = user_json(user);
    doc["trusts"] = rows;
    print_json(doc);
    return;
  }
  Table t(kTrustHeader);
  for (const auto &r : page.rows) t.add(trust_cells(r));
  print_table(t);
  std::cout << page_line(o, "token", "tokens", "trusted by " + describe(user), page.rows.size(),
                         page.total)
            << '\n';
}

// Whether the token is valid has three answers: yes, no, and not known if only its id was given,
// which is null in JSON. The trust is reported only if a user was asked about.
void token_info(const Options &o, const TokenInfo &info) {
  if (o.json) {
    json doc = {{"token", token_json(info.token)},
                {"valid", info.valid ? json(*info.valid) : json()},
                {"lock", lock_json(info.lock)}};
    if (info.user) {
      doc["user"] = user_json(*info.user);
      doc["trusted"] = info.trusted;
    }
    print_json(doc);
    return;
  }
  // value() throws if there is no row, so the text form depends on the command having found one.
  // The JSON branch above would write nulls instead.
  const TokenRow &r = info.token.row.value();  // the command found one
  const LockState &l = info.lock.state;
  std::vector<std::pair<std::string, std::string>> f = {
      {"id", info.token.id},
      {"owner", owner_text(info.token.owner)},
      {"created", local_time(r.created)},
      {"last used", local_time(r.last_used)},
      {"address", printable(r.ip)},
      {"agent", printable(r.agent)},
      {"valid", !info.valid   ? "not known (given by its id)"
                : *info.valid ? "yes"
                              : "no (not signed by the current signing key)"},
      {"locked",
       l.locked ? "until " + local_time(l.until) + " (since " + local_time(l.since) + ")" : "no"},
      {"failures", count_of(l.failures, "failure") + " in the last " + minutes(l.window_min) +
                       "; " + std::to_string(l.attempts) + " lock the token"}};
  if (info.user) f.emplace_back("trusted by " + describe(*info.user), info.trusted ? "yes" : "no");
  print_fields(std::cout, f);
}

void destroyed(const Options &o, const Token &token) {
  if (o.json)
    print_json({{"destroyed", token_json(token)}});
  else
    std::cout << "destroyed token " << token.id << " of " << owner_text(token.owner)
              << " with its trust, failures and lock\n";
}

void revoked(const Options &o, int64_t count) {
  if (o.json)
    print_json({{"revoked", count}});
  else
    std::cout << "replaced the signing key: " << count_of(static_cast<uint64_t>(count), "token")
              << " revoked\n";
}

// Prints the token's text itself, which the functions that work from a Token do not: they show its
// id.
void issued(const Options &o, const std::string &text, const Token &token) {
  if (o.json) {
    print_json({{"text", text}, {"token", token_json(token)}});
    return;
  }
  print_fields(std::cout,
               {{"token", text}, {"id", token.id}, {"trusted by", owner_text(token.owner)}});
}

void trusted(const Options &o, const User &user, const Token &token) {
  if (o.json)
    print_json({{"user", user_json(user)}, {"token", token_json(token)}, {"trusted", true}});
  else
    std::cout << describe(user) << " now trusts token " << token.id << '\n';
}

// The count line is printed even if nothing was removed, so a run without effect still says so.
void untrusted(const Options &o, const User &user, const std::vector<Token> &removed) {
  if (o.json) {
    json rows = json::array();
    for (const auto &t : removed) rows.push_back(token_json(t));
    print_json({{"user", user_json(user)}, {"removed", rows}});
    return;
  }
  std::cout << "withdrew " << count_of(removed.size(), "trust") << " of " << describe(user) << '\n';
  for (const auto &t : removed) std::cout << "  token " << t.id << '\n';
}

// A failure counts either against a token or against the account, and f.token tells which; the
// lock shown is the one of whichever was counted.
void failed(const Options &o, const Failed &f) {
  const LockState &l = f.lock.state;
  if (o.json) {
    json doc = {{"user", user_json(f.user)},
                {"against", f.token ? "token" : "account"},
                {"token", f.token ? token_json(*f.token) : json()},
                {"lock", lock_json(f.lock)}};
    // Only a lock of an account has an owner to be notified, so the member is missing for tokens
    // instead of being false.
    if (!f.token) doc["notified"] = f.notified;
    print_json(doc);
    return;
  }
  std::string line = f.token ? "failed sign-in recorded against token " + f.token->id
                             : "failed sign-in recorded against account " + describe(f.user);
  // Explains why the failure went to the account although a token was given.
  if (!f.token && f.presented_token) line += " (the token is not a valid device token it trusts)";
  std::cout << line << "; " << (l.locked ? "locked until " + local_time(l.until) : "not locked")
            << '\n';
}

// A listing that was not asked for is absent, which differs from one that is empty: the first is
// left out of the output, the second is shown with a total of 0.
void locked(const Options &o, const std::optional<Rows<LockedToken>> &tokens,
            const std::optional<Rows<LockedAccount>> &accounts) {
  if (o.json) {
    json doc = json::object();
    if (tokens) {
      json rows = json::array();
      for (const auto &r : tokens->rows) rows.push_back(locked_token_json(r));
      doc["tokens"] = paging(o, tokens->total);
      doc["tokens"]["entries"] = rows;
    }
    if (accounts) {
      json rows = json::array();
      for (const auto &r : accounts->rows) rows.push_back(locked_account_json(r));
      doc["accounts"] = paging(o, accounts->total);
      doc["accounts"]["entries"] = rows;
    }
    print_json(doc);
    return;
  }
  if (tokens) {
    Table t(kLockedTokenHeader);
    for (const auto &r : tokens->rows) t.add(locked_token_cells(r));
    print_table(t);
    std::cout << page_line(o, "locked token", "locked tokens", "", tokens->rows.size(),
                           tokens->total)
              << '\n';
  }
  // The blank line is needed only between two listings, so it is not part of either.
  if (tokens && accounts) std::cout << '\n';
  if (accounts) {
    Table t(kLockedAccountHeader);
    for (const auto &r : accounts->rows) t.add(locked_account_cells(r));
    print_table(t);
    std::cout << page_line(o, "locked account", "locked accounts", "", accounts->rows.size(),
                           accounts->total)
              << '\n';
  }
}

// Each entry comes with its lock state from before the unlocking, as the state afterwards could
// not tell what was lifted or forgotten. JSON has the same shape for a single unlock and for all.
void unlocked(const Options &o, const Unlocked &u) {
  if (o.json) {
    json tokens = json::array(), accounts = json::array();
    for (const auto &[t, before] : u.tokens)
      tokens.push_back({{"token", token_json(t)},
                        {"was_locked", before.locked},
                        {"failures_forgotten", before.failures}});
    for (const auto &[user, before] : u.accounts)
      accounts.push_back({{"user", user_json(user)},
                          {"was_locked", before.locked},
                          {"failures_forgotten", before.failures}});
    print_json({{"tokens", tokens}, {"accounts", accounts}});
    return;
  }
  auto line = [](const std::string &who, const LockState &before) {
    return who + (before.locked ? " unlocked" : " was not locked") + "; forgot " +
           count_of(before.failures, "counted failure");
  };
  // A sweep over everything gets a summary with its counts first, which also leaves a line to
  // print if nothing was locked. Single unlocks get one sentence per entry, which also says if
  // there was no lock.
  if (u.all) {
    std::cout << "unlocked " << count_of(u.tokens.size(), "token") << " and "
              << count_of(u.accounts.size(), "account") << " and forgot their counted failures\n";
    for (const auto &[t, before] : u.tokens)
      std::cout << "  token " << t.id << " of " << owner_text(t.owner) << " ("
                << count_of(before.failures, "failure") << ")\n";
    for (const auto &[user, before] : u.accounts)
      std::cout << "  account " << describe(user) << " (" << count_of(before.failures, "failure")
                << ")\n";
    return;
  }
  for (const auto &[t, before] : u.tokens) std::cout << line("token " + t.id, before) << '\n';
  for (const auto &[user, before] : u.accounts) std::cout << line(describe(user), before) << '\n';
}

void source_status(const Options &o, const std::string &address, const LockState &s) {
  if (o.json) {
    // A source's state comes without an address and agent of the last failure, so these two are
    // null here and the object keeps the shape it has elsewhere.
    print_json({{"address", address}, {"lock", lock_json({s, std::nullopt, std::nullopt})}});
    return;
  }
  std::cout << "source of " << printable(address) << ": "
            << (s.locked ? "locked until " + local_time(s.until) : "not locked") << "; "
            << s.failures << " of " << s.attempts << " failures within " << s.window_min
            << " min\n";
}

// This listing is not paged, so the total is simply the number of rows and there is no page line;
// an empty one says so in words.
void locked_sources(const Options &o, const std::vector<EntryRow> &rows) {
  if (o.json) {
    json out = json::array();
    for (const auto &r : rows)
      out.push_back({{"source", r.key},
                     {"since", r.time},
                     {"ip", r.ip},
                     {"agent", r.agent},
                     {"failures", r.failures}});
    print_json({{"total", rows.size()}, {"sources", out}});
    return;
  }
  if (rows.empty()) {
    std::cout << "no locked sources\n";
    return;
  }
  Table t({"SOURCE", "LOCKED SINCE", "FAILURES", "LAST ADDRESS", "AGENT"});
  // The cells must follow the five columns named above. The source is passed through printable
  // like the address and the agent.
  for (const auto &r : rows)
    t.add({printable(r.key), local_time(r.time), std::to_string(r.failures), printable(r.ip),
           printable(r.agent)});
  print_table(t);
}

// Takes the state from before the unlocking, so it can tell a lifted lock from a source that had
// none and only lost its counted failures.
void source_unlocked(const Options &o, const std::string &address, const LockState &before) {
  if (o.json) {
    print_json({{"address", address},
                {"was_locked", before.locked},
                {"failures_forgotten", before.failures}});
    return;
  }
  std::cout << "source of " << printable(address)
            << (before.locked ? " unlocked" : " was not locked") << "; forgot "
            << count_of(before.failures, "counted failure") << '\n';
}

// The tokens and the account locks are counted apart because they are removed for different
// reasons: a lock goes with its account, while a token may also go for lack of use.
void swept(const Options &o, const std::vector<Token> &tokens, const std::vector<User> &locks) {
  if (o.json) {
    json t = json::array(), a = json::array();
    for (const auto &r : tokens) t.push_back(token_json(r));
    for (const auto &u : locks) a.push_back(user_json(u));
    print_json({{"removed", {{"tokens", t}, {"account_locks", a}}}});
    return;
  }
  std::cout << "removed " << count_of(tokens.size(), "token") << " and "
            << count_of(locks.size(), "account lock")
            << " (of vanished accounts, or trusted and used by nobody for a day)\n";
  for (const auto &r : tokens)
    std::cout << "  token " << r.id << " of " << owner_text(r.owner) << '\n';
  for (const auto &u : locks) std::cout << "  lock of " << describe(u) << '\n';
}

// Messages quote what they were given (arguments, names, paths) as it came:
// the controls in it are escaped here, once for every message.
void error(bool as_json, const std::string &message, int status) {
  // Written to standard error, so a document on standard output is not mixed with it. The status
  // is only repeated in the JSON text; it is the caller that has to exit with it.
  if (as_json)
    std::cerr << json_text({{"error", message}, {"status", status}}, -1) << '\n';
  else
    std::cerr << "varnexctl: " << escaped(message, false) << '\n';
}

}  // namespace varnexctl::render
