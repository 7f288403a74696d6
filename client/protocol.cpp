// SPDX-License-Identifier: MIT
#include "protocol.h"

#include <string.h>

#include <array>

#include "token_text.h"

namespace varnexd::wire {
namespace {

namespace token_text = varnex::token_text;

// The fields a request takes; each at most once.
enum Field : unsigned {
  // Each field is one bit, so the fields a line has brought and the fields a verb takes are plain
  // masks, compared with one AND. A new field needs a free bit here, a key and a case in
  // parse_request, and a line in format_request.
  kUid = 1u << 0,
  kToken = 1u << 1,
  kId = 1u << 2,
  kIp = 1u << 3,
  kAgent = 1u << 4,
  kOffset = 1u << 5,
  kLimit = 1u << 6,
  kPassword = 1u << 7,
  kCode = 1u << 8,
  kKind = 1u << 9,
  kService = 1u << 10,
  kRuser = 1u << 11,
  kTty = 1u << 12,
  kOutcome = 1u << 13,
  kRhost = 1u << 14,
  kRp = 1u << 15,
  kOrigin = 1u << 16,
  kChallenge = 1u << 17,
  kCred = 1u << 18,
  kData = 1u << 19,
  kAuth = 1u << 20,
  kSig = 1u << 21,
  kName = 1u << 22,
};

// Checks only the alphabet and a length of 1 to max; nothing is decoded. Padding is refused, as
// '=' is outside the alphabet.
bool is_b64url(std::string_view v, size_t max) {
  if (v.empty() || v.size() > max) return false;
  for (char c : v)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// One verb's grammar. The two masks together are all the fields it takes: parse_request refuses
// any other, and format_request leaves any other out even when the Request has it set.
struct Shape {
  Verb verb;
  const char *name;
  unsigned required;
  unsigned optional;
};

// Read in both directions, so one row keeps writer and parser agreed on a verb. The array's size
// must follow the rows: a row too few would leave an entry whose name is null, which parse_request
// would then compare with.
constexpr std::array<Shape, 20> kShapes{{
    {Verb::status, "status", 0, 0},
    // uid, unless rhost asks for the source's lock alone: checked below.
    {Verb::account_state, "account-state", 0, kUid | kRhost},
    {Verb::token_state, "token-state", kToken, 0},
    // Exactly one of uid and token, or neither with rhost (a name the host
    // does not know, counted for its source): checked below.
    {Verb::fail, "fail", 0, kUid | kToken | kIp | kAgent | kRhost},
    {Verb::success, "success", kUid, kToken | kIp | kAgent | kPassword},
    {Verb::validate, "validate", kToken, 0},
    {Verb::trusted, "trusted", kUid | kToken, 0},
    {Verb::trust, "trust", kUid | kToken, kIp | kAgent},
    {Verb::issue, "issue", kUid, kIp | kAgent},
    {Verb::devices, "devices", kUid, kOffset | kLimit},
    {Verb::untrust, "untrust", kUid | kId, 0},
    {Verb::totp_begin, "totp-begin", kUid, 0},
    {Verb::totp_confirm, "totp-confirm", kUid | kCode, 0},
    {Verb::totp_verify, "totp-verify", kUid | kCode, kIp | kAgent},
    {Verb::factors, "factors", kUid, kId},
    {Verb::factor_remove, "factor-remove", kUid | kKind, kCred},
    {Verb::history, "history", kUid | kOutcome, kIp | kService | kRuser | kTty},
    {Verb::passkey_begin, "passkey-begin", kUid | kKind, 0},
    {Verb::passkey_register, "passkey-register", kUid | kRp | kOrigin | kChallenge | kData | kAuth,
     kName},
    {Verb::passkey_verify, "passkey-verify",
     kUid | kRp | kOrigin | kChallenge | kCred | kData | kAuth | kSig, kIp | kAgent | kId},
}};

// Null for a verb without a row; verb_name and format_request both allow for that.
const Shape *shape_of(Verb v) {
  for (const Shape &s : kShapes)
    if (s.verb == v) return &s;
  return nullptr;
}

// For the keys of answers, whose names parse_line does not know beforehand. Request keys are
// matched against a fixed list instead.
bool is_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Takes both cases although encode writes capitals only; -1 lets decode tell a bad digit from the
// value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits text at single spaces; an empty part (two spaces, a space at
// either end) makes it not a line of ours.
bool split_words(std::string_view text, std::vector<std::string_view> *out) {
  // The words are views into text, so they last only as long as its storage. Success means at
  // least one word, which lets callers read the first unchecked; after a failure *out may hold the
  // words before the fault.
  while (true) {
    const size_t sp = text.find(' ');
    // Without a further space sp is npos, and substr then takes all the rest as the last word.
    const std::string_view word = text.substr(0, sp);
    if (word.empty()) return false;
    out->push_back(word);
    if (sp == std::string_view::npos) return true;
    text.remove_prefix(sp + 1);
  }
}

}  // namespace

// explicit_bzero, because a compiler may drop a plain memset on memory about to be freed. This
// body runs before the members are destroyed, while the strings still own their bytes.
Request::~Request() {
  if (token) explicit_bzero(token->data(), token->size());
  explicit_bzero(password.data(), password.size());
  explicit_bzero(code.data(), code.size());
}

const char *verb_name(Verb v) {
  const Shape *s = shape_of(v);
  return s == nullptr ? "?" : s->name;
}

const char *reject_text(Reject r) {
  switch (r) {
    case Reject::malformed:
      return "malformed";
    case Reject::too_long:
      return "too-long";
    case Reject::unknown_request:
      return "unknown-request";
    case Reject::version:
      return "version";
  }
  return "malformed";
}

// Visible ASCII but '%' stands for itself; every other byte becomes '%' and two digits, so "a b%"
// turns into "a%20b%25". No space or newline is left in a value, which is what lets those two
// separate words and lines.
std::string encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // unsigned char matters: as a signed char a byte from 0x80 up would be negative, and so would
  // its index into kHex.
  for (unsigned char c : value) {
    if (c > ' ' && c < 0x7f && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Undoes encode. Empty text gives an empty string, not a failure, so "agent=" is a field with an
// empty value.
std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c >= 0x7f) return std::nullopt;
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Both digits must lie within the text: "%4" has size 2 and fails at i = 0, as 0 + 2 >= 2,
    // while "%41" has size 3 and gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps to the second digit; the loop's own ++i then moves past it.
    i += 2;
  }
  return out;
}

std::string token_id(std::string_view token) {
  if (!token_text::is_token(token)) return "";
  // The id encodes the token's first 32 bytes: 42 whole characters and the
  // high bits of the 43rd, its spare bits cleared.
  std::string id(token.substr(0, kIdLen - 1));
  // 43 characters carry 258 bits and 32 bytes are 256, so two bits of this character belong to the
  // token's next byte. Clearing them turns a value of 45 (101101) into 44 (101100); left in, the
  // id would differ from the encoding of the 32 bytes alone.
  const uint32_t last = token_text::value_of(static_cast<unsigned char>(token[kIdLen - 1]));
  id.push_back(token_text::char_of(last & ~((1u << token_text::kIdSpareBits) - 1)));
  return id;
}

// One spelling per number: empty text, signs and leading zeros are refused, "0" itself is taken.
// 20 digits are as many as the largest uint64_t has.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Sets *why before any check, so a bare nullopt below means malformed and only the other reasons
// need an assignment. After a success *why still says malformed: it has meaning only with nullopt.
std::optional<Request> parse_request(std::string_view line, Reject *why) {
  *why = Reject::malformed;
  // The line comes without its newline; the 1 counts it, so the limit is on what was sent.
  if (line.size() + 1 > kMaxRequest) {
    *why = Reject::too_long;
    return std::nullopt;
  }
  // Values are encoded: a raw control or non-ASCII byte is no request of ours.
  for (char c : line)
    if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7f)
      return std::nullopt;
  std::vector<std::string_view> words;
  if (!split_words(line, &words) || words.size() < 2) return std::nullopt;
  // The version is judged before the verb, so a line in another version is answered as such and
  // not as an unknown request.
  if (words[0] != kVersionWord) {
    // "v" and a number is a version we do not speak; anything else is noise.
    if (words[0].size() >= 2 && words[0][0] == 'v' && parse_number(words[0].substr(1), 1u << 30))
      *why = Reject::version;
    return std::nullopt;
  }
  const Shape *shape = nullptr;
  for (const Shape &s : kShapes)
    if (words[1] == s.name) shape = &s;
  if (shape == nullptr) {
    *why = Reject::unknown_request;
    return std::nullopt;
  }
  // On an early return below, the destructor wipes the token, password and code taken so far.
  Request req;
  req.verb = shape->verb;
  unsigned seen = 0;
  for (size_t i = 2; i < words.size(); ++i) {
    // The first '=' ends the key. encode leaves '=' as it is, so later ones belong to the value:
    // "agent=a=b" gives "a=b".
    const size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = words[i].substr(0, eq);
    std::optional<std::string> value = decode(words[i].substr(eq + 1));
    if (!value) return std::nullopt;
    // A password's decoded copy is wiped however the line ends.
    struct Wipe {
      // Declared after value, so it is destroyed first and the bytes are still there to wipe. It
      // runs at the end of each round and at every return in between, for whichever field the
      // round held.
      std::optional<std::string> *v;
      ~Wipe() {
        if (*v) explicit_bzero((*v)->data(), (*v)->size());
      }
    } wipe{&value};
    Field f;
    if (key == "uid")
      f = kUid;
    else if (key == "token")
      f = kToken;
    else if (key == "id")
      f = kId;
    else if (key == "ip")
      f = kIp;
    else if (key == "agent")
      f = kAgent;
    else if (key == "offset")
      f = kOffset;
    else if (key == "limit")
      f = kLimit;
    else if (key == "password")
      f = kPassword;
    else if (key == "code")
      f = kCode;
    else if (key == "kind")
      f = kKind;
    else if (key == "service")
      f = kService;
    else if (key == "ruser")
      f = kRuser;
    else if (key == "tty")
      f = kTty;
    else if (key == "outcome")
      f = kOutcome;
    else if (key == "rhost")
      f = kRhost;
    else if (key == "rp")
      f = kRp;
    else if (key == "origin")
      f = kOrigin;
    else if (key == "challenge")
      f = kChallenge;
    else if (key == "cred")
      f = kCred;
    else if (key == "data")
      f = kData;
    else if (key == "auth")
      f = kAuth;
    else if (key == "sig")
      f = kSig;
    else if (key == "name")
      f = kName;
    else
      return std::nullopt;
    // A repeated field is refused rather than letting the last one win, and so is one the verb
    // does not take: "uid=5" on validate, which takes a token alone.
    if ((seen & f) != 0 || ((shape->required | shape->optional) & f) == 0) return std::nullopt;
    seen |= f;
    switch (f) {
      case kUid: {
        // (uid_t)-1 is nobody's uid.
        const auto uid = parse_number(*value, 0xfffffffeu);
        if (!uid) return std::nullopt;
        req.uid = static_cast<uid_t>(*uid);
        break;
      }
      // A whole token for every verb that takes one; token-state may bring an id instead, so there
      // req.token can hold either length.
      case kToken:
        if (!token_text::is_text(*value) ||
            !(value->size() == kTokenLen ||
              (req.verb == Verb::token_state && value->size() == kIdLen)))
          return std::nullopt;
        req.token = *value;
        break;
      case kId:
        if (value->size() != kIdLen || !token_text::is_text(*value)) return std::nullopt;
        req.id = *value;
        break;
      // Free text, like agent, service, ruser and tty: it may be empty, and may hold any byte,
      // newlines included, since decode restores whatever was escaped.
      case kIp:
        req.ip = *value;
        break;
      case kAgent:
        req.agent = *value;
        break;
      case kOffset: {
        const auto n = parse_number(*value, INT64_MAX);
        if (!n) return std::nullopt;
        req.offset = static_cast<int64_t>(*n);
        break;
      }
      case kLimit: {
        const auto n = parse_number(*value, kMaxDevices);
        if (!n || *n == 0) return std::nullopt;
        req.limit = static_cast<int64_t>(*n);
        break;
      }
      case kPassword:
        req.password = *value;
        break;
      case kCode:
        if (value->empty() || value->size() > kMaxCode) return std::nullopt;
        req.code = *value;
        break;
      case kKind:
        // The words allowed depend on the verb, which is why req.verb is set before the loop.
        if (req.verb == Verb::passkey_begin ? *value != "create" && *value != "get"
                                            : *value != "totp" && *value != "passkey")
          return std::nullopt;
        req.kind = *value;
        break;
      case kRp:
        if (value->empty() || value->size() > 253) return std::nullopt;
        req.rp = *value;
        break;
      case kOrigin:
        if (value->empty() || value->size() > 300) return std::nullopt;
        req.origin = *value;
        break;
      case kChallenge:
        if (!is_b64url(*value, 64)) return std::nullopt;
        req.challenge = *value;
        break;
      case kCred:
        if (!is_b64url(*value, 344)) return std::nullopt;  // 255 bytes
        req.cred = *value;
        break;
      case kData:
      case kAuth:
      case kSig:
        if (!is_b64url(*value, kMaxCeremonyText)) return std::nullopt;
        (f == kData ? req.data : f == kAuth ? req.auth : req.sig) = *value;
        break;
      case kName:
        if (value->size() > 64) return std::nullopt;
        req.name = *value;
        break;
      case kService:
        req.service = *value;
        break;
      case kRuser:
        req.ruser = *value;
        break;
      case kTty:
        req.tty = *value;
        break;
      case kOutcome: {
        const auto n = parse_number(*value, 3);  // VARNEX_OUTCOME_ADMITTED
        if (!n) return std::nullopt;
        req.outcome = static_cast<int>(*n);
        break;
      }
      case kRhost:
        // Absent and empty must not be confused: the checks after the loop read an empty rhost as
        // none given.
        if (value->empty()) return std::nullopt;
        req.rhost = *value;
        break;
    }
  }
  // Only now, as fields may come in any order. For trust with a uid alone, seen is 1 and required
  // is 3; 1 & 3 is 1, not 3, so the line is refused.
  if ((seen & shape->required) != shape->required) return std::nullopt;
  if (req.verb == Verb::fail && req.uid.has_value() && req.token.has_value()) return std::nullopt;
  if (req.verb == Verb::fail && !req.uid && !req.token && req.rhost.empty()) return std::nullopt;
  if (req.verb == Verb::account_state && !req.uid && req.rhost.empty()) return std::nullopt;
  // The two sides must agree: a passkey's removal has to name its credential, and a totp removal
  // must not name one.
  if (req.verb == Verb::factor_remove && (req.kind == "passkey") != !req.cred.empty())
    return std::nullopt;
  return req;
}

// Checks nothing: a uid or token that is not set is left out, and the parser at the other end
// refuses the line if the verb needs it. The result carries any token, password or code, so it is
// the caller's to wipe.
std::string format_request(const Request &req) {
  std::string out = kVersionWord;
  out += ' ';
  out += verb_name(req.verb);
  auto add = [&out](const char *key, std::string_view value) {
    out += ' ';
    out += key;
    out += '=';
    // The encoded copy reveals as much as the value itself, so it is wiped once appended.
    std::string e = encode(value);
    out += e;
    explicit_bzero(e.data(), e.size());
  };
  // Room for all of it at once: no reallocation leaves a password behind.
  out.reserve(kMaxRequest);
  const Shape *shape = shape_of(req.verb);
  const unsigned takes = shape == nullptr ? 0 : shape->required | shape->optional;
  if ((takes & kUid) && req.uid) add("uid", std::to_string(*req.uid));
  if ((takes & kToken) && req.token) add("token", *req.token);
  // id is optional only where untrust does not require it.
  if ((takes & kId) && (req.verb == Verb::untrust || !req.id.empty())) add("id", req.id);
  // Sent even when empty, which the parser accepts for these two.
  if (takes & kIp) add("ip", req.ip);
  if (takes & kAgent) add("agent", req.agent);
  if (takes & kOffset) add("offset", std::to_string(req.offset));
  if (takes & kLimit) add("limit", std::to_string(req.limit));
  if ((takes & kPassword) && !req.password.empty()) add("password", req.password);
  if (takes & kCode) add("code", req.code);
  if (takes & kKind) add("kind", req.kind);
  if (takes & kService) add("service", req.service);
  if (takes & kRuser) add("ruser", req.ruser);
  if (takes & kTty) add("tty", req.tty);
  if (takes & kOutcome) add("outcome", std::to_string(req.outcome));
  // Left out when empty because the parser refuses an empty rhost; the same holds for cred below.
  if ((takes & kRhost) && !req.rhost.empty()) add("rhost", req.rhost);
  if (takes & kRp) add("rp", req.rp);
  if (takes & kOrigin) add("origin", req.origin);
  if (takes & kChallenge) add("challenge", req.challenge);
  if ((takes & kCred) && !req.cred.empty()) add("cred", req.cred);
  if (takes & kData) add("data", req.data);
  if (takes & kAuth) add("auth", req.auth);
  if (takes & kSig) add("sig", req.sig);
  if ((takes & kName) && !req.name.empty()) add("name", req.name);
  out += '\n';
  return out;
}

// Null means the key is absent; an empty value still gives a pointer. parse_line keeps repeated
// keys, and the first one is found here. The pointer lasts only while fields is unchanged.
const std::string *Line::find(std::string_view key) const {
  for (const auto &[k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

// Takes one answer line without the newline format_line ends it with.
std::optional<Line> parse_line(std::string_view text) {
  std::vector<std::string_view> words;
  if (text.size() > kMaxAnswerLine || !split_words(text, &words)) return std::nullopt;
  Line line;
  line.word = words[0];
  if (line.word == "error") {
    // The word after "error" is the reason; words beyond it are ignored.
    if (words.size() < 2) return std::nullopt;
    line.reason = words[1];
    return line;
  }
  if (line.word != "ok" && line.word != "device") {
    // These three stand alone: "off" is an answer, "off x=1" is not, and neither is any word not
    // known here.
    if (words.size() != 1 ||
        (line.word != "off" && line.word != "refused" && line.word != "failed"))
      return std::nullopt;
    return line;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    // Unlike in a request, a key is checked for its form only, so a field this code has no name
    // for is kept for find.
    if (eq == std::string_view::npos || !is_key(words[i].substr(0, eq))) return std::nullopt;
    std::optional<std::string> value = decode(words[i].substr(eq + 1));
    if (!value) return std::nullopt;
    line.fields.emplace_back(std::string(words[i].substr(0, eq)), std::move(*value));
  }
  return line;
}

// Only values are encoded. word and the keys go out as they are, so a key must be made of a-z and
// '_' for parse_line to take the line.
std::string format_line(std::string_view word,
                        const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string out(word);
  for (const auto &[k, v] : fields) {
    out += ' ';
    out += k;
    out += '=';
    out += encode(v);
  }
  out += '\n';
  return out;
}

}  // namespace varnexd::wire
