// SPDX-License-Identifier: MIT
#include "webauthn.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace varnexd::webauthn {
namespace {

// Turns the bytes of a passkey registration or assertion into checked values, keeping no state
// between calls. At registration, attested_auth_data takes the authenticator data out of the
// attestation object, parse_auth_data splits it and leaves the key as raw COSE bytes, and
// cose_to_spki turns those into DER and an algorithm number. verify takes that pair with the
// signed data and the signature. Malformed input comes back as nullopt or false, and CBOR items
// and keys sit in owning pointers so that the many early returns release them.
struct CborFree {
  // Releasing the root item releases what is nested in it, so pointers from value_at or
  // cbor_map_handle must not outlive the Cbor that holds the map.
  void operator()(cbor_item_t *i) const { cbor_decref(&i); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

// One whole CBOR item at the start of data; *used how many bytes it took.
Cbor load(std::string_view data, size_t *used) {
  cbor_load_result r{};
  Cbor item(cbor_load(reinterpret_cast<cbor_data>(data.data()), data.size(), &r));
  // Bytes after the item are no error here: parse_auth_data goes on from *used, while callers that
  // expect a single item compare it with the input's size. *used is set only on success.
  if (!item || r.error.code != CBOR_ERR_NONE) return nullptr;
  *used = r.read;
  return item;
}

bool is_text(const cbor_item_t *i, std::string_view want) {
  // A chunked (indefinite) string has no single character buffer behind its handle, so
  // definiteness is checked before the bytes are read.
  return cbor_isa_string(i) && cbor_string_is_definite(i) && cbor_string_length(i) == want.size() &&
         std::string_view(reinterpret_cast<const char *>(cbor_string_handle(i)),
                          cbor_string_length(i)) == want;
}

std::optional<std::string> bytes_of(const cbor_item_t *i) {
  // Null is accepted so that a failed value_at look-up can be passed straight in.
  if (i == nullptr || !cbor_isa_bytestring(i) || !cbor_bytestring_is_definite(i))
    return std::nullopt;
  return std::string(reinterpret_cast<const char *>(cbor_bytestring_handle(i)),
                     cbor_bytestring_length(i));
}

// A COSE label or value: an integer within int64's range.
std::optional<int64_t> int_of(const cbor_item_t *i) {
  if (i == nullptr) return std::nullopt;
  const bool neg = cbor_isa_negint(i);
  if (!neg && !cbor_isa_uint(i)) return std::nullopt;
  // CBOR keeps a negative integer as n, meaning -1 - n: kEs256 (-7) arrives as 6, and -1 - 6 = -7.
  // With v at most INT64_MAX the lowest result is INT64_MIN, so neither the cast nor the
  // subtraction overflows.
  const uint64_t v = cbor_get_int(i);
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -1 - static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The value under an integer label of a definite map, or null (also for
// a label given twice: one key must not mean two things).
const cbor_item_t *value_at(const cbor_item_t *map, int64_t label) {
  const cbor_item_t *found = nullptr;
  const cbor_pair *p = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    // A key that is not an integer gives nullopt, which equals no label, so text labels are passed
    // over.
    if (int_of(p[i].key) != label) continue;
    if (found != nullptr) return nullptr;
    found = p[i].value;
  }
  return found;
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey from_params(const char *type, OSSL_PARAM_BLD *bld) {
  // bld stays the caller's; params and ctx are released here on success and failure alike, as both
  // free calls accept null.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

Pkey ec_key(const std::string &x, const std::string &y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // The uncompressed point form: 0x04, then x and y, 65 bytes in all. The builder refers to this
  // buffer rather than copying it, so it must live until from_params has run.
  const std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  Pkey key;
  if (bld != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1)
    key = from_params("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return nullptr;
  // The point must lie on the curve.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? std::move(key) : nullptr;
}

Pkey rsa_key(const std::string &n, const std::string &e) {
  // 256 to 512 bytes is 2048 to 4096 bits, but leading zero bytes count towards the size: 256
  // bytes starting with 0x00 hold at most 2040 bits. BN_num_bits below therefore checks the real
  // width.
  if (n.size() < 256 || n.size() > 512 || e.empty() || e.size() > 8) return nullptr;
  BIGNUM *bn = BN_bin2bn(reinterpret_cast<const unsigned char *>(n.data()),
                         static_cast<int>(n.size()), nullptr);
  BIGNUM *be = BN_bin2bn(reinterpret_cast<const unsigned char *>(e.data()),
                         static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  Pkey key;
  if (bn != nullptr && be != nullptr && bld != nullptr && BN_num_bits(bn) >= 2048 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1)
    key = from_params("RSA", bld);
  // The builder only points at bn and be, so they are freed after from_params has converted them.
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return key;
}

}  // namespace

// The digest is 32 raw bytes, not hex, the same form as AuthData::rp_hash.
std::string sha256(std::string_view data) {
  unsigned char h[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

std::string b64url(std::string_view raw) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes a terminating NUL, which the resize below drops: 32 raw bytes need
  // 44 here and give 43 characters.
  std::string out(sodium_base64_encoded_len(raw.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(raw.data()),
                    raw.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> unb64url(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char *end = nullptr;
  // With an end pointer given, decoding stops at the first foreign character and can still return
  // 0, so end must also have reached the end of text. The null argument means no characters are
  // skipped as ignorable.
  if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<ClientData> parse_client_data(std::string_view json) {
  // Exceptions are turned off, so bad JSON yields a discarded value instead of a throw.
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The pointers lead into j, which must stay alive until ClientData has copied the texts.
  const auto str = [&](const char *k) -> const std::string * {
    const auto it = j.find(k);
    return it == j.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string *>();
  };
  const std::string *type = str("type"), *challenge = str("challenge"), *origin = str("origin");
  if (type == nullptr || challenge == nullptr || origin == nullptr) return std::nullopt;
  ClientData c{*type, *challenge, *origin, false};
  const auto co = j.find("crossOrigin");
  // An absent crossOrigin counts as false, but one that is present with another type, null
  // included, refuses the whole object.
  if (co != j.end()) {
    if (!co->is_boolean()) return std::nullopt;
    c.cross_origin = co->get<bool>();
  }
  return c;
}

std::optional<AuthData> parse_auth_data(std::string_view data) {
  // The fixed part is 32 bytes of hash, 1 of flags and 4 of counter.
  if (data.size() < 37) return std::nullopt;
  AuthData a;
  a.rp_hash = data.substr(0, 32);
  a.flags = static_cast<unsigned char>(data[32]);
  // The counter is big-endian: bytes 00 00 01 02 give 258. The unsigned cast keeps bytes from 0x80
  // up from being sign-extended.
  for (int i = 0; i < 4; ++i) a.count = (a.count << 8) | static_cast<unsigned char>(data[33 + i]);
  std::string_view rest = data.substr(37);
  if ((a.flags & kFlagAt) != 0) {
    // 16 bytes of authenticator identifier, skipped, come before a two-byte big-endian length.
    // With length bytes 00 20 the id is 32 bytes and the key starts at offset 50 of rest.
    if (rest.size() < 18) return std::nullopt;
    const size_t len =
        (static_cast<unsigned char>(rest[16]) << 8) | static_cast<unsigned char>(rest[17]);
    if (len == 0 || len > kMaxCredentialId || rest.size() < 18 + len) return std::nullopt;
    a.credential_id = rest.substr(18, len);
    rest.remove_prefix(18 + len);
    size_t used = 0;
    // The key carries no length of its own, so it is decoded to find where it ends; the raw bytes
    // are kept for cose_to_spki.
    const Cbor key = load(rest, &used);
    if (!key || !cbor_isa_map(key.get())) return std::nullopt;
    a.cose_key = rest.substr(0, used);
    rest.remove_prefix(used);
  }
  if ((a.flags & kFlagEd) != 0) {
    size_t used = 0;
    // Extensions are decoded only to step over them; their content is not kept.
    const Cbor ext = load(rest, &used);
    if (!ext || !cbor_isa_map(ext.get())) return std::nullopt;
    rest.remove_prefix(used);
  }
  // With neither kFlagAt nor kFlagEd set, for instance flags 0x05, the data must be exactly 37
  // bytes.
  if (!rest.empty()) return std::nullopt;
  return a;
}

std::optional<std::string> attested_auth_data(std::string_view attestation_object) {
  size_t used = 0;
  const Cbor obj = load(attestation_object, &used);
  if (!obj || used != attestation_object.size() || !cbor_isa_map(obj.get()) ||
      !cbor_map_is_definite(obj.get()))
    return std::nullopt;
  std::optional<std::string> auth;
  bool fmt = false;
  const cbor_pair *p = cbor_map_handle(obj.get());
  for (size_t i = 0; i < cbor_map_size(obj.get()); ++i) {
    if (is_text(p[i].key, "authData")) {
      // A second authData is refused, so which of two would count never arises.
      if (auth) return std::nullopt;
      auth = bytes_of(p[i].value);
      if (!auth) return std::nullopt;
    } else if (is_text(p[i].key, "fmt")) {
      fmt = cbor_isa_string(p[i].value);
    }
  }
  if (!fmt) return std::nullopt;
  // Still nullopt when the map had no authData.
  return auth;
}

std::optional<std::string> cose_to_spki(std::string_view cose, int *alg) {
  size_t used = 0;
  const Cbor map = load(cose, &used);
  if (!map || used != cose.size() || !cbor_isa_map(map.get()) || !cbor_map_is_definite(map.get()))
    return std::nullopt;
  // Labels 1 and 3 are the key type and algorithm; what the negative labels mean depends on the
  // key type, so they are read inside each branch.
  const auto kty = int_of(value_at(map.get(), 1)), a = int_of(value_at(map.get(), 3));
  if (!kty || !a) return std::nullopt;
  Pkey key;
  // Key type and algorithm must agree: an EC key that names kRs256 matches no branch, leaves key
  // null and is refused below.
  if (*kty == 2 && *a == kEs256) {
    const auto crv = int_of(value_at(map.get(), -1));
    const auto x = bytes_of(value_at(map.get(), -2)), y = bytes_of(value_at(map.get(), -3));
    if (crv == 1 && x && y) key = ec_key(*x, *y);  // P-256
  } else if (*kty == 1 && *a == kEdDsa) {
    const auto crv = int_of(value_at(map.get(), -1));
    const auto x = bytes_of(value_at(map.get(), -2));
    if (crv == 6 && x && x->size() == 32)  // Ed25519
      key.reset(EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(x->data()), 32));
  } else if (*kty == 3 && *a == kRs256) {
    const auto n = bytes_of(value_at(map.get(), -1)), e = bytes_of(value_at(map.get(), -2));
    if (n && e) key = rsa_key(*n, *e);
  }
  if (!key) return std::nullopt;
  unsigned char *der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is copied and then released with
  // OPENSSL_free.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char *>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  *alg = static_cast<int>(*a);
  return out;
}

bool verify(std::string_view spki, int alg, std::string_view data, std::string_view sig) {
  // d2i_PUBKEY advances the pointer it is given, hence a local one.
  const auto *p = reinterpret_cast<const unsigned char *>(spki.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return false;
  const int id = EVP_PKEY_get_base_id(key.get());
  // The stored algorithm must fit the key's actual type before it is allowed to choose the digest.
  if (!((alg == kEs256 && id == EVP_PKEY_EC) || (alg == kEdDsa && id == EVP_PKEY_ED25519) ||
        (alg == kRs256 && id == EVP_PKEY_RSA)))
    return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so it takes a null digest and works only through the one-shot
  // EVP_DigestVerify. Results are compared with 1 because OpenSSL may also report errors as
  // negative values, which would otherwise read as true.
  const bool ok =
      ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, alg == kEdDsa ? nullptr : EVP_sha256(), nullptr,
                           key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace varnexd::webauthn
