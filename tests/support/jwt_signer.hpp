// tallvane::testing::JwtSigningKey — an identity provider's signing key for
// tests: makes a fresh RSA-2048 or EC P-256 key with OpenSSL, publishes its
// public half as a JWK, and signs compact JWTs (RS256/RS384/RS512, ES256 as
// raw r || s). The free functions below make the tokens an attacker would
// send: "none" with an empty signature, and HS256 keyed with public bytes.
// A key is immutable once made; copies share it; usable from any thread.
// Failures inside OpenSSL abort the test (ADD_FAILURE and an empty result).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::testing {

class JwtSigningKey {
 public:
  // A fresh RSA key (exponent 65537) of `bits` bits with this kid.
  static JwtSigningKey make_rsa(std::string kid, unsigned bits = 2048);
  // A fresh EC key on P-256 with this kid.
  static JwtSigningKey make_ec_p256(std::string kid);
  // One RSA-2048 key per process, made at its first use, under this kid:
  // for tests that need an RSA key but not one of their own, so a test
  // program pays for generating one at most once, and only when it uses it.
  static JwtSigningKey shared_rsa(std::string kid);

  const std::string& kid() const { return kid_; }
  bool is_rsa() const { return rsa_; }

  // The public key as one JWK object: kty, kid, use "sig", n/e or crv/x/y,
  // and "alg" when given. `kid` replaces the key's own kid when given
  // (std::nullopt: the key's kid; an empty text: no kid member at all).
  std::string public_jwk(std::optional<std::string> alg = std::nullopt,
                         std::optional<std::string> kid = std::nullopt) const;
  // The public key as SubjectPublicKeyInfo: PEM text and DER bytes.
  std::string public_pem() const;
  std::string public_der() const;

  // "b64url(header_json).b64url(claims_json).b64url(signature)", signed with
  // `alg` (RS256, RS384 or RS512 for an RSA key; ES256 for an EC key)
  // whatever the header says, so a test can make the header lie.
  std::string sign(std::string_view header_json, std::string_view claims_json,
                   std::string_view alg) const;
  // sign() with the header {"alg": alg, "kid": kid(), "typ": "JWT"}.
  std::string token(std::string_view claims_json, std::string_view alg) const;

 private:
  struct State;
  JwtSigningKey(std::string kid, bool rsa, std::shared_ptr<const State> state);

  std::string kid_;
  bool rsa_ = false;
  std::shared_ptr<const State> state_;
};

// {"keys": [jwk, ...]} from JWK object texts.
std::string jwk_set_json(std::initializer_list<std::string> jwks);

// {"alg": alg, "typ": "JWT"} with "kid" when given.
std::string jwt_header_json(std::string_view alg,
                            std::optional<std::string_view> kid = std::nullopt);

// Base64url without padding of the text's bytes.
std::string base64url_of(std::string_view bytes);

// "b64url(header).b64url(claims)." — an unsigned token (alg "none").
std::string unsigned_jwt(std::string_view header_json, std::string_view claims_json);

// A token whose signature is HMAC-SHA256 under `hmac_key`, e.g. the bytes of
// an RSA public key (the algorithm-confusion attack).
std::string hs256_jwt(std::string_view header_json, std::string_view claims_json,
                      std::string_view hmac_key);

}  // namespace tallvane::testing
