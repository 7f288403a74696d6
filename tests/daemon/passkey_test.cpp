// SPDX-License-Identifier: MIT
// Passkeys in the daemon's factor store, in process: an authenticator made
// here (its keys by libcrypto, its CBOR by libcbor) registers and signs as
// a browser's would, and each check is shown to refuse an input tampered
// in the one place it looks at.
#include <cbor.h>
#include <gmock/gmock.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>

#include "factors.h"
#include "host.h"
#include "test_support.h"
#include "webauthn.h"

namespace {

using varnexd::Factors;
using varnexd::PasskeyAssertion;
using varnexd::PasskeyRegistration;
using Verdict = Factors::Verdict;
namespace wa = varnexd::webauthn;

constexpr uid_t kAlice = 2001, kBob = 2002;
constexpr int64_t kNow = 1'800'000'000;
// The relying party is checked by its SHA-256 at the head of the authenticator data, the origin by
// its text in the client data. The tests tamper with each on its own.
const std::string kRp = "login.example";
const std::string kOrigin = "https://login.example";

// Takes over the caller's reference: item is serialised and then dropped, so it must not be used
// afterwards. The bytes written are len; size is only the size of the buffer.
std::string cbor_bytes(cbor_item_t *item) {
  unsigned char *buf = nullptr;
  size_t size = 0;
  const size_t len = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char *>(buf), len);
  free(buf);
  cbor_decref(&item);
  return out;
}

// cbor_map_add takes a reference of its own, and cbor_move gives up the caller's, so the map ends
// as the only owner; without it each key and value would leak. Adding to a definite map that is
// full fails, so its size must cover every put().
void put(cbor_item_t *map, cbor_item_t *k, cbor_item_t *v) {
  ASSERT_TRUE(cbor_map_add(map, {cbor_move(k), cbor_move(v)}));
}

// CBOR stores a negative v as -1 - v: -1 becomes 0 and -257 becomes 256, which no longer fits in 8
// bits, hence the 16-bit form. Values of zero and up must stay below 256.
cbor_item_t *cint(int64_t v) {
  return v >= 0 ? cbor_build_uint8(static_cast<uint8_t>(v))
                : cbor_build_negint16(static_cast<uint16_t>(-1 - v));
}

cbor_item_t *cbytes(const std::string &s) {
  return cbor_build_bytestring(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Most significant byte first: 258 gives 00 00 01 02.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A software authenticator with one credential.
class Authenticator {
 public:
  // The kind is appended to the id, so "cred-" and "EC" give "cred-EC". Authenticators of
  // different kinds get different ids by themselves; two of one kind share an id, though not a
  // key, unless they are given different prefixes.
  explicit Authenticator(const char *kind, std::string id = "cred-")
      : key_(kind == std::string("EC")    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
             : kind == std::string("RSA") ? EVP_RSA_gen(2048)
                                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
        id_(std::move(id) + kind) {}
  ~Authenticator() { EVP_PKEY_free(key_); }
  // The key is freed in the destructor, so a copy would free it a second time.
  Authenticator(const Authenticator &) = delete;
  Authenticator &operator=(const Authenticator &) = delete;

  // Base64url is the form used in assertions and returned by the store; auth_data() embeds the raw
  // bytes.
  std::string id() const { return wa::b64url(id_); }

  std::string cose_key() const {
    // Room for the largest kind: EC fills all five pairs, the other two add four, and the encoded
    // map counts only the pairs added. Label 1 is the key type and 3 the algorithm; what the
    // negative labels mean depends on the type.
    cbor_item_t *m = cbor_new_definite_map(5);
    const int id = EVP_PKEY_get_base_id(key_);
    if (id == EVP_PKEY_EC) {
      // An uncompressed P-256 point is one format byte, then 32 bytes of X and 32 of Y, 65 in all.
      // So X starts at 1 and Y at 33.
      unsigned char pt[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
      const std::string p(reinterpret_cast<char *>(pt), len);
      put(m, cint(1), cint(2));
      put(m, cint(3), cint(wa::kEs256));
      put(m, cint(-1), cint(1));
      put(m, cint(-2), cbytes(p.substr(1, 32)));
      put(m, cint(-3), cbytes(p.substr(33, 32)));
    } else if (id == EVP_PKEY_ED25519) {
      unsigned char raw[32];
      // len goes in as the room in raw and comes back as the length written.
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_, raw, &len);
      put(m, cint(1), cint(1));
      put(m, cint(3), cint(wa::kEdDsa));
      put(m, cint(-1), cint(6));
      put(m, cint(-2), cbytes(std::string(reinterpret_cast<char *>(raw), len)));
    } else {
      // The null pointers make OpenSSL allocate both numbers, which are therefore freed below.
      BIGNUM *n = nullptr, *e = nullptr;
      EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
      // BN_num_bytes is the shortest length that holds the number, so neither string has leading
      // zeros: an exponent of 65537 takes three bytes, 01 00 01.
      std::string nb(static_cast<size_t>(BN_num_bytes(n)), '\0'),
          eb(static_cast<size_t>(BN_num_bytes(e)), '\0');
      BN_bn2bin(n, reinterpret_cast<unsigned char *>(nb.data()));
      BN_bn2bin(e, reinterpret_cast<unsigned char *>(eb.data()));
      BN_free(n);
      BN_free(e);
      put(m, cint(1), cint(3));
      put(m, cint(3), cint(wa::kRs256));
      put(m, cint(-1), cbytes(nb));
      put(m, cint(-2), cbytes(eb));
    }
    return cbor_bytes(m);
  }

  std::string auth_data(const std::string &rp, unsigned char flags, uint32_t count,
                        bool attested = false) const {
    // 32 bytes of hash, one of flags and four of counter make 37, so index 36 is the last byte of
    // the counter and a cut to 36 leaves the header one byte short. The cast makes the flags one
    // character of the string.
    std::string a = wa::sha256(rp) + static_cast<char>(flags) + be32(count);
    // Sixteen zero bytes for the authenticator's model, two bytes of id length, the id and the
    // key; "cred-EC" has the length 00 07. The attested argument does not set the flag that
    // announces this part, so callers pass kFlagAt themselves.
    if (attested)
      a += std::string(16, '\0') + static_cast<char>(id_.size() >> 8) +
           static_cast<char>(id_.size() & 0xff) + id_ + cose_key();
    return a;
  }

  // A "none" attestation object around auth.
  static std::string attestation(const std::string &auth) {
    // The "none" format carries an empty statement, so nothing in the object signs the
    // authenticator data.
    cbor_item_t *m = cbor_new_definite_map(3);
    put(m, cbor_build_string("fmt"), cbor_build_string("none"));
    put(m, cbor_build_string("attStmt"), cbor_new_definite_map(0));
    put(m, cbor_build_string("authData"), cbytes(auth));
    return cbor_bytes(m);
  }

  std::string sign(const std::string &data) const {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ed = EVP_PKEY_get_base_id(key_) == EVP_PKEY_ED25519;
    // Ed25519 hashes internally and must be given no digest; the other two sign over SHA-256.
    EVP_DigestSignInit(ctx, nullptr, ed ? nullptr : EVP_sha256(), nullptr, key_);
    size_t len = 0;
    // The first call only asks for the largest length a signature can have. An ECDSA signature is
    // DER and often shorter, so the string is cut to the length the second call reports.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                   reinterpret_cast<const unsigned char *>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

 private:
  EVP_PKEY *key_;
  std::string id_;
};

std::string client_data(const std::string &type, const std::string &challenge,
                        const std::string &origin = kOrigin, const char *more = "") {
  // more goes in just before the closing brace, so it has to start with its own comma, as in
  // ,"crossOrigin":true. Nothing is escaped: the arguments must be free of quotes and backslashes.
  return "{\"type\":\"" + type + "\",\"challenge\":\"" + challenge + "\",\"origin\":\"" + origin +
         "\"" + more + "}";
}

// Each step goes through a store of its own, so a challenge given by one object must be recognised
// by the next. registration() and assertion() first fetch a challenge and then build an answer
// that is right in every part, which a test sends as it is or spoils in one place.
class PasskeyTest : public vtest::TempRoot {
 protected:
  Factors store() const {
    return Factors(path(varnex::kFactorsDir), path(varnex::kFactorsKeyFile));
  }
  // The time the challenges are given at.
  int64_t now_ = kNow;
  // Given at now_, while each test passes the time of the answer itself; the distance between the
  // two is the challenge's age.
  std::string challenge(uid_t uid, Factors::Ceremony c) {
    Factors::Challenge ch;
    EXPECT_EQ(store().passkey_begin(uid, c, now_, &ch), Verdict::ok);
    return ch.challenge;
  }
  // A registration of a's credential as a browser sends it, flags UP|UV.
  PasskeyRegistration registration(uid_t uid, const Authenticator &a,
                                   unsigned char flags = wa::kFlagUp | wa::kFlagUv) {
    // The challenge goes in twice, as a field of its own and inside the client data, so a test can
    // make the two disagree. kFlagAt is added here and need not be in flags.
    const std::string ch = challenge(uid, Factors::Ceremony::create);
    return {kRp,
            kOrigin,
            ch,
            client_data("webauthn.create", ch),
            Authenticator::attestation(a.auth_data(kRp, flags | wa::kFlagAt, 0, true)),
            "laptop"};
  }
  // The challenge is given at now_ but answered at kNow, so this is for use while the two are
  // still equal.
  Verdict enrol(uid_t uid, const Authenticator &a,
                unsigned char flags = wa::kFlagUp | wa::kFlagUv) {
    std::string id;
    const Verdict v = store().passkey_register(uid, registration(uid, a, flags), kNow, &id);
    if (v == Verdict::ok) {
      EXPECT_EQ(id, a.id());
    }
    return v;
  }
  // A signed assertion; tamper changes it before it is signed (sign_after:
  // after).
  PasskeyAssertion assertion(uid_t uid, const Authenticator &a, uint32_t count,
                             const std::function<void(PasskeyAssertion &)> &tamper = {},
                             const std::function<void(PasskeyAssertion &)> &sign_after = {}) {
    const std::string ch = challenge(uid, Factors::Ceremony::get);
    PasskeyAssertion x{kRp,
                       kOrigin,
                       ch,
                       a.id(),
                       client_data("webauthn.get", ch),
                       a.auth_data(kRp, wa::kFlagUp | wa::kFlagUv, count),
                       {}};
    // A change made here is covered by the signature, so a refusal has to come from the check on
    // the changed field. One made by sign_after leaves the signature not matching the data.
    if (tamper) tamper(x);
    // What is signed is the authenticator data followed by the SHA-256 of the client data, not the
    // client data itself.
    x.signature = a.sign(x.auth_data + wa::sha256(x.client_data));
    if (sign_after) sign_after(x);
    return x;
  }
};

TEST_F(PasskeyTest, EachKindRegistersAndSignsIn) {
  // The order matters: the summary is expected to list the passkeys as they were registered, and
  // the indexes below rely on it.
  for (const char *kind : {"EC", "ED25519", "RSA"}) {
    const Authenticator a(kind);
    ASSERT_EQ(enrol(kAlice, a), Verdict::ok) << kind;
    EXPECT_EQ(store().passkey_verify(kAlice, assertion(kAlice, a, 1), kNow), Verdict::ok) << kind;
  }
  Factors::Summary sum;
  ASSERT_EQ(store().summary(kAlice, kNow, &sum), Verdict::ok);
  ASSERT_EQ(sum.passkeys.size(), 3u);
  EXPECT_EQ(sum.passkeys[0].name, "laptop");
  EXPECT_EQ(sum.passkeys[0].alg, wa::kEs256);
  EXPECT_EQ(sum.passkeys[1].alg, wa::kEdDsa);
  EXPECT_EQ(sum.passkeys[2].alg, wa::kRs256);
  // The counter of the one assertion made with this key; registration sent 0.
  EXPECT_EQ(sum.passkeys[0].count, 1u);
  EXPECT_EQ(sum.passkeys[0].used, kNow);
  // The next begin names them, so that the browser offers (or excludes) them.
  Factors::Challenge ch;
  ASSERT_EQ(store().passkey_begin(kAlice, Factors::Ceremony::get, kNow, &ch), Verdict::ok);
  EXPECT_EQ(ch.ids.size(), 3u);
  // 32 bytes are 256 bits, and at six bits a character base64url without padding needs 43.
  EXPECT_EQ(ch.challenge.size(), 43u);
  Factors::Challenge bobs;
  ASSERT_EQ(store().passkey_begin(kBob, Factors::Ceremony::get, kNow, &bobs), Verdict::ok);
  // The handle differs between accounts, even when one of them has nothing enrolled.
  EXPECT_NE(ch.handle, bobs.handle);
  // Removed, it signs in no more.
  bool removed = false;
  ASSERT_EQ(store().remove(kAlice, "passkey", &removed, sum.passkeys[1].id), Verdict::ok);
  EXPECT_TRUE(removed);
  ASSERT_EQ(store().summary(kAlice, kNow, &sum), Verdict::ok);
  EXPECT_EQ(sum.passkeys.size(), 2u);
}

TEST_F(PasskeyTest, RegistrationIsRefusedWhenAnyPartIsWrong) {
  const Authenticator a("EC");
  // Each tamper gets a registration that would be accepted and spoils one thing. Where a field is
  // tied to another, both are changed together, so that only the intended check can refuse it.
  struct Case {
    const char *what;
    std::function<void(PasskeyRegistration &)> tamper;
  } cases[] = {
      {"another ceremony's type",
       [](auto &r) { r.client_data = client_data("webauthn.get", r.challenge); }},
      {"another challenge in the client data",
       [](auto &r) { r.client_data = client_data("webauthn.create", "AAAA"); }},
      {"another origin",
       [](auto &r) {
         // Only the origin inside the client data changes; the one the registration carries stays
         // kOrigin.
         r.client_data = client_data("webauthn.create", r.challenge, "https://evil.example");
       }},
      {"cross-origin",
       [](auto &r) {
         r.client_data =
             client_data("webauthn.create", r.challenge, kOrigin, ",\"crossOrigin\":true");
       }},
      {"client data no JSON object", [](auto &r) { r.client_data = "[1,2"; }},
      {"a challenge the daemon never gave",
       [](auto &r) {
         // As long as a real challenge, and the same in both places, so nothing is wrong with it
         // but that the store does not know it.
         r.challenge = wa::b64url(std::string(32, 'x'));
         r.client_data = client_data("webauthn.create", r.challenge);
       }},
      {"a challenge for a sign-in",
       [&](auto &r) {
         // This one is known, fresh and Alice's, but was given for the other ceremony.
         Factors::Challenge c;
         ASSERT_EQ(store().passkey_begin(kAlice, Factors::Ceremony::get, kNow, &c), Verdict::ok);
         r.challenge = c.challenge;
         r.client_data = client_data("webauthn.create", r.challenge);
       }},
      {"another relying party's hash",
       [&](auto &r) {
         // The missing kFlagUv is not what is refused: a registration with the user merely present
         // is accepted elsewhere in these tests.
         r.attestation = Authenticator::attestation(
             a.auth_data("evil.example", wa::kFlagUp | wa::kFlagAt, 0, true));
       }},
      {"the user not present",
       [&](auto &r) {
         r.attestation =
             Authenticator::attestation(a.auth_data(kRp, wa::kFlagUv | wa::kFlagAt, 0, true));
       }},
      {"no attested credential",
       [&](auto &r) { r.attestation = Authenticator::attestation(a.auth_data(kRp, 1, 0)); }},
      {"bytes after the key",
       [&](auto &r) {
         // The key itself decodes; the byte left over after it has to be noticed.
         r.attestation =
             Authenticator::attestation(a.auth_data(kRp, 1 | wa::kFlagAt, 0, true) + "x");
       }},
      {"no CBOR", [](auto &r) { r.attestation = "\xa3garbage"; }},
  };
  for (const Case &c : cases) {
    // A new registration, and so a new challenge, for each case: what an earlier case did to its
    // challenge cannot decide this one.
    PasskeyRegistration r = registration(kAlice, a);
    c.tamper(r);
    std::string id;
    EXPECT_EQ(store().passkey_register(kAlice, r, kNow, &id), Verdict::wrong) << c.what;
  }
  Factors::Summary sum;
  ASSERT_EQ(store().summary(kAlice, kNow, &sum), Verdict::ok);
  EXPECT_TRUE(sum.passkeys.empty());
  // A wrong assertion, by contrast, is counted.
  EXPECT_EQ(sum.failures, 0u) << "a signed-in account's failed registration is no failure";

  // A challenge is good once, and for kChallengeSec.
  PasskeyRegistration r = registration(kAlice, a);
  std::string id;
  // The age equals kChallengeSec exactly, which is already too old.
  EXPECT_EQ(store().passkey_register(kAlice, r, kNow + varnexd::kChallengeSec, &id),
            Verdict::wrong);
  r = registration(kAlice, a);
  ASSERT_EQ(store().passkey_register(kAlice, r, kNow, &id), Verdict::ok);
  EXPECT_EQ(store().passkey_register(kAlice, r, kNow, &id), Verdict::wrong) << "replayed";
  // enrol() fetches a fresh challenge, so it is the credential id, already registered, that is
  // refused.
  EXPECT_EQ(enrol(kAlice, a), Verdict::wrong) << "the same credential twice";
  // Another account's challenge is not Alice's.
  r = registration(kBob, Authenticator("EC", "other-"));
  // The "other-" prefix gives an id Alice does not have, so the refusal is not for a duplicate.
  EXPECT_EQ(store().passkey_register(kAlice, r, kNow, &id), Verdict::wrong);
}

TEST_F(PasskeyTest, AssertionIsRefusedAndCountedWhenAnyPartIsWrong) {
  // Both have the id "cred-EC" but different keys, and only a's is registered.
  const Authenticator a("EC"), stranger("EC");
  ASSERT_EQ(enrol(kAlice, a), Verdict::ok);
  // The last counter the store accepted. It starts above zero so that both a repeated counter and
  // a fall back to zero can be tried; the tampers hold it by reference and see its current value.
  uint32_t count = 3;
  using A = PasskeyAssertion;
  struct Case {
    const char *what;
    std::function<void(A &)> tamper, sign_after;
  } cases[] = {
      {"flags: the user not present",
       [&](A &x) { x.auth_data = a.auth_data(kRp, wa::kFlagUv, count + 1); },
       {}},
      {"flags: not verified, though it was at registration",
       [&](A &x) { x.auth_data = a.auth_data(kRp, wa::kFlagUp, count + 1); },
       {}},
      {"another relying party's hash",
       [&](A &x) {
         x.auth_data = a.auth_data("evil.example", wa::kFlagUp | wa::kFlagUv, count + 1);
       },
       {}},
      {"another relying party than registered",
       [&](A &x) {
         // The request and the hash agree on the other name, so only a comparison with the relying
         // party kept at registration can refuse it.
         x.rp = "other.example";
         x.auth_data = a.auth_data(x.rp, wa::kFlagUp | wa::kFlagUv, count + 1);
       },
       {}},
      {"another challenge in the client data",
       [](A &x) { x.client_data = client_data("webauthn.get", wa::b64url("other")); },
       {}},
      {"a challenge the daemon never gave",
       [](A &x) {
         // Both places carry the same unknown value, so the client data agrees with the request
         // and only the store's record of challenges can tell.
         x.challenge = wa::b64url(std::string(32, 'y'));
         x.client_data = client_data("webauthn.get", x.challenge);
       },
       {}},
      {"a registration's challenge",
       [&](A &x) {
         Factors::Challenge c;
         ASSERT_EQ(store().passkey_begin(kAlice, Factors::Ceremony::create, kNow, &c), Verdict::ok);
         x.challenge = c.challenge;
         x.client_data = client_data("webauthn.get", x.challenge);
       },
       {}},
      {"a registration's type",
       [](A &x) { x.client_data = client_data("webauthn.create", x.challenge); },
       {}},
      {"another origin",
       [](A &x) { x.client_data = client_data("webauthn.get", x.challenge, "https://x.example"); },
       {}},
      {"counter: not grown",
       [&](A &x) { x.auth_data = a.auth_data(kRp, wa::kFlagUp | wa::kFlagUv, count); },
       {}},
      {"counter: back to zero",
       [&](A &x) { x.auth_data = a.auth_data(kRp, wa::kFlagUp | wa::kFlagUv, 0); },
       {}},
      {"signature: a bit flipped", {}, [](A &x) { x.signature[10] ^= 1; }},
      {"signature: over other data", {}, [](A &x) { x.auth_data[36] ^= 1; }},
      {"signature: by another key",
       {},
       [&](A &x) { x.signature = stranger.sign(x.auth_data + wa::sha256(x.client_data)); }},
      {"signature: none", {}, [](A &x) { x.signature.clear(); }},
      {"a credential not the account's",
       [&](A &x) { x.credential = wa::b64url("someone-else's"); },
       {}},
      {"authenticator data cut short", [](A &x) { x.auth_data.resize(36); }, {}},
  };
  // Brings the stored counter to 3, the value the first case is measured against.
  ASSERT_EQ(store().passkey_verify(kAlice, assertion(kAlice, a, count), now_), Verdict::ok);
  for (const Case &c : cases) {
    // Each case in a window of its own, so that the budget never locks.
    now_ += varnexd::kCodeWindowSec;
    EXPECT_EQ(store().passkey_verify(kAlice,
                                     assertion(kAlice, a, count + 1, c.tamper, c.sign_after), now_),
              Verdict::wrong)
        << c.what;
    Factors::Summary sum;
    ASSERT_EQ(store().summary(kAlice, now_, &sum), Verdict::ok);
    // Exactly one, as now_ has moved a whole window on since the case before.
    EXPECT_EQ(sum.failures, 1u) << c.what << ": counted";
    // The same untampered is taken: the case failed for what it changed.
    EXPECT_EQ(store().passkey_verify(kAlice, assertion(kAlice, a, ++count), now_), Verdict::ok)
        << c.what;
  }
  // A challenge is taken once.
  PasskeyAssertion good = assertion(kAlice, a, ++count);
  EXPECT_EQ(store().passkey_verify(kAlice, good, now_), Verdict::ok);
  // The counter has grown and the signature is made anew, so the spent challenge is the only thing
  // wrong.
  good.auth_data = a.auth_data(kRp, wa::kFlagUp | wa::kFlagUv, ++count);
  good.signature = a.sign(good.auth_data + wa::sha256(good.client_data));
  EXPECT_EQ(store().passkey_verify(kAlice, good, now_), Verdict::wrong) << "the challenge again";
  // And only while it is young.
  PasskeyAssertion late = assertion(kAlice, a, ++count);
  // Given at now_ and answered exactly kChallengeSec later, the first second that is too late.
  EXPECT_EQ(store().passkey_verify(kAlice, late, now_ + varnexd::kChallengeSec), Verdict::wrong);
}

TEST_F(PasskeyTest, CountersThatStayZeroAreTakenAndWrongOnesLock) {
  const Authenticator a("ED25519");
  // Registered without the user verified: none asked later either.
  ASSERT_EQ(enrol(kAlice, a, wa::kFlagUp), Verdict::ok);
  // The flags are 1, user present and not verified, set before signing so that the signature
  // holds. A counter need not grow while it has stayed at zero, whereas a fall to zero from a
  // higher value is refused in the test above.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(store().passkey_verify(
                  kAlice,
                  assertion(kAlice, a, 0,
                            [&](PasskeyAssertion &x) { x.auth_data = a.auth_data(kRp, 1, 0); }),
                  kNow),
              Verdict::ok)
        << "a count of zero twice: an authenticator that keeps none";
  // This uses up the whole budget, and the last wrong signature still gets wrong, not locked. All
  // fall at kNow + 1, which is where the lock is counted from below.
  for (int i = 0; i < varnexd::kCodeAttempts; ++i)
    ASSERT_EQ(
        store().passkey_verify(
            kAlice, assertion(kAlice, a, 0, {}, [](PasskeyAssertion &x) { x.signature[0] ^= 1; }),
            kNow + 1),
        Verdict::wrong);
  // Signed correctly, so only the lock can refuse it.
  EXPECT_EQ(store().passkey_verify(kAlice, assertion(kAlice, a, 0), kNow + 2), Verdict::locked);
  // The budget is the one codes share: a right code is not looked at either.
  Factors::Summary sum;
  ASSERT_EQ(store().summary(kAlice, kNow + 2, &sum), Verdict::ok);
  EXPECT_EQ(sum.locked_until, kNow + 1 + varnexd::kCodeLockSec);
  // Nothing enrolled: none.
  EXPECT_EQ(store().passkey_verify(kBob, assertion(kBob, a, 1), kNow), Verdict::none);
}

TEST_F(PasskeyTest, ARightAssertionBindsItsDeviceUntilThePasskeyGoes) {
  // Both are EC keys, so the second needs its own prefix to have an id of its own.
  const Authenticator a("EC"), b("EC", "other-");
  ASSERT_EQ(enrol(kAlice, a), Verdict::ok);
  ASSERT_EQ(enrol(kAlice, b), Verdict::ok);
  const std::string laptop(43, 'L'), phone(43, 'P');
  // Asks a fresh store each time, so the binding is read from what was saved. EXPECT is used
  // because the lambda returns a value.
  const auto bound = [&](const std::string &device) {
    Factors::Summary sum;
    EXPECT_EQ(store().summary(kAlice, kNow, &sum, device), Verdict::ok);
    return sum.bound;
  };
  // A wrong assertion binds nothing.
  EXPECT_EQ(
      store().passkey_verify(
          kAlice, assertion(kAlice, a, 1, {}, [](auto &x) { x.signature[8] ^= 1; }), kNow, laptop),
      Verdict::wrong);
  EXPECT_EQ(bound(laptop), "");
  // The refused assertion above also carried counter 1; this one is still taken, so the refusal
  // left the counter as it was.
  ASSERT_EQ(store().passkey_verify(kAlice, assertion(kAlice, a, 1), kNow, laptop), Verdict::ok);
  ASSERT_EQ(store().passkey_verify(kAlice, assertion(kAlice, b, 1), kNow, phone), Verdict::ok);
  EXPECT_EQ(bound(laptop), a.id());
  // The two devices are kept apart: binding the phone to b leaves the laptop with a.
  EXPECT_EQ(bound(phone), b.id());
  EXPECT_EQ(bound(std::string(43, 'X')), "") << "a device never bound";
  // The last passkey it asserted with is the one it is bound to.
  ASSERT_EQ(store().passkey_verify(kAlice, assertion(kAlice, b, 2), kNow, laptop), Verdict::ok);
  // The laptop moves from a to b; a device has one binding at a time.
  EXPECT_EQ(bound(laptop), b.id());
  // Removing the passkey unbinds its devices.
  bool removed = false;
  ASSERT_EQ(store().remove(kAlice, "passkey", &removed, b.id()), Verdict::ok);
  // Passkey a is still registered and the laptop was once bound to it, but the binding does not
  // fall back to it.
  EXPECT_EQ(bound(laptop), "");
  EXPECT_EQ(bound(phone), "");
}

}  // namespace
