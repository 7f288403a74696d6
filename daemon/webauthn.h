// SPDX-License-Identifier: MIT
// The checks of a passkey's registration and of its assertions, as pure
// functions over what the browser sent: the client data (JSON), the
// authenticator data and the attestation object (CBOR, through libcbor),
// the credential's COSE key (into an OpenSSL key, kept as DER
// SubjectPublicKeyInfo) and the signature (libcrypto). The attestation
// statement itself is not judged: a credential is trusted because a
// signed-in account registered it, not because of who made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnexd::webauthn {

// COSE algorithm numbers taken.
inline constexpr int kEs256 = -7;
inline constexpr int kEdDsa = -8;
inline constexpr int kRs256 = -257;

inline constexpr unsigned char kFlagUp = 0x01;  // user present
inline constexpr unsigned char kFlagUv = 0x04;  // user verified
inline constexpr unsigned char kFlagAt = 0x40;  // attested credential data follows
inline constexpr unsigned char kFlagEd = 0x80;  // extensions follow

inline constexpr size_t kMaxCredentialId = 255;

struct ClientData {
  std::string type, challenge, origin;
  bool cross_origin = false;
};
// nullopt unless json is an object whose type, challenge and origin are
// strings (crossOrigin, when there, a boolean).
std::optional<ClientData> parse_client_data(std::string_view json);

struct AuthData {
  std::string rp_hash;  // 32 bytes
  unsigned char flags = 0;
  uint32_t count = 0;
  // With kFlagAt: the credential and its key.
  std::string credential_id, cose_key;
};
// nullopt when data is short, or carries bytes that are neither the
// attested credential nor extensions as its flags announce.
std::optional<AuthData> parse_auth_data(std::string_view data);

// The authenticator data of an attestation object (a CBOR map with fmt,
// attStmt and authData); nullopt when it is not one.
std::optional<std::string> attested_auth_data(std::string_view attestation_object);

// The COSE key as DER SubjectPublicKeyInfo, *alg its algorithm; nullopt
// for a key of another kind, a point off its curve, an RSA key under 2048
// bits.
std::optional<std::string> cose_to_spki(std::string_view cose, int *alg);

// Whether sig is spki's signature by alg over data.
bool verify(std::string_view spki, int alg, std::string_view data, std::string_view sig);

std::string sha256(std::string_view data);

// base64url without padding, as WebAuthn writes it.
std::string b64url(std::string_view raw);
std::optional<std::string> unb64url(std::string_view text);

}  // namespace varnexd::webauthn
