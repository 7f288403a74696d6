// SPDX-License-Identifier: MIT
#include "session.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common.h"
#include "text.h"

namespace varnexweb {
namespace {

// Signs and checks what the gateway hands to browsers, with one 32-byte key kept on disk.
// load_or_create_key comes first, since it also starts libsodium. encode_session turns the fields
// into base64url text and appends a MAC; decode_session checks that MAC before it decodes or
// parses anything, then applies the lifetimes. Session and CSRF values share mac and mac_matches
// and differ by the purpose mixed in. The cookie is signed, not encrypted, so its holder can read
// the fields.
constexpr int kB64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

std::string to_b64(const unsigned char *p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, kB64), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, kB64);
  // The length macro counts the terminating NUL, so it is cut off here: 32 bytes need 44
  // characters of room and give 43 of text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decoded bytes never outnumber the text, so s.size() is room enough. Given an end pointer,
// libsodium stops at a foreign character without failing; comparing end with the end of s refuses
// such trailing text.
std::optional<std::string> from_b64(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t n = 0;
  const char *end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), s.data(),
                        s.size(), nullptr, &n, &end, kB64) != 0 ||
      end != s.data() + s.size())
    return std::nullopt;
  out.resize(n);
  return out;
}

// A MAC per purpose, so that no value signed for one use is taken for another.
std::array<unsigned char, crypto_auth_BYTES> mac(const Key &key, std::string_view purpose,
                                                 std::string_view data) {
  std::array<unsigned char, crypto_auth_BYTES> out{};
  crypto_auth_hmacsha512256_state st;
  crypto_auth_hmacsha512256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha512256_update(&st, reinterpret_cast<const unsigned char *>(purpose.data()),
                                   purpose.size());
  // The zero byte marks where the purpose ends. Without it, purpose "ab" with data "c" would give
  // the same MAC as "a" with "bc".
  const unsigned char zero = 0;
  crypto_auth_hmacsha512256_update(&st, &zero, 1);
  crypto_auth_hmacsha512256_update(&st, reinterpret_cast<const unsigned char *>(data.data()),
                                   data.size());
  crypto_auth_hmacsha512256_final(&st, out.data());
  return out;
}

bool mac_matches(const Key &key, std::string_view purpose, std::string_view data,
                 std::string_view tag_text) {
  const auto tag = from_b64(tag_text);
  // The size is checked first because sodium_memcmp reads want.size() bytes from both sides.
  if (!tag || tag->size() != crypto_auth_BYTES) return false;
  const auto want = mac(key, purpose, data);
  return sodium_memcmp(want.data(), tag->data(), want.size()) == 0;
}

// The whole field must be the number: "12x", an empty field and a value too large for T are all
// refused.
template <typename T>
bool number(std::string_view s, T *out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next space-separated field of s.
std::string_view field(std::string_view *s) {
  // Without a space the field is all that is left and s becomes empty; a further call then yields
  // an empty field, which number refuses.
  const auto sp = s->find(' ');
  const std::string_view f = s->substr(0, sp);
  *s = sp == std::string_view::npos ? std::string_view{} : s->substr(sp + 1);
  return f;
}

}  // namespace

std::optional<Key> load_or_create_key(const std::string &dir, std::string *why) {
  if (sodium_init() < 0) {
    *why = "libsodium did not start";
    return std::nullopt;
  }
  if (!varnex::make_parent_dirs(dir.c_str()) || !varnex::make_own_dir(dir.c_str(), 0700)) {
    *why = dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string path = dir + "/session.key";
  Key key{};
  varnex::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Only a missing file leads to a new key; any other failure to open is reported below.
  if (fd.fd < 0 && errno == ENOENT) {
    // Written aside and linked in, so a reader never sees half a key.
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    varnex::UniqueFd out(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    randombytes_buf(key.data(), key.size());
    const bool ok =
        out.fd >= 0 && varnex::write_all(out.fd, key.data(), key.size()) && ::fsync(out.fd) == 0;
    out.reset();
    // link fails when path already exists, where a rename would replace the key and end the
    // sessions signed with it.
    if (ok && ::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      varnex::fsync_dir(dir.c_str());
      return key;
    }
    ::unlink(tmp.c_str());
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));  // another start won
  }
  if (fd.fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // The open descriptor is checked, not the path, so the file judged is the file read. Mode 0640 &
  // 077 leaves 040 and is refused; 0600 leaves 0.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    *why = path + ": not a file of our own that only we may read (mode 0600)";
    return std::nullopt;
  }
  unsigned char extra = 0;
  // The extra read must meet the end of the file, or a longer file would pass as a key.
  if (varnex::read_full(fd.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
      varnex::read_full(fd.fd, &extra, 1) != 0) {
    *why = path + ": not a key of " + std::to_string(key.size()) + " bytes";
    return std::nullopt;
  }
  return key;
}

std::string random_text(size_t n) {
  std::vector<unsigned char> bytes(n);
  randombytes_buf(bytes.data(), n);
  return to_b64(bytes.data(), n);
}

std::string encode_session(const Key &key, const Session &s) {
  // The user comes last because decode_session takes all that remains as the name, spaces
  // included. "-" holds the place of an empty device, so the fields keep their positions.
  const std::string payload = s.sid + " " + std::to_string(s.created) + " " +
                              std::to_string(s.seen) + " " + std::to_string(s.uid) + " " +
                              (s.device.empty() ? "-" : s.device) + " " + s.user;
  const std::string body =
      to_b64(reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
  const auto tag = mac(key, "session", body);
  return body + "." + to_b64(tag.data(), tag.size());
}

std::optional<Session> decode_session(const Key &key, std::string_view cookie, int64_t now,
                                      const Lifetimes &life) {
  const auto dot = cookie.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = cookie.substr(0, dot);
  if (!mac_matches(key, "session", body, cookie.substr(dot + 1))) return std::nullopt;
  const auto payload = from_b64(body);
  if (!payload) return std::nullopt;
  std::string_view rest = *payload;
  Session s;
  s.sid = std::string(field(&rest));
  // The fields are read in the order encode_session wrote them; each call to field moves rest on,
  // so the order of these tests matters.
  if (s.sid.empty() || !number(field(&rest), &s.created) || !number(field(&rest), &s.seen) ||
      !number(field(&rest), &s.uid))
    return std::nullopt;
  s.device = std::string(field(&rest));
  if (s.device == "-")
    s.device.clear();
  else if (!is_base64url(s.device, varnex::token_text::kIdChars))
    return std::nullopt;
  if (rest.empty()) return std::nullopt;
  s.user = std::string(rest);
  // Both limits are inclusive: with an idle limit of 1800 seconds, a session seen at 1000 holds at
  // 2800 and is refused at 2801.
  if (s.seen < s.created || s.seen > now || now - s.seen > life.idle ||
      now - s.created > life.absolute)
    return std::nullopt;
  return s;
}

// The token follows from key and binding alone, so nothing is stored and the same binding gives
// the same token until the key changes.
std::string csrf_token(const Key &key, std::string_view binding) {
  const auto tag = mac(key, "csrf", binding);
  return to_b64(tag.data(), tag.size());
}

bool csrf_ok(const Key &key, std::string_view binding, std::string_view token) {
  return !binding.empty() && mac_matches(key, "csrf", binding, token);
}

}  // namespace varnexweb
