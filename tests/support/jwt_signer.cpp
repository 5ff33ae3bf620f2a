/*
 * Makes compact JWTs and publishes the matching public key, with OpenSSL generating the keys and
 * the asymmetric signatures. A generated key lives in a State held through a shared pointer to
 * const, so copies of a JwtSigningKey sign and export from the same EVP_PKEY. token() builds a
 * header and hands it to sign(), which joins the encoded header and claims, signs those bytes and
 * appends the encoded signature. The free functions share that joining step and differ in the last
 * segment. Failures are recorded with ADD_FAILURE, which does not stop the test, so callers carry
 * on with an empty or unsigned result.
 */
#include "support/jwt_signer.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"

namespace tallvane::testing {

// Owns the EVP_PKEY. Copying is deleted because two owners would free the same key; a failed
// generation leaves null, which EVP_PKEY_free accepts.
struct JwtSigningKey::State {
  EVP_PKEY* pkey = nullptr;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { EVP_PKEY_free(pkey); }
};

namespace {

std::string signer_b64url(const std::vector<std::uint8_t>& bytes) {
  return core::base64url_encode(bytes);
}

// The big-endian bytes of a BIGNUM parameter, left-padded to `width` when given.
std::vector<std::uint8_t> signer_bn_param(const EVP_PKEY* pkey, const char* name, int width) {
  // Starts as null so that OpenSSL allocates the number, which this function then has to free.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) {
    ADD_FAILURE() << "cannot read key parameter " << name;
    return {};
  }
  // Width 0 takes the shortest form, as RSA n and e need: 65537 becomes the three bytes 01 00 01.
  // EC coordinates pass 32, since one with a leading zero byte would otherwise come out too short.
  const int size = width > 0 ? width : BN_num_bytes(bn);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  if (BN_bn2binpad(bn, out.data(), size) != size) {
    ADD_FAILURE() << "key parameter " << name << " does not fit";
    out.clear();
  }
  BN_free(bn);
  return out;
}

// Null means an unknown algorithm, which sign() refuses. RS256 and ES256 share a digest, so the
// key type has to be checked separately.
const EVP_MD* signer_digest(std::string_view alg) {
  if (alg == "RS256" || alg == "ES256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// The raw r || s form (32 bytes each) of a DER ECDSA signature.
std::vector<std::uint8_t> signer_raw_ecdsa(const std::vector<std::uint8_t>& der) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a local one.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) {
    ADD_FAILURE() << "OpenSSL gave an unreadable ECDSA signature";
    return {};
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig: they are copied out before sig is freed and are not freed
  // themselves.
  ECDSA_SIG_get0(sig, &r, &s);
  std::vector<std::uint8_t> out(64);
  // DER integers vary in length, so each half is padded to 32 bytes: r fills bytes 0 to 31 and s
  // bytes 32 to 63.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    ADD_FAILURE() << "ECDSA signature half does not fit 32 bytes";
    out.clear();
  }
  ECDSA_SIG_free(sig);
  return out;
}

std::string signing_input(std::string_view header_json, std::string_view claims_json) {
  return base64url_of(header_json) + "." + base64url_of(claims_json);
}

}  // namespace

JwtSigningKey::JwtSigningKey(std::string kid, bool rsa, std::shared_ptr<const State> state)
    : kid_(std::move(kid)), rsa_(rsa), state_(std::move(state)) {}

JwtSigningKey JwtSigningKey::make_rsa(std::string kid, unsigned bits) {
  auto state = std::make_shared<State>();
  state->pkey = EVP_RSA_gen(bits);
  if (state->pkey == nullptr) ADD_FAILURE() << "cannot make an RSA key";
  return JwtSigningKey(std::move(kid), true, std::move(state));
}

JwtSigningKey JwtSigningKey::shared_rsa(std::string kid) {
  // A local static is initialised once even when threads race. Its own kid goes unused: two calls
  // with different kids return keys with the same n and e.
  static const JwtSigningKey made = make_rsa("shared");
  return JwtSigningKey(std::move(kid), true, made.state_);
}

JwtSigningKey JwtSigningKey::make_ec_p256(std::string kid) {
  auto state = std::make_shared<State>();
  state->pkey = EVP_EC_gen("P-256");
  if (state->pkey == nullptr) ADD_FAILURE() << "cannot make an EC P-256 key";
  return JwtSigningKey(std::move(kid), false, std::move(state));
}

std::string JwtSigningKey::public_jwk(std::optional<std::string> alg,
                                      std::optional<std::string> kid) const {
  const std::string used_kid = kid.value_or(kid_);
  core::json::Json jwk;
  if (rsa_) {
    jwk["kty"] = "RSA";
    jwk["n"] = signer_b64url(signer_bn_param(state_->pkey, OSSL_PKEY_PARAM_RSA_N, 0));
    jwk["e"] = signer_b64url(signer_bn_param(state_->pkey, OSSL_PKEY_PARAM_RSA_E, 0));
  } else {
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    jwk["x"] = signer_b64url(signer_bn_param(state_->pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32));
    jwk["y"] = signer_b64url(signer_bn_param(state_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
  }
  // A key made with an empty kid also ends up without the member, even when no override is given.
  if (!used_kid.empty()) jwk["kid"] = used_kid;
  jwk["use"] = "sig";
  if (alg) jwk["alg"] = *alg;
  return core::json::dump(jwk);
}

std::string JwtSigningKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_PUBKEY(bio, state_->pkey) == 1) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(size));
  } else {
    ADD_FAILURE() << "cannot write the public key as PEM";
  }
  BIO_free(bio);
  return out;
}

std::string JwtSigningKey::public_der() const {
  unsigned char* der = nullptr;
  // With a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  const int size = i2d_PUBKEY(state_->pkey, &der);
  if (size <= 0) {
    ADD_FAILURE() << "cannot write the public key as DER";
    return {};
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

std::string JwtSigningKey::sign(std::string_view header_json, std::string_view claims_json,
                                std::string_view alg) const {
  const std::string input = signing_input(header_json, claims_json);
  const EVP_MD* md = signer_digest(alg);
  // The comparison refuses a mismatch both ways: ES256 with an RSA key is true == true, RS256 with
  // an EC key is false == false. RS256 with an RSA key gives false == true and passes.
  if (md == nullptr || (alg == "ES256") == rsa_) {
    ADD_FAILURE() << "this key cannot sign with " << alg;
    return input + ".";
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> sig;
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first EVP_DigestSign call only reports the largest possible size. The second writes the
  // signature and sets the real size, which can be smaller for ECDSA, so the buffer is resized
  // again.
  if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, md, nullptr, state_->pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, data, input.size()) == 1) {
    sig.resize(size);
    if (EVP_DigestSign(ctx, sig.data(), &size, data, input.size()) == 1) {
      sig.resize(size);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  if (sig.empty()) {
    ADD_FAILURE() << "signing failed";
    return input + ".";
  }
  // OpenSSL returns ECDSA signatures as DER, while JWS wants the fixed 64-byte form.
  if (!rsa_) sig = signer_raw_ecdsa(sig);
  return input + "." + signer_b64url(sig);
}

std::string JwtSigningKey::token(std::string_view claims_json, std::string_view alg) const {
  return sign(jwt_header_json(alg, kid_), claims_json, alg);
}

std::string jwk_set_json(std::initializer_list<std::string> jwks) {
  // The texts are pasted in unparsed, so each must already be valid JSON. An empty list gives
  // {"keys":[]}.
  std::string out = R"({"keys":[)";
  bool first = true;
  for (const std::string& jwk : jwks) {
    if (!first) out += ",";
    out += jwk;
    first = false;
  }
  return out + "]}";
}

std::string jwt_header_json(std::string_view alg, std::optional<std::string_view> kid) {
  core::json::Json header;
  header["alg"] = std::string(alg);
  // Only nullopt leaves kid out; an empty text is written as an empty kid, unlike in public_jwk().
  if (kid) header["kid"] = std::string(*kid);
  header["typ"] = "JWT";
  return core::json::dump(header);
}

std::string base64url_of(std::string_view bytes) {
  return core::base64url_encode(core::as_bytes(bytes));
}

std::string unsigned_jwt(std::string_view header_json, std::string_view claims_json) {
  return signing_input(header_json, claims_json) + ".";
}

std::string hs256_jwt(std::string_view header_json, std::string_view claims_json,
                      std::string_view hmac_key) {
  const std::string input = signing_input(header_json, claims_json);
  // The MAC covers the encoded text, not the raw JSON, and is HMAC-SHA256 whatever alg the header
  // names.
  const core::Bytes mac =
      core::hmac(core::HashAlgorithm::Sha256, core::as_bytes(hmac_key), core::as_bytes(input));
  return input + "." + core::base64url_encode(mac);
}

}  // namespace tallvane::testing
