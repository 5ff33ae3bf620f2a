// core::jwt — verification of an OpenID Connect ID token (a signed JWT in the
// compact form) against the provider's published key set (a JWK Set). Only
// asymmetric signatures are accepted: RSA PKCS#1 v1.5 (RS256, RS384, RS512)
// and ECDSA on P-256 (ES256). "none" and the HMAC algorithms are refused,
// because a key set is public and an HMAC "keyed" from it proves nothing.
// Failures are short English descriptions that hold no token or key material.
// Thread-safety: a KeySet is immutable once parsed; verify_id_token may be
// called from many threads at once with the same KeySet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::core::jwt {

// Longest token text accepted (bytes); longer texts are refused unread.
inline constexpr std::size_t kMaxTokenSize = 16 * 1024;
// Most entries a key set's "keys" array may hold, counted before any is skipped.
inline constexpr std::size_t kMaxKeySetKeys = 100;

// The verification keys of one provider. Parsed from the JWK Set JSON
// ({"keys": [...]}, duplicate member names refused):
//   - kty "RSA" with n and e (base64url, unpadded); the modulus must have
//     2048 to 16384 bits;
//   - kty "EC" with crv "P-256" and x, y of 32 bytes each, a point on the curve;
//   - each with its optional kid, alg and use (strings when present).
// Skipped without failing the set: other key types (oct, OKP, ...), other
// curves, keys whose use is not "sig", and keys whose members are missing,
// of the wrong JSON type or out of the ranges above. An error: a text that is
// not JSON, not an object, without a "keys" array, with an entry that is not
// an object, or with more than kMaxKeySetKeys entries.
// Copying shares the parsed keys (cheap).
class KeySet {
 public:
  struct Key;  // one usable key; defined where it is used

  KeySet();
  ~KeySet();
  KeySet(const KeySet&);
  KeySet& operator=(const KeySet&);
  KeySet(KeySet&&) noexcept;
  KeySet& operator=(KeySet&&) noexcept;

  static std::expected<KeySet, std::string> parse(std::string_view jwks_json);

  // The number of usable keys (skipped keys not counted).
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // REQUIRES: index < size(). For the verifier.
  const Key& key(std::size_t index) const;

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// What the caller expects of the token. Empty issuer, client_id or nonce are
// refused outright, so a caller that forgot one cannot accept any value.
struct IdTokenRules {
  std::string issuer;     // compared with "iss" byte for byte
  std::string client_id;  // must be among "aud"; equal to "azp" when present
  std::string nonce;      // the nonce sent with the authorization request
  std::int64_t now_unix = 0;
};

// The claims a sign-in uses. An optional claim that is absent or JSON null is
// nullopt; any other non-string value fails the token.
struct IdTokenClaims {
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
};

// The checks, in order:
//  1. the token is at most kMaxTokenSize bytes and has three parts separated
//     by "." that each decode as base64url without padding;
//  2. the header is a JSON object with a string "alg" (optional string "kid"
//     and "typ"); a "crit" member is refused, since no extension is understood;
//  3. key choice: an empty set fails; one key is that key; with several, the
//     key whose kid equals the header's kid (a missing kid, an unknown kid or
//     a kid shared by several keys fails);
//  4. the algorithm fits the key: RSA keys RS256/RS384/RS512, EC P-256 keys
//     ES256; "none" and every other algorithm fail; a key naming an alg must
//     name the token's;
//  5. the signature verifies over "header.payload" as sent (ES256: exactly
//     64 bytes, r || s);
//  6. the claims are a JSON object: "iss" equals rules.issuer; "aud" is a
//     string or an array of strings that contains rules.client_id; with more
//     than one audience "azp" is required, and a present "azp" equals
//     rules.client_id; "exp" is a number whose whole seconds are later than
//     rules.now_unix; "nonce" equals rules.nonce; "sub" is a non-empty string.
std::expected<IdTokenClaims, std::string> verify_id_token(std::string_view token,
                                                          const KeySet& keys,
                                                          const IdTokenRules& rules);

}  // namespace tallvane::core::jwt
