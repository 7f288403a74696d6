// SPDX-License-Identifier: MIT
#include "factors.h"

#include <fcntl.h>
#include <liboath/oath.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common.h"
#include "host.h"
#include "state.h"
#include "webauthn.h"

namespace varnexd {
namespace {

// Keeps the second factors of each account (a TOTP secret with recovery codes, and passkeys) in
// one text file named by its uid, and judges codes and passkey assertions against them. A public
// call takes g_mu, opens a Store, which reads the key and parses the file into a Record, changes
// that Record and saves it whole before it reports success. TOTP secrets lie encrypted and
// recovery codes as keyed hashes, both under subkeys of one key file. Passkey ceremonies take two
// calls: passkey_begin gives out a challenge held in memory, and passkey_register or
// passkey_verify uses it up. Codes and passkeys share one count of failures and one lock.
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr size_t kHashBytes = 32;
// The most bytes read_state takes from an account's file. A longer file makes Store::open fail
// instead of being read in part.
constexpr size_t kMaxFile = size_t{64} * 1024;
// Recovery codes: ten characters of an alphabet with no look-alikes, shown
// as two groups of five.
constexpr char kRecoveryAlphabet[] = "23456789abcdefghjkmnpqrstuvwxyz";
// Counted without the dash: a code shown as abcde-fghjk has ten characters. With 31 letters and
// digits to draw from, that makes 31^10, about 8 * 10^14, codes.
constexpr size_t kRecoveryChars = 10;

// One mutex for every account: the calls are short, and a code must not be
// taken twice by two workers at once.
std::mutex g_mu;

// The master key, wiped when it goes out of scope. It is not used to encrypt or hash a record
// directly; subkey derives a separate key for each purpose and account.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct Passkey {
  std::string id;  // base64url of the credential id
  // The COSE algorithm number, negative for the usual signature kinds (-7 is ES256).
  // format_passkey writes it with the sign turned, since number() reads digits alone.
  int alg = 0;
  // The authenticator's signature counter as last accepted. passkey_verify compares the next
  // assertion with it and then moves it on.
  uint32_t count = 0;
  bool uv = false;  // registered with the user verified: asked of every assertion
  int64_t created = 0, used = 0;
  std::string rp, name, spki;  // spki: DER SubjectPublicKeyInfo
};

// What one account's file holds. Boxes are hex of nonce || secretbox.
struct Record {
  std::vector<Passkey> passkeys;
  std::vector<std::pair<std::string, std::string>> bound;  // device token id, credential id
  // Both are sealed boxes in hex, not plain secrets. pending is the one begin made and confirm has
  // not yet seen a code for; until then totp, if set, stays the one in force.
  std::string totp, pending;
  // The time step of the last TOTP code accepted. It is kept on disk so that a code cannot be used
  // again after a restart either.
  uint64_t last_step = 0;
  int64_t pending_at = 0;
  std::vector<std::string> recovery;  // hex of keyed hashes
  // Times of recent failed tries, in seconds, oldest first. age drops those outside the window,
  // and count_failure empties the list when it sets the lock.
  std::vector<int64_t> failures;
  int64_t locked_until = 0;
  ~Record() {
    sodium_memzero(totp.data(), totp.size());
    sodium_memzero(pending.data(), pending.size());
  }
  // Tells save whether the file can go. last_step and pending_at are left out because they mean
  // nothing without totp and pending.
  bool empty() const {
    return totp.empty() && pending.empty() && recovery.empty() && failures.empty() &&
           locked_until == 0 && passkeys.empty() && bound.empty();
  }
};

std::string hex(const unsigned char *p, size_t n) {
  // sodium_bin2hex needs room for its terminating NUL, hence the extra character, which is dropped
  // again afterwards.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

// Strict decoding: the whole text must be hex digits in pairs, so "0af" and "0a f0" are both
// refused. Empty text gives an empty result and counts as success. On failure out holds leftovers
// and must not be used.
bool unhex(std::string_view text, std::vector<unsigned char> *out) {
  out->assign(text.size() / 2 + 1, 0);
  size_t len = 0;
  if (sodium_hex2bin(out->data(), out->size(), text.data(), text.size(), nullptr, &len, nullptr) !=
          0 ||
      len * 2 != text.size())
    return false;
  out->resize(len);
  return true;
}

std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  // At most 18 digits, so the largest value is 10^18 - 1 and v * 10 cannot overflow an int64_t.
  // Signs are refused, so the file holds no negative number.
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The directory, made when missing; refused unless it is a directory of
// ours that no one else may enter.
bool dir_ok(const std::string &dir) {
  varnex::make_parent_dirs(dir.c_str());
  // Any mode bit for group or others refuses the directory, and so does an owner other than the
  // effective user, root included. This is narrower than the check open_state makes on directories
  // above a file. It runs before the key is touched, so a refused directory creates no key.
  if (!varnex::make_own_dir(dir.c_str(), 0700)) {
    syslog(LOG_ERR, "factors: cannot make %s: %m", dir.c_str());
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    syslog(LOG_ERR, "factors: %s is not a private directory of uid %u; refused", dir.c_str(),
           static_cast<unsigned>(::geteuid()));
    errno = EPERM;
    return false;
  }
  return true;
}

// Sets missing apart from the other failures because load_key may make a new key only when there
// is none. A key that exists but is refused or unreadable must stay as it is: replacing it would
// leave all sealed secrets unopenable.
bool read_key(const std::string &path, Key *key, bool *missing) {
  varnex::UniqueFd fd(varnex::open_state(path, O_RDONLY, varnex::Access::secret));
  *missing = fd.fd < 0 && errno == ENOENT;
  if (fd.fd < 0) {
    if (!*missing) syslog(LOG_ERR, "factors: cannot read key %s: %m", path.c_str());
    return false;
  }
  unsigned char extra = 0;
  const ssize_t got = varnex::read_full(fd.fd, key->bytes.data(), kKeyBytes);
  // Tries to read one byte past the key. A file that is too long is thus refused as well as one
  // too short, rather than having its first 32 bytes taken as the key.
  const ssize_t more = got < 0 ? -1 : varnex::read_full(fd.fd, &extra, 1);
  if (got != static_cast<ssize_t>(kKeyBytes) || more != 0) {
    syslog(LOG_ERR, "factors: key %s is not %zu bytes; refused", path.c_str(), kKeyBytes);
    return false;
  }
  return true;
}

// Reads the key, or makes it the first time. A new file appears whole or
// not at all (written, synced, linked without replacing), as the wrapping
// key does.
bool load_key(const std::string &path, Key *key) {
  bool missing = false;
  if (read_key(path, key, &missing)) return true;
  if (!missing) return false;
  const std::string dir = varnex::parent_dir(path);
  varnex::make_parent_dirs(path.c_str());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    syslog(LOG_ERR, "factors: cannot make %s: %m", dir.c_str());
    return false;
  }
  std::string tmp = path + ".XXXXXX";
  const int raw = ::mkstemp(tmp.data());
  if (raw < 0) {
    syslog(LOG_ERR, "factors: cannot create key %s: %m", path.c_str());
    return false;
  }
  varnex::UniqueFd fd(raw);
  // The key is written to a temporary name in the same directory, since link cannot cross file
  // systems. Mode, content and fsync come before link, so the final name never shows a partial
  // key. link, unlike rename, fails with EEXIST when the name is taken, so two processes starting
  // together cannot replace each other's key.
  randombytes_buf(key->bytes.data(), kKeyBytes);
  bool ok = ::fchmod(fd.fd, 0600) == 0 && varnex::write_all(fd.fd, key->bytes.data(), kKeyBytes) &&
            ::fsync(fd.fd) == 0 && ::link(tmp.c_str(), path.c_str()) == 0;
  // Kept before unlink can change errno; the choice between reading the other process's key and
  // giving up depends on it.
  const int saved = errno;
  ::unlink(tmp.c_str());
  if (ok) {
    // Makes the new directory entry durable too. If it were lost in a crash, a later start would
    // make another key, and secrets sealed under this one would no longer open.
    varnex::fsync_dir(dir.c_str());
    return true;
  }
  // Another process made it first: its key is the key.
  if (saved == EEXIST) return read_key(path, key, &missing);
  syslog(LOG_ERR, "factors: cannot create key %s: %s", path.c_str(), strerror(saved));
  return false;
}

// A key of uid's own for purpose, so a record copied to another account
// opens nothing there.
void subkey(const Key &key, const char *purpose, uid_t uid, unsigned char out[kKeyBytes]) {
  // The label joins purpose and uid, such as "totp:1000" or "recovery:1000", and is hashed with
  // the master key. Changing the form of a label changes the derived key, so existing boxes would
  // not open, recovery codes would not match and user handles would differ.
  std::string label = std::string(purpose) + ":" + std::to_string(uid);
  crypto_generichash(out, kKeyBytes, reinterpret_cast<const unsigned char *>(label.data()),
                     label.size(), key.bytes.data(), kKeyBytes);
}

// Encrypts n bytes under the uid's "totp" subkey with a fresh random nonce, which is stored in
// front because unseal needs it. For n = 20 the box is 24 + 16 + 20 = 60 bytes, so 120 hex digits.
std::string seal(const Key &key, uid_t uid, const unsigned char *secret, size_t n) {
  unsigned char k[kKeyBytes];
  subkey(key, "totp", uid, k);
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + n);
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, secret, n, out.data(), k);
  sodium_memzero(k, sizeof k);
  return hex(out.data(), out.size());
}

// The secret in box, into out (kTotpSecretBytes); false when it does not open.
bool unseal(const Key &key, uid_t uid, const std::string &box, unsigned char *out) {
  std::vector<unsigned char> raw;
  if (!unhex(box, &raw) ||
      raw.size() != crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + kTotpSecretBytes)
    return false;
  unsigned char k[kKeyBytes];
  subkey(key, "totp", uid, k);
  const bool ok =
      crypto_secretbox_open_easy(out, raw.data() + crypto_secretbox_NONCEBYTES,
                                 raw.size() - crypto_secretbox_NONCEBYTES, raw.data(), k) == 0;
  sodium_memzero(k, sizeof k);
  return ok;
}

// A recovery code as typed (any case, dashes and blanks anywhere) in its
// canonical form; "" when it is none.
std::string canonical_recovery(std::string_view code) {
  // Drops separators, lowers capitals and then demands exactly ten characters of the alphabet.
  // "ABCDE-FGHJK" becomes "abcdefghjk", while a code with a 0, 1, i, l or o gives "". The result
  // must match the text confirm hashed, which has no dash.
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // strchr also finds the terminating NUL of the alphabet, so a NUL byte in the typed code needs
    // its own test.
    if (std::strchr(kRecoveryAlphabet, c) == nullptr || c == '\0') return "";
    out.push_back(c);
    if (out.size() > kRecoveryChars) return "";
  }
  return out.size() == kRecoveryChars ? out : "";
}

// The keyed hash under which a recovery code is stored. code must be in canonical form; the uid
// goes in through the subkey, so equal codes of two accounts have different hashes.
std::string recovery_hash(const Key &key, uid_t uid, const std::string &code) {
  unsigned char k[kKeyBytes], h[kHashBytes];
  subkey(key, "recovery", uid, k);
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char *>(code.data()), code.size(),
                     k, sizeof k);
  sodium_memzero(k, sizeof k);
  return hex(h, sizeof h);
}

bool six_digits(std::string_view code) {
  return code.size() == kTotpDigits &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The time step code is good for with secret around now; -1 when none.
int64_t totp_step(const unsigned char *secret, std::string_view code, int64_t now) {
  static std::once_flag once;
  // oath_init sets up the library once for the process, however many threads arrive here first.
  std::call_once(once, [] { oath_init(); });
  if (!six_digits(code)) return -1;
  const std::string otp(code);
  int pos = 0;
  uint64_t counter = 0;
  // Tries the step now lies in and up to kTotpSkewSteps on either side, to allow for clocks that
  // differ. With 30-second steps and a skew of 1, now = 95 lies in step 3 and codes of steps 2 to
  // 4 match. counter receives the step that matched, which callers store to refuse a replay.
  const int r = oath_totp_validate3(reinterpret_cast<const char *>(secret), kTotpSecretBytes,
                                    static_cast<time_t>(now), kTotpStep, 0, kTotpSkewSteps, &pos,
                                    &counter, otp.c_str());
  return r >= 0 ? static_cast<int64_t>(counter) : -1;
}

// Encodes the label and the issuer of an otpauth URI.
std::string uri_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 letter becomes several escapes: "é" gives %C3%A9 and "a b"
  // gives a%20b. The colon is escaped too, which keeps the one between issuer and account in the
  // label unambiguous.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string hex_of(std::string_view s) {
  return hex(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

std::optional<std::string> text_of_hex(std::string_view h) {
  std::vector<unsigned char> raw;
  if (!unhex(h, &raw)) return std::nullopt;
  return std::string(raw.begin(), raw.end());
}

// "passkey ID ALG COUNT UV CREATED USED RP NAME SPKI", the last three hex.
std::string format_passkey(const Passkey &p) {
  // rp, name and spki go in as hex because they may hold spaces, line breaks or any byte, which
  // would break a format split at blanks and lines. A name "Key" is written as 4b6579. The id is
  // base64url and needs no such care.
  return "passkey " + p.id + " " + std::to_string(-p.alg) + " " + std::to_string(p.count) + " " +
         (p.uv ? "1" : "0") + " " + std::to_string(p.created) + " " + std::to_string(p.used) + " " +
         hex_of(p.rp) + " " + hex_of(p.name) + " " + hex_of(p.spki) + "\n";
}

std::optional<Passkey> parse_passkey(std::string_view v) {
  std::vector<std::string_view> w;
  // Splits at single blanks, so two in a row yield an empty word, which is how an empty name
  // survives. A blank at the very end yields none: a record with an empty spki has eight words and
  // is refused.
  while (!v.empty()) {
    const size_t sp = v.find(' ');
    w.push_back(v.substr(0, sp));
    v = sp == std::string_view::npos ? "" : v.substr(sp + 1);
  }
  if (w.size() != 9) return std::nullopt;
  Passkey p;
  p.id = w[0];
  const auto alg = number(w[1]), count = number(w[2]), created = number(w[4]), used = number(w[5]);
  auto rp = text_of_hex(w[6]), name = text_of_hex(w[7]), spki = text_of_hex(w[8]);
  // Checks all fields before any is converted. count must fit 32 bits, or the cast below would cut
  // it down to a smaller counter and loosen the growth test.
  if (!alg || !count || *count > UINT32_MAX || (w[3] != "0" && w[3] != "1") || !created || !used ||
      !rp || !name || !spki || !webauthn::unb64url(p.id))
    return std::nullopt;
  p.alg = -static_cast<int>(*alg);
  p.count = static_cast<uint32_t>(*count);
  p.uv = w[3] == "1";
  p.created = *created;
  p.used = *used;
  p.rp = std::move(*rp);
  p.name = std::move(*name);
  p.spki = std::move(*spki);
  return p;
}

// The challenges given out, in memory; each taken once. Guarded by g_mu.
struct Given {
  // Part of a challenge's identity, together with uid, so that two Factors objects on different
  // directories do not take each other's challenges.
  std::string dir;
  uid_t uid;
  Factors::Ceremony ceremony;
  std::string challenge;
  int64_t at;
};
// Oldest first, since give appends at the end. Being in memory, it is lost on restart, and a
// ceremony then under way must be begun again.
std::vector<Given> g_given;
constexpr size_t kMaxGiven = 4096;

void give(const std::string &dir, uid_t uid, Factors::Ceremony c, const std::string &challenge,
          int64_t now) {
  // Drops expired entries first, and those dated in the future, which appear when the clock was
  // set back and would otherwise outlive their time. An account at its limit then loses its own
  // oldest challenge. Only when the whole list is still full does the oldest of any account go.
  std::erase_if(g_given, [&](const Given &g) { return g.at + kChallengeSec <= now || now < g.at; });
  const auto mine = [&](const Given &g) { return g.dir == dir && g.uid == uid; };
  if (static_cast<size_t>(std::count_if(g_given.begin(), g_given.end(), mine)) >=
      kChallengesPerAccount)
    g_given.erase(std::find_if(g_given.begin(), g_given.end(), mine));
  if (g_given.size() >= kMaxGiven) g_given.erase(g_given.begin());
  g_given.push_back({dir, uid, c, challenge, now});
}

// Whether challenge was given to uid for c and is still good; it is good
// no more either way.
bool take(const std::string &dir, uid_t uid, Factors::Ceremony c, const std::string &challenge,
          int64_t now) {
  // The search leaves the ceremony out, so a challenge shown for the wrong ceremony is found and
  // used up as well. It is good from the second it was given until just before kChallengeSec have
  // passed.
  const auto it = std::find_if(g_given.begin(), g_given.end(), [&](const Given &g) {
    return g.dir == dir && g.uid == uid && g.challenge == challenge;
  });
  if (it == g_given.end()) return false;
  const bool good = it->ceremony == c && now >= it->at && now < it->at + kChallengeSec;
  g_given.erase(it);
  return good;
}

// One account's record for the length of one call. The caller holds g_mu from open to save, as two
// Stores of the same uid would overwrite each other's changes. The order is open, age where time
// matters, changes through rec(), save; changes not saved are lost with the object.
class Store {
 public:
  Store(const std::string &dir, const std::string &key_file, uid_t uid)
      : path_(dir + "/" + std::to_string(uid)), dir_(dir), key_file_(key_file) {}

  bool open() {
    if (!dir_ok(dir_) || !load_key(key_file_, &key_)) return false;
    // A missing file reads as "", which parses to an empty record: an account without factors
    // opens normally. nullopt means a refusal, a read error or a file past kMaxFile.
    const std::optional<std::string> text =
        varnex::read_state(path_, varnex::Access::secret, kMaxFile);
    if (!text) {
      syslog(LOG_ERR, "factors: cannot read %s: %m", path_.c_str());
      return false;
    }
    std::string_view rest = *text;
    // One bad line is enough to refuse the file, though parsing goes on to its end. Were damage
    // skipped over, the next save would write the record without it and lose a factor or a lock
    // for good.
    bool ok = true;
    varnex::for_each_line(rest, [&](std::string_view line, bool) {
      const size_t sp = line.find(' ');
      const std::string_view k = line.substr(0, sp);
      const std::string_view v = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      if (k == "totp") {
        rec_.totp = v;
      } else if (k == "pending") {
        const size_t at = v.find(' ');
        const auto t = at == std::string_view::npos ? std::nullopt : number(v.substr(at + 1));
        if (!t) ok = false;
        rec_.pending = v.substr(0, at);
        rec_.pending_at = t.value_or(0);
      } else if (k == "step") {
        const auto n = number(v);
        ok = ok && n.has_value();
        rec_.last_step = static_cast<uint64_t>(n.value_or(0));
      } else if (k == "recovery") {
        rec_.recovery.emplace_back(v);
      } else if (k == "failure") {
        const auto n = number(v);
        ok = ok && n.has_value();
        rec_.failures.push_back(n.value_or(0));
      } else if (k == "passkey") {
        const auto p = parse_passkey(v);
        ok = ok && p.has_value();
        if (p) rec_.passkeys.push_back(*p);
      } else if (k == "bound") {
        const size_t at = v.find(' ');
        if (at == std::string_view::npos || at == 0 || at + 1 == v.size()) ok = false;
        if (at != std::string_view::npos)
          rec_.bound.emplace_back(std::string(v.substr(0, at)), std::string(v.substr(at + 1)));
      } else if (k == "locked") {
        const auto n = number(v);
        ok = ok && n.has_value();
        rec_.locked_until = n.value_or(0);
      } else if (!k.empty()) {
        // An unknown keyword counts as damage, since save would drop its line. Blank lines are let
        // through.
        ok = false;
      }
    });
    std::string wipe = *text;
    sodium_memzero(wipe.data(), wipe.size());
    if (!ok) syslog(LOG_ERR, "factors: %s is damaged; refused", path_.c_str());
    return ok;
  }

  // Writes the record whole (a new file renamed over the old), or removes
  // the file when nothing is left in it.
  bool save() {
    // An empty record leaves no file behind, and open reads that absence as the same empty record.
    // A file already missing is therefore no error.
    if (rec_.empty()) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        syslog(LOG_ERR, "factors: cannot remove %s: %m", path_.c_str());
        return false;
      }
      varnex::fsync_dir(dir_.c_str());
      return true;
    }
    std::string text;
    if (!rec_.totp.empty())
      text += "totp " + rec_.totp + "\nstep " + std::to_string(rec_.last_step) + "\n";
    if (!rec_.pending.empty())
      text += "pending " + rec_.pending + " " + std::to_string(rec_.pending_at) + "\n";
    for (const std::string &h : rec_.recovery) text += "recovery " + h + "\n";
    for (int64_t t : rec_.failures) text += "failure " + std::to_string(t) + "\n";
    if (rec_.locked_until != 0) text += "locked " + std::to_string(rec_.locked_until) + "\n";
    for (const Passkey &p : rec_.passkeys) text += format_passkey(p);
    for (const auto &[device, cred] : rec_.bound) {
      text += "bound ";
      text += device;
      text += ' ';
      text += cred;
      text += '\n';
    }
    // The new file lies beside the old one so that rename can replace it in one step. It is synced
    // before the rename, so a crash leaves either the old record or the complete new one.
    std::string tmp = path_ + ".XXXXXX";
    const int raw = ::mkstemp(tmp.data());
    bool ok = raw >= 0;
    if (ok) {
      varnex::UniqueFd fd(raw);
      ok = ::fchmod(fd.fd, 0600) == 0 && varnex::write_all(fd.fd, text) && ::fsync(fd.fd) == 0 &&
           ::rename(tmp.c_str(), path_.c_str()) == 0;
      if (!ok) ::unlink(tmp.c_str());
    }
    sodium_memzero(text.data(), text.size());
    if (!ok) {
      syslog(LOG_ERR, "factors: cannot write %s: %m", path_.c_str());
      return false;
    }
    varnex::fsync_dir(dir_.c_str());
    return true;
  }

  // Forgets failures that left the window and a lock that ended.
  void age(int64_t now) {
    // Limits are exclusive: a lock until 1000 is over at now = 1000. Callers test locked_until
    // against 0 alone, so age must run before that test or an ended lock would still hold.
    if (rec_.locked_until != 0 && rec_.locked_until <= now) rec_.locked_until = 0;
    std::erase_if(rec_.failures, [&](int64_t t) { return t + kCodeWindowSec <= now; });
    if (!rec_.pending.empty() && rec_.pending_at + kPendingSec <= now) {
      sodium_memzero(rec_.pending.data(), rec_.pending.size());
      rec_.pending.clear();
      rec_.pending_at = 0;
    }
  }

  void count_failure(int64_t now) {
    // The failure that reaches kCodeAttempts sets the lock and empties the list, so after the lock
    // ends counting starts from zero. If the limit were 5, four failures would leave the account
    // open and the fifth would lock it. The caller must save, or the count is lost.
    rec_.failures.push_back(now);
    if (static_cast<int>(rec_.failures.size()) >= kCodeAttempts) {
      rec_.locked_until = now + kCodeLockSec;
      rec_.failures.clear();
    }
  }

  Record &rec() { return rec_; }
  const Key &key() const { return key_; }

 private:
  std::string path_, dir_, key_file_;
  Key key_;
  Record rec_;
};

using Verdict = Factors::Verdict;

}  // namespace

const char *verdict_text(Verdict v) {
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // Verdict left without text.
  switch (v) {
    case Verdict::ok:
      return "ok";
    case Verdict::wrong:
      return "wrong";
    case Verdict::locked:
      return "locked";
    case Verdict::none:
      return "none";
    case Verdict::failed:
      return "failed";
  }
  return "failed";
}

Factors::Factors(std::string dir, std::string key_file)
    : dir_(std::move(dir)), key_file_(std::move(key_file)) {}

Factors Factors::host() {
  // host_path places both paths under VARNEX_ROOT when that is honoured. Where it gives no result,
  // the constant path is used as it stands.
  const auto dir = varnex::host_path(varnex::kFactorsDir);
  const auto key = varnex::host_path(varnex::kFactorsKeyFile);
  return Factors(dir.value_or(varnex::kFactorsDir), key.value_or(varnex::kFactorsKeyFile));
}

// Starts TOTP enrolment with a new random secret, replacing one still pending. A secret already in
// force is untouched and keeps working until confirm succeeds. uri carries the new secret in plain
// text, so the caller has to treat it as one.
Verdict Factors::begin(uid_t uid, std::string_view account, std::string_view issuer, int64_t now,
                       std::string *uri) {
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  s.age(now);
  std::array<unsigned char, kTotpSecretBytes> secret{};
  randombytes_buf(secret.data(), secret.size());
  s.rec().pending = seal(s.key(), uid, secret.data(), secret.size());
  s.rec().pending_at = now;
  char *b32 = nullptr;
  size_t b32_len = 0;
  const int r = oath_base32_encode(reinterpret_cast<const char *>(secret.data()), secret.size(),
                                   &b32, &b32_len);
  sodium_memzero(secret.data(), secret.size());
  if (r != OATH_OK) return Verdict::failed;
  std::string base32(b32, b32_len);
  // The library's buffer holds the secret too, so it is wiped before it is freed.
  sodium_memzero(b32, b32_len);
  free(b32);
  // Base32 padding is left out of the URI, where '=' separates a parameter's name from its value.
  base32.erase(std::remove(base32.begin(), base32.end(), '='), base32.end());
  // The URI is handed out only once the pending secret is on disk; otherwise a user could set up
  // an app with a secret that confirm does not know.
  if (!s.save()) {
    sodium_memzero(base32.data(), base32.size());
    return Verdict::failed;
  }
  *uri = "otpauth://totp/" + uri_escape(issuer) + ":" + uri_escape(account) + "?secret=" + base32 +
         "&issuer=" + uri_escape(issuer) + "&algorithm=SHA1&digits=" + std::to_string(kTotpDigits) +
         "&period=" + std::to_string(kTotpStep);
  sodium_memzero(base32.data(), base32.size());
  return Verdict::ok;
}

// Puts the pending secret in force once a code proves that the user's app has it, and makes new
// recovery codes. A wrong code leaves the record as it was and does not count towards the lock.
// The plain codes leave through recovery this once; the file keeps only their hashes.
Verdict Factors::confirm(uid_t uid, std::string_view code, int64_t now,
                         std::vector<std::string> *recovery) {
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  s.age(now);
  Record &rec = s.rec();
  if (rec.pending.empty()) return Verdict::none;
  std::array<unsigned char, kTotpSecretBytes> secret{};
  if (!unseal(s.key(), uid, rec.pending, secret.data())) {
    syslog(LOG_ERR, "factors: uid %u's pending secret does not open", static_cast<unsigned>(uid));
    return Verdict::failed;
  }
  const int64_t step = totp_step(secret.data(), code, now);
  sodium_memzero(secret.data(), secret.size());
  if (step < 0) return Verdict::wrong;
  std::vector<std::string> codes, hashes;
  for (int i = 0; i < kRecoveryCodes; ++i) {
    std::string c;
    for (size_t j = 0; j < kRecoveryChars; ++j)
      c.push_back(kRecoveryAlphabet[randombytes_uniform(sizeof kRecoveryAlphabet - 1)]);
    // Hashed without the dash, as canonical_recovery will give it back; the copy for the user gets
    // one in the middle.
    hashes.push_back(recovery_hash(s.key(), uid, c));
    codes.push_back(c.substr(0, kRecoveryChars / 2) + "-" + c.substr(kRecoveryChars / 2));
    sodium_memzero(c.data(), c.size());
  }
  // The box can move over unchanged because pending and totp are sealed under the same subkey.
  rec.totp = rec.pending;
  // The code that confirmed enrolment counts as used, so it cannot also serve for the first
  // verify.
  rec.last_step = static_cast<uint64_t>(step);
  rec.pending.clear();
  rec.pending_at = 0;
  // Replaces the whole list: codes from an earlier enrolment stop working.
  rec.recovery = std::move(hashes);
  rec.failures.clear();
  rec.locked_until = 0;
  if (!s.save()) {
    for (std::string &c : codes) sodium_memzero(c.data(), c.size());
    return Verdict::failed;
  }
  *recovery = std::move(codes);
  return Verdict::ok;
}

// Six digits are tried as a TOTP code, anything else as a recovery code; the two cannot be
// confused, as a recovery code has ten characters. A try with neither form counts as a failure
// like a wrong code. While the account is locked no code is examined, so even a right one gets
// locked and is not used up.
Verdict Factors::verify(uid_t uid, std::string_view code, int64_t now, bool *by_recovery) {
  std::lock_guard<std::mutex> g(g_mu);
  if (by_recovery != nullptr) *by_recovery = false;
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  s.age(now);
  Record &rec = s.rec();
  if (rec.totp.empty()) return Verdict::none;
  if (rec.locked_until != 0) return Verdict::locked;
  bool good = false;
  if (six_digits(code)) {
    std::array<unsigned char, kTotpSecretBytes> secret{};
    if (!unseal(s.key(), uid, rec.totp, secret.data())) {
      syslog(LOG_ERR, "factors: uid %u's secret does not open", static_cast<unsigned>(uid));
      // A secret that does not open is the host's trouble, not a wrong guess, so it returns before
      // the failure is counted.
      return Verdict::failed;
    }
    const int64_t step = totp_step(secret.data(), code, now);
    sodium_memzero(secret.data(), secret.size());
    // A code is good once: a step at or before the last one taken is a replay.
    if (step >= 0 && static_cast<uint64_t>(step) > rec.last_step) {
      rec.last_step = static_cast<uint64_t>(step);
      good = true;
    }
  } else if (const std::string c = canonical_recovery(code); !c.empty()) {
    const std::string h = recovery_hash(s.key(), uid, c);
    auto it = std::find_if(rec.recovery.begin(), rec.recovery.end(), [&](const std::string &x) {
      // sodium_memcmp takes the same time wherever the hashes differ, so timing does not tell how
      // much of one matched.
      return x.size() == h.size() && sodium_memcmp(x.data(), h.data(), h.size()) == 0;
    });
    if (it != rec.recovery.end()) {
      // A recovery code is good once; erasing its hash is what uses it up.
      rec.recovery.erase(it);
      good = true;
      if (by_recovery != nullptr) *by_recovery = true;
    }
  }
  if (good)
    rec.failures.clear();
  else
    s.count_failure(now);
  // Even a right code is answered with failed when the record cannot be written. Otherwise the
  // used step or recovery code would still be good at the next call, which reads the file afresh.
  if (!s.save()) return Verdict::failed;
  return good ? Verdict::ok : Verdict::wrong;
}

// Reports the record as aged to now, without writing the aged state back. device is optional; when
// it names a bound device token id, out->bound becomes the id of its passkey, else it stays empty.
Verdict Factors::summary(uid_t uid, int64_t now, Summary *out, std::string_view device) {
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  s.age(now);
  const Record &rec = s.rec();
  out->totp = !rec.totp.empty();
  out->pending = !rec.pending.empty();
  out->recovery_left = static_cast<int>(rec.recovery.size());
  out->failures = static_cast<uint32_t>(rec.failures.size());
  out->locked_until = rec.locked_until;
  out->passkeys.clear();
  for (const Passkey &p : rec.passkeys)
    out->passkeys.push_back({p.id, p.name, p.alg, p.count, p.created, p.used});
  out->bound.clear();
  for (const auto &[d, cred] : rec.bound)
    if (!device.empty() && d == device) out->bound = cred;
  return Verdict::ok;
}

Verdict Factors::remove(uid_t uid, std::string_view kind, bool *removed, std::string_view id) {
  // Unknown kinds are turned down before the lock is taken or a file read, and removed is then
  // left unset.
  if (kind != "totp" && kind != "passkey") return Verdict::none;
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  Record &rec = s.rec();
  if (kind == "passkey") {
    const size_t was = rec.passkeys.size();
    std::erase_if(rec.passkeys, [&](const Passkey &p) { return p.id == id; });
    // Devices bound to the passkey go with it, so that no binding names a credential the account
    // no longer has.
    std::erase_if(rec.bound, [&](const auto &b) { return b.second == id; });
    if (!s.save()) return Verdict::failed;
    if (removed != nullptr) *removed = rec.passkeys.size() != was;
    return Verdict::ok;
  }
  // Removing TOTP also covers a pending enrolment and takes the recovery codes along, which verify
  // would not accept without a TOTP secret anyway. The failures and the lock are cleared too.
  const bool had = !rec.totp.empty() || !rec.pending.empty();
  sodium_memzero(rec.totp.data(), rec.totp.size());
  rec.totp.clear();
  rec.pending.clear();
  rec.pending_at = 0;
  rec.last_step = 0;
  rec.recovery.clear();
  rec.failures.clear();
  rec.locked_until = 0;
  if (!s.save()) return Verdict::failed;
  if (removed != nullptr) *removed = had;
  return Verdict::ok;
}

namespace {

// Why a ceremony's data do not check out, for the log; "" when they do.
std::string client_data_problem(std::string_view json, const char *type,
                                const std::string &challenge, const std::string &origin) {
  // Compares type, challenge and origin as exact strings. The type keeps a registration from
  // passing as an assertion, and the origin ties the answer to the page that asked. Cross-origin
  // frames are refused even when the origin matches.
  const auto cd = webauthn::parse_client_data(json);
  if (!cd) return "client data malformed";
  if (cd->type != type) return "client data of another ceremony";
  if (cd->challenge != challenge) return "client data for another challenge";
  if (cd->origin != origin || cd->cross_origin) return "client data from another origin";
  return "";
}

std::string auth_data_problem(const webauthn::AuthData &a, const std::string &rp, bool uv) {
  // Authenticators send the SHA-256 of the relying party's id rather than the id itself, so the
  // expected one is hashed for the comparison. uv says whether user verification is demanded on
  // top of presence.
  if (a.rp_hash != webauthn::sha256(rp)) return "authenticator data for another relying party";
  if ((a.flags & webauthn::kFlagUp) == 0) return "user not present";
  if (uv && (a.flags & webauthn::kFlagUv) == 0) return "user not verified";
  return "";
}

void refuse(const char *what, uid_t uid, const std::string &why) {
  syslog(LOG_NOTICE, "factors: uid %u's passkey %s refused: %s", static_cast<unsigned>(uid), what,
         why.c_str());
}

}  // namespace

// First half of both ceremonies: hands out a random challenge, the account's handle and the ids of
// its passkeys. A browser can use the ids to pick a credential for an assertion or to avoid
// registering one twice. Nothing is written to the account's file.
Verdict Factors::passkey_begin(uid_t uid, Ceremony c, int64_t now, Challenge *out) {
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  out->challenge =
      webauthn::b64url(std::string_view(reinterpret_cast<const char *>(raw.data()), raw.size()));
  // A handle of the account's own that names nobody: a keyed hash of its uid.
  unsigned char k[kKeyBytes];
  // Derived from the key and the uid, the handle is the same at each call without being stored.
  // The first 16 of the 32 bytes serve as the handle.
  subkey(s.key(), "handle", uid, k);
  out->handle = webauthn::b64url(std::string_view(reinterpret_cast<const char *>(k), 16));
  sodium_memzero(k, sizeof k);
  out->ids.clear();
  for (const Passkey &p : s.rec().passkeys) out->ids.push_back(p.id);
  give(dir_, uid, c, out->challenge, now);
  return Verdict::ok;
}

Verdict Factors::passkey_register(uid_t uid, const PasskeyRegistration &r, int64_t now,
                                  std::string *id) {
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  s.age(now);
  Record &rec = s.rec();
  // Taken before any other check, so a failed registration uses its challenge up and the next try
  // needs a new passkey_begin.
  if (!take(dir_, uid, Ceremony::create, r.challenge, now)) {
    refuse("registration", uid, "challenge unknown, used or expired");
    return Verdict::wrong;
  }
  // why holds the first reason found, and each later step runs only while it is empty. That order
  // also guards the dereferences: once the test for a malformed attestation has passed, a has a
  // value, and spki has one when the passkey is built.
  std::string why = client_data_problem(r.client_data, "webauthn.create", r.challenge, r.origin);
  const auto auth = webauthn::attested_auth_data(r.attestation);
  const auto a = auth ? webauthn::parse_auth_data(*auth) : std::nullopt;
  int alg = 0;
  std::optional<std::string> spki;
  if (why.empty() && (!a || (a->flags & webauthn::kFlagAt) == 0))
    why = "attestation object malformed";
  // User verification is not demanded here, only noted in p.uv further down. A passkey registered
  // with it must then show it in each assertion.
  if (why.empty()) why = auth_data_problem(*a, r.rp, false);
  if (why.empty()) {
    spki = webauthn::cose_to_spki(a->cose_key, &alg);
    if (!spki) why = "public key of a kind not taken";
  }
  const std::string cred = a ? webauthn::b64url(a->credential_id) : "";
  if (why.empty() && std::any_of(rec.passkeys.begin(), rec.passkeys.end(),
                                 [&](const Passkey &p) { return p.id == cred; }))
    why = "credential registered already";
  if (why.empty() && rec.passkeys.size() >= static_cast<size_t>(kMaxPasskeys))
    why = "too many passkeys";
  if (!why.empty()) {
    refuse("registration", uid, why);
    return Verdict::wrong;
  }
  Passkey p;
  p.id = cred;
  p.alg = alg;
  p.count = a->count;
  p.uv = (a->flags & webauthn::kFlagUv) != 0;
  p.created = now;
  p.rp = r.rp;
  p.name = r.name.empty() ? "Passkey" : r.name.substr(0, kMaxPasskeyName);
  p.spki = std::move(*spki);
  rec.passkeys.push_back(std::move(p));
  if (!s.save()) return Verdict::failed;
  *id = cred;
  return Verdict::ok;
}

Verdict Factors::passkey_verify(uid_t uid, const PasskeyAssertion &a, int64_t now,
                                std::string_view device) {
  std::lock_guard<std::mutex> g(g_mu);
  Store s(dir_, key_file_, uid);
  if (!s.open()) return Verdict::failed;
  s.age(now);
  Record &rec = s.rec();
  // Done ahead of the early returns, so the challenge is used up even when the account is locked
  // or has no passkey.
  const bool taken = take(dir_, uid, Ceremony::get, a.challenge, now);
  if (rec.passkeys.empty()) return Verdict::none;
  if (rec.locked_until != 0) return Verdict::locked;
  // p may be end() from here on. The checks below read it only while why is empty, which the test
  // for an unknown credential ensures.
  auto p = std::find_if(rec.passkeys.begin(), rec.passkeys.end(),
                        [&](const Passkey &k) { return k.id == a.credential; });
  std::string why;
  if (!taken) why = "challenge unknown, used or expired";
  if (why.empty() && p == rec.passkeys.end()) why = "credential not the account's";
  if (why.empty()) why = client_data_problem(a.client_data, "webauthn.get", a.challenge, a.origin);
  if (why.empty() && a.rp != p->rp) why = "another relying party than at registration";
  const auto ad = webauthn::parse_auth_data(a.auth_data);
  if (why.empty() && !ad) why = "authenticator data malformed";
  if (why.empty()) why = auth_data_problem(*ad, a.rp, p->uv);
  // A count that does not grow betrays a copied authenticator; one that
  // keeps none counts 0 always.
  if (why.empty() && !(ad->count > p->count || (ad->count == 0 && p->count == 0)))
    why = "signature count did not grow";
  // The signature covers the authenticator data followed by the SHA-256 of the client data, byte
  // for byte as received. Being the last check, it runs only when all the others have passed.
  if (why.empty() && !webauthn::verify(p->spki, p->alg,
                                       a.auth_data + webauthn::sha256(a.client_data), a.signature))
    why = "signature wrong";
  if (why.empty()) {
    p->count = ad->count;
    p->used = now;
    // Clears failed TOTP and recovery tries as well, since they share this list.
    rec.failures.clear();
    if (!device.empty()) {
      // A device is bound to one passkey at a time, the one it used last. The old entry is removed
      // before the limit is tested, so binding a known device again pushes no other out; a new one
      // at the limit replaces the oldest entry.
      std::erase_if(rec.bound, [&](const auto &b) { return b.first == device; });
      if (rec.bound.size() >= kMaxBoundDevices) rec.bound.erase(rec.bound.begin());
      rec.bound.emplace_back(std::string(device), p->id);
    }
  } else {
    refuse("assertion", uid, why);
    // Each refusal that gets this far counts, an expired challenge included, and can lock the
    // account for codes too.
    s.count_failure(now);
  }
  // Stores the new counter or the new failure before answering. If that cannot be done, a good
  // assertion is reported as failed as well.
  if (!s.save()) return Verdict::failed;
  return why.empty() ? Verdict::ok : Verdict::wrong;
}

}  // namespace varnexd
