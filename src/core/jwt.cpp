/*
 * Turns a provider's JWK Set into OpenSSL public keys and checks signed ID tokens against them.
 * KeySet::parse does the key work once; read_jwk_entry decides for an entry between a usable key,
 * one to pass over and an error that ends the parse. verify_id_token then runs split, header, key
 * choice, digest choice, signature and claims as a chain in which the first error ends the call.
 * The claims are parsed as JSON only after the signature has verified, while the header has to be
 * read earlier because it picks the key and the digest. A repeated member name is refused in the
 * key set object, its entries, the header and the claims alike, since all four go through
 * collect_jwt_members.
 */
#include "core/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_value.hpp"

namespace tallvane::core::jwt {

// EVP_PKEY is reference counted, so this gives back the one reference the pointer holds.
struct JwkPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using JwtPkey = std::unique_ptr<EVP_PKEY, JwkPkeyFree>;

namespace {

// The key set is fetched from the provider; anything near this size is no key set.
constexpr std::size_t kMaxKeySetTextSize = 1024 * 1024;
// Both bounds apply to the bit length of n as a number, so leading zero bytes do not help a short
// modulus reach the minimum.
constexpr int kMinRsaModulusBits = 2048;
constexpr int kMaxRsaModulusBits = 16384;
// Above the 2^256 that OpenSSL's public check allows.
constexpr std::size_t kMaxRsaExponentBytes = 33;
// Also the length of r and of s in an ES256 signature, as the order of P-256 has 256 bits like its
// field.
constexpr std::size_t kP256CoordinateBytes = 32;
// The nesting limit given to the parser for the key set, the token header and the claims.
constexpr std::uint32_t kJwtJsonMaxDepth = 16;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BignumFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

using JwtPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using JwtBignum = std::unique_ptr<BIGNUM, BignumFree>;

}  // namespace

// Decides which algorithms jwt_digest_for accepts and whether the signature must be turned into
// DER before OpenSSL sees it.
enum class JwkKeyType : std::uint8_t { Rsa, EcP256 };

// Built by read_jwk_entry. In a parsed set pkey is never null, because an entry without a key is
// passed over, and the verifier relies on that.
struct KeySet::Key {
  JwkKeyType type = JwkKeyType::Rsa;
  // Compared with the token's kid only when the set holds more than one key.
  std::optional<std::string> kid;
  // When present, ties the key to one algorithm: an RSA key with alg "RS256" refuses a token that
  // says "RS512".
  std::optional<std::string> alg;
  JwtPkey pkey;
};

namespace {

// An object's members by name; a repeated name is refused, as a reader that
// kept the first or the last could be made to disagree with the signer.
std::expected<std::map<std::string, json::Value>, std::string> collect_jwt_members(
    json::Value object, std::string_view what) {
  std::map<std::string, json::Value> members;
  for (json::Value member : object.children()) {
    auto key = member.key();
    if (!key) return std::unexpected(std::string(what) + " is not valid JSON");
    // emplace leaves the map as it was when the name is already there and says so in second, so
    // {"alg":"a","alg":"b"} fails at its second member.
    if (!members.emplace(std::move(*key), member).second) {
      return std::unexpected(std::string(what) + " repeats a member");
    }
  }
  return members;
}

// Absent: nullopt. Present and a string: its text. Anything else: an error.
std::expected<std::optional<std::string>, std::string> jwt_optional_string(
    const std::map<std::string, json::Value>& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) return std::optional<std::string>();
  auto text = it->second.string();
  if (!text) return std::unexpected(name + " is not a string");
  return std::optional<std::string>(std::move(*text));
}

// A member that must be a base64url text: its decoded bytes, or nullopt.
std::optional<Bytes> jwk_bytes(const std::map<std::string, json::Value>& members,
                               const std::string& name) {
  auto text = jwt_optional_string(members, name);
  // Two layers are tested: the expected fails for a member that is not a string, and the optional
  // inside it is empty for an absent one.
  if (!text || !*text) return std::nullopt;
  auto bytes = base64url_decode(**text, Padding::Forbidden);
  // Zero decoded bytes count as no value, so a caller that gets bytes has at least one.
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// OpenSSL's own check of a public key (RSA: odd modulus and exponent, no
// small factors; EC: the point lies on the curve).
bool jwk_public_check(EVP_PKEY* pkey) {
  JwtPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Returns null for whatever makes the key unusable; read_jwk_entry then passes the entry over
// instead of failing the set.
JwtPkey rsa_key_from_jwk(const std::map<std::string, json::Value>& members) {
  auto n_bytes = jwk_bytes(members, "n");
  auto e_bytes = jwk_bytes(members, "e");
  // The byte counts are bounded before any big number is built, which also keeps the casts to int
  // in range. For n the limit is 16384 / 8 + 1 = 2049 bytes, room for one leading zero byte before
  // a modulus of full size; the exact test in bits follows below.
  if (!n_bytes || !e_bytes || e_bytes->size() > kMaxRsaExponentBytes ||
      n_bytes->size() > static_cast<std::size_t>(kMaxRsaModulusBits / 8) + 1) {
    return nullptr;
  }
  JwtBignum n(BN_bin2bn(n_bytes->data(), static_cast<int>(n_bytes->size()), nullptr));
  JwtBignum e(BN_bin2bn(e_bytes->data(), static_cast<int>(e_bytes->size()), nullptr));
  if (!n || !e) return nullptr;
  // BN_num_bits skips leading zeros: 2049 bytes starting 0x00 0x80 count as 16384 bits and pass,
  // while 256 bytes starting with 0x7f count as 2047 and are refused.
  const int bits = BN_num_bits(n.get());
  if (bits < kMinRsaModulusBits || bits > kMaxRsaModulusBits) return nullptr;

  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder has only kept pointers to n and e until this call copies their values, so both
  // numbers must still be alive and unchanged here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  JwtPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // EVP_PKEY_fromdata allocates a key when the pointer it is given is null, so raw must start as
  // null; pkey takes ownership right after the call.
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  JwtPkey pkey(raw);
  if (!jwk_public_check(pkey.get())) return nullptr;
  return pkey;
}

// Like the RSA reader, returns null for a key to pass over.
JwtPkey p256_key_from_jwk(const std::map<std::string, json::Value>& members) {
  auto x = jwk_bytes(members, "x");
  auto y = jwk_bytes(members, "y");
  // The lengths must be exact because the bytes are copied to fixed places below. A coordinate
  // sent without its leading zero byte has 31 bytes, and the key is passed over.
  if (!x || !y || x->size() != kP256CoordinateBytes || y->size() != kP256CoordinateBytes) {
    return nullptr;
  }
  // The uncompressed point: 0x04, x, y.
  std::array<unsigned char, 1 + 2 * kP256CoordinateBytes> point{};
  // The whole point is 65 bytes: the marker at 0, x at 1 to 32 and y at 33 to 64.
  point[0] = 0x04;
  std::memcpy(point.data() + 1, x->data(), kP256CoordinateBytes);
  std::memcpy(point.data() + 1 + kP256CoordinateBytes, y->data(), kP256CoordinateBytes);
  // OpenSSL's name for P-256. It is a local array because the construct call takes a non-const
  // char pointer.
  char group[] = "prime256v1";
  // These entries point at group and point without copying them, so both arrays must live until
  // EVP_PKEY_fromdata has run. The size 0 for the group name makes OpenSSL measure the string
  // itself.
  std::array<OSSL_PARAM, 3> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  JwtPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.data()) != 1) {
    return nullptr;
  }
  JwtPkey pkey(raw);
  if (!jwk_public_check(pkey.get())) return nullptr;
  return pkey;
}

// One entry of "keys": a usable key, nullopt for a key to pass over, or an
// error for an entry that is no JWK at all.
std::expected<std::optional<KeySet::Key>, std::string> read_jwk_entry(json::Value entry) {
  if (!entry.is_object()) return std::unexpected("key set entry is not an object");
  auto members = collect_jwt_members(entry, "key set entry");
  if (!members) return std::unexpected(std::move(members.error()));
  // From here on nothing fails the set: an entry that cannot be used returns this empty optional.
  std::optional<KeySet::Key> none;

  auto kty = jwt_optional_string(*members, "kty");
  auto kid = jwt_optional_string(*members, "kid");
  auto alg = jwt_optional_string(*members, "alg");
  auto use = jwt_optional_string(*members, "use");
  // kty must be present, whereas kid, alg and use may be absent and only have to be strings when
  // they occur.
  if (!kty || !*kty || !kid || !alg || !use) return none;
  // A key without use is taken as fit for signatures; one with "enc" is passed over.
  if (*use && **use != "sig") return none;

  KeySet::Key key;
  key.kid = std::move(*kid);
  key.alg = std::move(*alg);
  if (**kty == "RSA") {
    key.type = JwkKeyType::Rsa;
    key.pkey = rsa_key_from_jwk(*members);
  } else if (**kty == "EC") {
    auto crv = jwt_optional_string(*members, "crv");
    if (!crv || !*crv || **crv != "P-256") return none;
    key.type = JwkKeyType::EcP256;
    key.pkey = p256_key_from_jwk(*members);
  } else {
    return none;
  }
  // Reached with null when the numbers were missing, out of range or refused by OpenSSL.
  if (!key.pkey) return none;
  return std::optional<KeySet::Key>(std::move(key));
}

}  // namespace

KeySet::KeySet() = default;
KeySet::~KeySet() = default;
KeySet::KeySet(const KeySet&) = default;
KeySet& KeySet::operator=(const KeySet&) = default;
KeySet::KeySet(KeySet&&) noexcept = default;
KeySet& KeySet::operator=(KeySet&&) noexcept = default;

std::size_t KeySet::size() const { return keys_.size(); }

// at() throws std::out_of_range for an index past the end. The reference stays valid while any
// KeySet still shares the key.
const KeySet::Key& KeySet::key(std::size_t index) const { return *keys_.at(index); }

// Keeps the usable keys in the order of the text. A set whose entries are all passed over still
// parses; the empty result then makes verify_id_token fail at the key choice.
std::expected<KeySet, std::string> KeySet::parse(std::string_view jwks_json) {
  if (jwks_json.size() > kMaxKeySetTextSize) return std::unexpected("key set is too large");
  json::ParseOptions options;
  options.max_depth = kJwtJsonMaxDepth;
  auto doc = json::parse(jwks_json, options);
  if (!doc) return std::unexpected("key set is not valid JSON");
  const json::Value root = doc->root();
  if (!root.is_object()) return std::unexpected("key set is not a JSON object");
  auto members = collect_jwt_members(root, "key set");
  if (!members) return std::unexpected(std::move(members.error()));
  auto keys = members->find("keys");
  // Other top-level members are ignored, though they must still have names that do not repeat.
  if (keys == members->end() || !keys->second.is_array()) {
    return std::unexpected("key set has no keys array");
  }
  // Counting before the loop means that at most kMaxKeySetKeys entries reach the costly public key
  // check.
  if (keys->second.size() > kMaxKeySetKeys) return std::unexpected("key set holds too many keys");

  KeySet set;
  for (json::Value entry : keys->second.children()) {
    auto key = read_jwk_entry(entry);
    // The error of the outer expected ends the parse, while an empty optional inside it only skips
    // this entry.
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) set.keys_.push_back(std::make_shared<const Key>(std::move(**key)));
  }
  return set;
}

namespace {

// The two views point into the token text given to split_jwt, which must outlive them; the decoded
// bytes are owned. The encoded lengths are kept because the signature covers the encoded text.
struct JwtParts {
  std::string_view header_b64;
  std::string_view payload_b64;
  Bytes header;
  Bytes payload;
  Bytes signature;
};

std::expected<JwtParts, std::string> split_jwt(std::string_view token) {
  if (token.size() > kMaxTokenSize) return std::unexpected("token is too long");
  const std::size_t first = token.find('.');
  // Without a first dot npos is carried over, as a search from npos + 1 would wrap round to
  // position 0.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Catches too few and too many parts: "a.b" has no second dot, and "a.b.c.d" has a third.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected("token is not three parts");
  }
  JwtParts parts;
  parts.header_b64 = token.substr(0, first);
  // In "abc.def.ghi" the dots are at 3 and 7, so the payload is the 7 - 3 - 1 = 3 characters from
  // 4.
  parts.payload_b64 = token.substr(first + 1, second - first - 1);
  auto header = base64url_decode(parts.header_b64, Padding::Forbidden);
  auto payload = base64url_decode(parts.payload_b64, Padding::Forbidden);
  auto signature = base64url_decode(token.substr(second + 1), Padding::Forbidden);
  if (!header || !payload || !signature) return std::unexpected("token part is not base64url");
  parts.header = std::move(*header);
  parts.payload = std::move(*payload);
  parts.signature = std::move(*signature);
  return parts;
}

// Comes from text whose signature has not been checked yet, so it serves only to pick the key and
// the digest.
struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

std::expected<JwtHeader, std::string> read_jwt_header(const Bytes& bytes) {
  json::ParseOptions options;
  options.max_depth = kJwtJsonMaxDepth;
  auto doc = json::parse(to_string(bytes), options);
  if (!doc || !doc->root().is_object()) return std::unexpected("token header is not a JSON object");
  auto members = collect_jwt_members(doc->root(), "token header");
  if (!members) return std::unexpected(std::move(members.error()));
  // Tested by name alone, so the member is refused whatever its value.
  if (members->contains("crit")) return std::unexpected("token header has critical extensions");
  auto alg = jwt_optional_string(*members, "alg");
  if (!alg || !*alg) return std::unexpected("token header has no alg string");
  auto kid = jwt_optional_string(*members, "kid");
  if (!kid) return std::unexpected("token header kid is not a string");
  // Only the type of typ is checked; its text is not compared with anything.
  if (!jwt_optional_string(*members, "typ")) {
    return std::unexpected("token header typ is not a string");
  }
  return JwtHeader{std::move(**alg), std::move(*kid)};
}

// The pointer returned refers to a key owned by the set, so the set must outlive its use.
std::expected<const KeySet::Key*, std::string> choose_jwt_key(const KeySet& keys,
                                                              const JwtHeader& header) {
  if (keys.empty()) return std::unexpected("key set is empty");
  // A lone key is taken without looking at kid, so a token that names another kid is decided by
  // its signature.
  if (keys.size() == 1) return &keys.key(0);
  if (!header.kid) return std::unexpected("token has no kid and the key set holds several keys");
  const KeySet::Key* chosen = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const KeySet::Key& key = keys.key(i);
    // header.kid has a value here, so a key without a kid never matches.
    if (key.kid != header.kid) continue;
    // The loop goes on after a match just to find this case; taking the first match would make the
    // result depend on the order of the set.
    if (chosen != nullptr) return std::unexpected("several keys have the token's kid");
    chosen = &key;
  }
  if (chosen == nullptr) return std::unexpected("no key has the token's kid");
  return chosen;
}

// The digest of an accepted algorithm on this type of key, else an error.
std::expected<const EVP_MD*, std::string> jwt_digest_for(const KeySet::Key& key,
                                                         std::string_view alg) {
  const EVP_MD* md = nullptr;
  // The key's type is looked at before the token's alg, so a token can only choose among digests
  // that fit the key: "ES256" with an RSA key leaves md null.
  if (key.type == JwkKeyType::Rsa) {
    if (alg == "RS256") md = EVP_sha256();
    if (alg == "RS384") md = EVP_sha384();
    if (alg == "RS512") md = EVP_sha512();
  } else if (alg == "ES256") {
    md = EVP_sha256();
  }
  if (md == nullptr) return std::unexpected("token algorithm is not accepted for the key");
  if (key.alg && *key.alg != alg) return std::unexpected("token algorithm is not the key's");
  return md;
}

// The DER form OpenSSL verifies of a raw r || s ECDSA signature.
std::optional<Bytes> ecdsa_der_from_raw(const Bytes& raw) {
  // With 64 bytes assured, r is bytes 0 to 31 and s is bytes 32 to 63.
  if (raw.size() != 2 * kP256CoordinateBytes) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  JwtBignum r(BN_bin2bn(raw.data(), static_cast<int>(kP256CoordinateBytes), nullptr));
  JwtBignum s(BN_bin2bn(raw.data() + kP256CoordinateBytes, static_cast<int>(kP256CoordinateBytes),
                        nullptr));
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure the unique_ptrs still own
  // them, so they are released only after this test.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();  // owned by sig now
  (void)s.release();
  unsigned char* der = nullptr;
  // With der null the call allocates the buffer itself, which is why OPENSSL_free has to release
  // it. The size varies because DER integers are minimal and signed: two 32-byte numbers need at
  // most 2 + 2 * (2 + 33) = 72 bytes.
  const int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) return std::nullopt;
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

bool jwt_signature_verifies(const KeySet::Key& key, const EVP_MD* md, std::string_view input,
                            const Bytes& signature) {
  Bytes der;
  // Points at the caller's bytes for RSA and at der for EC; der is declared outside the block
  // below so that it is still alive when the signature is verified.
  const Bytes* sig = &signature;
  if (key.type == JwkKeyType::EcP256) {
    auto converted = ecdsa_der_from_raw(signature);
    if (!converted) return false;
    der = std::move(*converted);
    sig = &der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify can return a negative value for an error as well as 0 for a mismatch, so only
  // 1 counts as verified. No RSA padding is set, which leaves OpenSSL's default, PKCS#1 v1.5, the
  // one the RS algorithms use.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// "aud" as a list: a string is one audience; an array must hold strings only.
std::expected<std::vector<std::string>, std::string> jwt_audiences(json::Value aud) {
  // An empty array gives an empty list, in which the caller then fails to find the client.
  std::vector<std::string> out;
  if (aud.is_string()) {
    auto text = aud.string();
    if (!text) return std::unexpected("aud is not a string");
    out.push_back(std::move(*text));
    return out;
  }
  if (!aud.is_array()) return std::unexpected("aud is not a string or an array of strings");
  for (json::Value item : aud.children()) {
    auto text = item.string();
    if (!text) return std::unexpected("aud is not a string or an array of strings");
    out.push_back(std::move(*text));
  }
  return out;
}

// Whether a NumericDate lies after `now`, comparing whole seconds.
std::expected<bool, std::string> jwt_time_after(json::Value value, std::int64_t now) {
  auto number = value.number();
  if (!value.is_number() || !number) return std::unexpected("exp is not a number");
  switch (number->type) {
    case json::Number::Type::Unsigned:
      // A negative now lies before every unsigned value. Testing it first also keeps the cast from
      // turning -1 into a huge number.
      return now < 0 || number->u > static_cast<std::uint64_t>(now);
    case json::Number::Type::Signed:
      return number->i > now;
    case json::Number::Type::Float:
      // Rounding down makes 100.9 count as 100, so it is no longer later than a now of 100.
      return std::floor(number->f) > static_cast<double>(now);
  }
  // Reached only for a type outside the three cases; false makes the caller treat the token as
  // expired.
  return false;
}

// Each check returns at once, so the error names the first claim that failed and no claims are
// handed out unless all checks pass.
std::expected<IdTokenClaims, std::string> read_jwt_claims(const Bytes& bytes,
                                                          const IdTokenRules& rules) {
  json::ParseOptions options;
  options.max_depth = kJwtJsonMaxDepth;
  auto doc = json::parse(to_string(bytes), options);
  if (!doc || !doc->root().is_object())
    return std::unexpected("token claims are not a JSON object");
  auto members = collect_jwt_members(doc->root(), "token claims");
  if (!members) return std::unexpected(std::move(members.error()));

  auto iss = jwt_optional_string(*members, "iss");
  // An absent issuer, one that is not a string and a different one all share this message.
  if (!iss || !*iss || **iss != rules.issuer) return std::unexpected("issuer does not match");

  auto aud_member = members->find("aud");
  if (aud_member == members->end()) return std::unexpected("token has no aud");
  auto audiences = jwt_audiences(aud_member->second);
  if (!audiences) return std::unexpected(std::move(audiences.error()));
  if (std::find(audiences->begin(), audiences->end(), rules.client_id) == audiences->end()) {
    return std::unexpected("audience does not include the client");
  }
  auto azp = jwt_optional_string(*members, "azp");
  if (!azp) return std::unexpected(std::move(azp.error()));
  // This counts entries, not distinct names, so an array that lists the client twice needs azp
  // too.
  if (audiences->size() > 1 && !*azp) {
    return std::unexpected("token has several audiences and no azp");
  }
  if (*azp && **azp != rules.client_id) return std::unexpected("azp is not the client");

  auto exp = members->find("exp");
  if (exp == members->end()) return std::unexpected("token has no exp");
  // There is no allowance for clock difference: an exp of 1000 passes at a now_unix of 999 and
  // fails at 1000.
  auto unexpired = jwt_time_after(exp->second, rules.now_unix);
  if (!unexpired) return std::unexpected(std::move(unexpired.error()));
  if (!*unexpired) return std::unexpected("token has expired");

  auto nonce = jwt_optional_string(*members, "nonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (!*nonce) return std::unexpected("token has no nonce");
  if (!constant_time_equal(**nonce, rules.nonce)) return std::unexpected("nonce does not match");

  auto sub = jwt_optional_string(*members, "sub");
  if (!sub || !*sub || (*sub)->empty()) return std::unexpected("token has no subject");

  IdTokenClaims claims;
  claims.subject = std::move(**sub);
  // Pairs each optional claim with the field it fills, so that all three follow the same rules for
  // null and for wrong types.
  for (auto [name, field] : {std::pair{"email", &claims.email}, std::pair{"name", &claims.name},
                             std::pair{"preferred_username", &claims.preferred_username}}) {
    auto it = members->find(name);
    // Null is skipped like an absent claim, but an empty string is stored as a value.
    if (it == members->end() || it->second.is_null()) continue;
    auto text = it->second.string();
    if (!text) return std::unexpected(std::string(name) + " is not a string");
    *field = std::move(*text);
  }
  return claims;
}

}  // namespace

std::expected<IdTokenClaims, std::string> verify_id_token(std::string_view token,
                                                          const KeySet& keys,
                                                          const IdTokenRules& rules) {
  if (rules.issuer.empty() || rules.client_id.empty() || rules.nonce.empty()) {
    return std::unexpected("issuer, client id and nonce must all be given");
  }
  auto parts = split_jwt(token);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto header = read_jwt_header(parts->header);
  if (!header) return std::unexpected(std::move(header.error()));
  auto key = choose_jwt_key(keys, *header);
  if (!key) return std::unexpected(std::move(key.error()));
  auto md = jwt_digest_for(**key, header->alg);
  if (!md) return std::unexpected(std::move(md.error()));

  // The signature covers the encoded header and payload exactly as sent, with the dot between
  // them: for parts of 20 and 50 characters, the first 71 of the token.
  const std::string_view input =
      token.substr(0, parts->header_b64.size() + 1 + parts->payload_b64.size());
  if (!jwt_signature_verifies(**key, *md, input, parts->signature)) {
    return std::unexpected("signature does not verify");
  }
  return read_jwt_claims(parts->payload, rules);
}

}  // namespace tallvane::core::jwt
