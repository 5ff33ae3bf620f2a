/*
 * Signs ID tokens with test keys, changes one thing at a time and checks whether verify_id_token
 * accepts them against a parsed KeySet and a set of expected values. Claims start from one valid
 * object, which a case may edit before it is written and signed. Acceptance tests look at the
 * claims returned; refusal tests look for a phrase in the error, so a token refused for another
 * reason fails too. Further tests cover which published keys a set keeps, what text is no key set
 * at all, and copying and sharing a set between threads. The signing keys are static and exist
 * while the suite runs.
 */
#include "core/jwt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_write.hpp"
#include "support/jwt_signer.hpp"

namespace tallvane::core::jwt {
namespace {

using testing::jwk_set_json;
using testing::jwt_header_json;
using testing::JwtSigningKey;

// A fixed time handed to the verifier through the rules. The exp and iat claims are set relative
// to it, so results don't depend on the clock of the machine.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kIssuer = "https://id.example.test/realms/books";
constexpr std::string_view kClient = "tallvane-web";
constexpr std::string_view kNonce = "n-0S6_WzA2Mj";

IdTokenRules standard_rules() {
  // The values are positional: issuer, client, nonce, time. Each call returns a fresh copy, so a
  // case can change its rules without affecting the next.
  return IdTokenRules{std::string(kIssuer), std::string(kClient), std::string(kNonce), kNow};
}

// A valid claims object; `edit` changes it for one case.
std::string claims_with(const std::function<void(json::Json&)>& edit = {}) {
  json::Json claims = json::Json::object();
  claims["iss"] = kIssuer;
  claims["sub"] = "248289761001";
  claims["aud"] = kClient;
  claims["exp"] = kNow + 600;
  claims["iat"] = kNow - 10;
  claims["nonce"] = kNonce;
  claims["email"] = "janneke@example.test";
  claims["name"] = "Janneke de Vries";
  claims["preferred_username"] = "janneke";
  // Runs after the defaults are set, so an edit can replace or erase a claim as well as add one.
  // The test is needed because calling an empty std::function throws.
  if (edit) edit(claims);
  return json::dump(claims);
}

// The signing keys are costly to make; one pair serves the whole suite.
class JwtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The names given here are the kids that hand-written headers in the cases repeat as literals;
    // changing one means changing those too.
    rsa_ = new JwtSigningKey(JwtSigningKey::make_rsa("rsa-1"));
    ec_ = new JwtSigningKey(JwtSigningKey::make_ec_p256("ec-1"));
    other_rsa_ = new JwtSigningKey(JwtSigningKey::make_rsa("rsa-2"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete other_rsa_;
  }

  // Dereferences a pointer that is set in SetUpTestSuite, so it must not be called while static
  // objects are initialised or after the suite has been torn down.
  static const JwtSigningKey& rsa() { return *rsa_; }
  static const JwtSigningKey& ec() { return *ec_; }
  static const JwtSigningKey& other_rsa() { return *other_rsa_; }

  // The provider's published set: both RSA keys and the EC key.
  static KeySet full_set() {
    auto set = KeySet::parse(
        jwk_set_json({rsa().public_jwk(), ec().public_jwk(), other_rsa().public_jwk()}));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
    // here and an empty set is returned in its place.
    EXPECT_TRUE(set) << set.error();
    return set ? *set : KeySet();
  }
  static KeySet set_of(std::initializer_list<std::string> jwks) {
    auto set = KeySet::parse(jwk_set_json(jwks));
    EXPECT_TRUE(set) << set.error();
    return set ? *set : KeySet();
  }

 private:
  static inline JwtSigningKey* rsa_ = nullptr;
  static inline JwtSigningKey* ec_ = nullptr;
  static inline JwtSigningKey* other_rsa_ = nullptr;
};

TEST_F(JwtTest, EveryAcceptedAlgorithmVerifiesAndGivesTheClaims) {
  const KeySet keys = full_set();
  ASSERT_EQ(keys.size(), 3u);
  struct Case {
    const JwtSigningKey* key;
    std::string_view alg;
  };
  // The two RSA keys sit in the same set, so the RS256 case for other_rsa also shows that the kid
  // picks the right one.
  for (const Case& c : {Case{&rsa(), "RS256"}, Case{&rsa(), "RS384"}, Case{&rsa(), "RS512"},
                        Case{&other_rsa(), "RS256"}, Case{&ec(), "ES256"}}) {
    SCOPED_TRACE(std::string(c.alg) + " " + c.key->kid());
    auto claims = verify_id_token(c.key->token(claims_with(), c.alg), keys, standard_rules());
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->subject, "248289761001");
    EXPECT_EQ(claims->email, "janneke@example.test");
    EXPECT_EQ(claims->name, "Janneke de Vries");
    EXPECT_EQ(claims->preferred_username, "janneke");
  }
}

TEST_F(JwtTest, AcceptsTheEdgesOfTheClaimRules) {
  struct Case {
    std::string_view name;
    std::function<void(json::Json&)> edit;
  };
  // These lie just inside the limits that the refusal cases lie just outside. An exp of now + 1
  // passes and exactly now is expired. A fraction doesn't help: now + 1.5 passes, but now + 0.9 is
  // refused as if it were now.
  const Case cases[] = {
      {"exp one second ahead", [](json::Json& c) { c["exp"] = kNow + 1; }},
      {"exp as a fraction", [](json::Json& c) { c["exp"] = static_cast<double>(kNow) + 1.5; }},
      {"aud array with the client alone", [](json::Json& c) { c["aud"] = {kClient}; }},
      {"several aud with azp = client",
       [](json::Json& c) {
         c["aud"] = {"other-service", kClient};
         // With several audiences azp is required and must be the client; with a single one it may
         // be left out, but is still checked when present.
         c["azp"] = kClient;
       }},
      {"one aud with azp = client", [](json::Json& c) { c["azp"] = kClient; }},
      {"unknown claims", [](json::Json& c) { c["acr"] = "urn:mace:incommon:iap:silver"; }},
  };
  const KeySet keys = full_set();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims =
        verify_id_token(rsa().token(claims_with(c.edit), "RS256"), keys, standard_rules());
    EXPECT_TRUE(claims) << claims.error();
  }
}

TEST_F(JwtTest, OptionalClaimsAbsentOrNullAreEmpty) {
  // Covers both ways of having no value: two claims are erased and one is an explicit null. Either
  // must give nullopt, not an empty string or a refusal.
  const std::string body = claims_with([](json::Json& c) {
    c.erase("email");
    c["name"] = nullptr;
    c.erase("preferred_username");
  });
  auto claims = verify_id_token(ec().token(body, "ES256"), full_set(), standard_rules());
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->subject, "248289761001");
  EXPECT_EQ(claims->email, std::nullopt);
  EXPECT_EQ(claims->name, std::nullopt);
  EXPECT_EQ(claims->preferred_username, std::nullopt);
}

TEST_F(JwtTest, OneKeyInTheSetIsUsedWhateverTheKid) {
  const KeySet keys = set_of({rsa().public_jwk()});
  const std::string body = claims_with();
  // The first header has no kid and the second names a kid that the set lacks. With several keys
  // both would be refused, since nothing would say which key to try.
  for (const std::string& token :
       {rsa().sign(jwt_header_json("RS256"), body, "RS256"),
        rsa().sign(jwt_header_json("RS256", "rotated-away"), body, "RS256")}) {
    auto claims = verify_id_token(token, keys, standard_rules());
    EXPECT_TRUE(claims) << claims.error();
  }
  // ...but the key must still be the one that signed.
  EXPECT_FALSE(verify_id_token(other_rsa().token(body, "RS256"), keys, standard_rules()));
}

// What a provider, a network attacker or a careless caller might hand over;
// each must be refused with a description that names the reason.
TEST_F(JwtTest, RefusesEveryFaultyToken) {
  // Tokens and key sets are functions, so they are made inside the loop, under the trace that
  // names the case. A case that gives no keys gets the full set, and one without rules_edit gets
  // the standard rules.
  struct Case {
    std::string_view name;
    std::function<std::string()> token;
    // Part of the expected error text, searched for as a substring.
    std::string_view reason;
    std::function<KeySet()> keys = &JwtTest::full_set;
    std::function<void(IdTokenRules&)> rules_edit = {};
  };
  auto edited = [](std::function<void(json::Json&)> edit) {
    // The edit is captured by value because the returned function runs later, after the parameter
    // of the outer lambda is gone.
    return [edit] { return rsa().token(claims_with(edit), "RS256"); };
  };
  auto header_b64 = [](std::string_view header) { return testing::base64url_of(header); };
  // A valid token that the form and signature cases cut up. The header ends before dot1, the
  // claims lie between the dots and the signature follows dot2.
  const std::string good = rsa().token(claims_with(), "RS256");
  const std::size_t dot1 = good.find('.');
  const std::size_t dot2 = good.find('.', dot1 + 1);

  const std::vector<Case> cases = {
      // Claims.
      {"wrong issuer", edited([](json::Json& c) { c["iss"] = "https://id.example.test/realms"; }),
       "issuer does not match"},
      {"issuer with trailing slash",
       edited([](json::Json& c) { c["iss"] = std::string(kIssuer) + "/"; }),
       "issuer does not match"},
      {"no issuer", edited([](json::Json& c) { c.erase("iss"); }), "issuer does not match"},
      {"aud without the client", edited([](json::Json& c) { c["aud"] = "someone-else"; }),
       "audience does not include the client"},
      {"aud array without the client", edited([](json::Json& c) {
         c["aud"] = {"a", "b"};
         // azp is valid here, so the refusal can come only from the audience list.
         c["azp"] = kClient;
       }),
       "audience does not include the client"},
      {"no aud", edited([](json::Json& c) { c.erase("aud"); }), "no aud"},
      {"aud a number", edited([](json::Json& c) { c["aud"] = 7; }), "aud is not"},
      {"aud array holding a number", edited([](json::Json& c) {
         // The client is in the list, yet one element that is not a string spoils the whole claim.
         c["aud"] = {kClient, 7};
       }),
       "aud is not"},
      {"several aud without azp", edited([](json::Json& c) {
         c["aud"] = {kClient, "other-service"};
       }),
       "no azp"},
      {"azp not the client", edited([](json::Json& c) {
         c["aud"] = {kClient, "other-service"};
         // The client is among the audiences and azp names another of them; being listed in aud is
         // not enough for azp.
         c["azp"] = "other-service";
       }),
       "azp is not the client"},
      {"azp not the client with one aud", edited([](json::Json& c) { c["azp"] = "x"; }),
       "azp is not the client"},
      {"exp equal to now", edited([](json::Json& c) { c["exp"] = kNow; }), "expired"},
      {"exp before now", edited([](json::Json& c) { c["exp"] = kNow - 3600; }), "expired"},
      {"exp a fraction within now",
       edited([](json::Json& c) { c["exp"] = static_cast<double>(kNow) + 0.9; }), "expired"},
      {"exp negative", edited([](json::Json& c) { c["exp"] = -5; }), "expired"},
      {"no exp", edited([](json::Json& c) { c.erase("exp"); }), "no exp"},
      {"exp a string", edited([](json::Json& c) { c["exp"] = std::to_string(kNow + 600); }),
       "exp is not a number"},
      {"wrong nonce", edited([](json::Json& c) { c["nonce"] = "n-replayed"; }),
       "nonce does not match"},
      {"nonce differing in its last byte",
       edited([](json::Json& c) { c["nonce"] = std::string(kNonce.substr(0, 11)) + "k"; }),
       "nonce does not match"},
      {"no nonce", edited([](json::Json& c) { c.erase("nonce"); }), "no nonce"},
      {"nonce not a string", edited([](json::Json& c) { c["nonce"] = 12; }), "nonce is not"},
      {"no sub", edited([](json::Json& c) { c.erase("sub"); }), "no subject"},
      {"empty sub", edited([](json::Json& c) { c["sub"] = ""; }), "no subject"},
      {"sub a number", edited([](json::Json& c) { c["sub"] = 42; }), "no subject"},
      {"email a number", edited([](json::Json& c) { c["email"] = 42; }), "email is not"},
      {"duplicate claim",
       [] {
         // A Json object can't hold the same member twice, so the second sub is put into the text,
         // right after the opening brace. The signature covers the altered text and is valid,
         // which leaves the repetition as the reason to refuse.
         return rsa().sign(jwt_header_json("RS256", "rsa-1"),
                           claims_with().insert(1, R"("sub":"admin",)"), "RS256");
       },
       "repeats a member"},
      {"claims not JSON",
       [] { return rsa().sign(jwt_header_json("RS256", "rsa-1"), "{\"sub\":", "RS256"); },
       "claims are not a JSON object"},
      {"claims an array",
       [] { return rsa().sign(jwt_header_json("RS256", "rsa-1"), "[1]", "RS256"); },
       "claims are not a JSON object"},
      // Key choice.
      {"unknown kid with several keys",
       [] { return rsa().sign(jwt_header_json("RS256", "rsa-9"), claims_with(), "RS256"); },
       "no key has the token's kid"},
      {"no kid with several keys",
       [] { return rsa().sign(jwt_header_json("RS256"), claims_with(), "RS256"); }, "no kid"},
      {"kid of another key",
       [] { return rsa().sign(jwt_header_json("RS256", "rsa-2"), claims_with(), "RS256"); },
       "signature does not verify"},
      {"empty key set", [] { return rsa().token(claims_with(), "RS256"); }, "key set is empty",
       [] { return *KeySet::parse(R"({"keys":[]})"); }},
      {"kid shared by two keys", [] { return rsa().token(claims_with(), "RS256"); }, "several keys",
       [] {
         // Both RSA keys are published under the kid rsa-1. The set itself parses; the refusal
         // comes when a token asks for that kid and the choice is ambiguous.
         return set_of({rsa().public_jwk(), other_rsa().public_jwk(std::nullopt, "rsa-1")});
       }},
      // Algorithms.
      {"alg none, empty signature",
       [] { return testing::unsigned_jwt(jwt_header_json("none", "rsa-1"), claims_with()); },
       "not accepted"},
      {"alg none with a single key",
       [] { return testing::unsigned_jwt(jwt_header_json("none"), claims_with()); }, "not accepted",
       [] { return set_of({rsa().public_jwk()}); }},
      {"HS256 keyed with the RSA key's PEM",
       [] {
         // The MAC is correct for the public key text used as its secret, so the refusal must rest
         // on the algorithm. The key decides which algorithms are possible, not the token's
         // header.
         return testing::hs256_jwt(jwt_header_json("HS256", "rsa-1"), claims_with(),
                                   rsa().public_pem());
       },
       "not accepted"},
      {"HS256 keyed with the RSA key's DER",
       [] {
         // This header has no kid, so the case uses a set of one key; with the full set the
         // missing kid could be the reason for the refusal.
         return testing::hs256_jwt(jwt_header_json("HS256"), claims_with(), rsa().public_der());
       },
       "not accepted", [] { return set_of({rsa().public_jwk()}); }},
      {"HS256 keyed with the JWK text",
       [] {
         return testing::hs256_jwt(jwt_header_json("HS256"), claims_with(), rsa().public_jwk());
       },
       "not accepted", [] { return set_of({rsa().public_jwk()}); }},
      {"alg other than the key's alg", [] { return rsa().token(claims_with(), "RS256"); },
       "not the key's", [] { return set_of({rsa().public_jwk("RS512")}); }},
      {"RS256 token against an EC key",
       [] { return rsa().sign(jwt_header_json("RS256", "ec-1"), claims_with(), "RS256"); },
       "not accepted"},
      {"ES256 header against an RSA key",
       [] { return ec().sign(jwt_header_json("ES256", "rsa-1"), claims_with(), "ES256"); },
       "not accepted"},
      {"PS256",
       [] { return rsa().sign(jwt_header_json("PS256", "rsa-1"), claims_with(), "RS256"); },
       "not accepted"},
      {"alg in another case",
       [] { return rsa().sign(jwt_header_json("rs256", "rsa-1"), claims_with(), "RS256"); },
       "not accepted"},
      {"RS384 signature under an RS256 header",
       [] { return rsa().sign(jwt_header_json("RS256", "rsa-1"), claims_with(), "RS384"); },
       "signature does not verify"},
      // Signature.
      {"tampered payload",
       [=] {
         const std::string admin =
             testing::base64url_of(claims_with([](json::Json& c) { c["sub"] = "1"; }));
         // The first piece ends with the first dot and the last begins with the second, so the new
         // claims land between the old header and the old signature.
         return good.substr(0, dot1 + 1) + admin + good.substr(dot2);
       },
       "signature does not verify"},
      {"tampered signature",
       [=] {
         std::string t = good;
         // A character well inside the signature is changed. The last one may hold unused padding
         // bits, and a change there might leave the decoded bytes the same.
         char& c = t[dot2 + 20];
         c = c == 'A' ? 'B' : 'A';
         return t;
       },
       "signature does not verify"},
      {"signature of another token",
       [=] {
         const std::string other =
             rsa().token(claims_with([](json::Json& c) { c["sub"] = "2"; }), "RS256");
         // The inner find gives the first dot and the outer one the second, so this appends the
         // dot and signature of a token with other claims. The signature is genuine, but over
         // different text.
         return good.substr(0, dot2) + other.substr(other.find('.', other.find('.') + 1));
       },
       "signature does not verify"},
      {"ES256 signature in DER form",
       [] {
         // Header and claims stay as signed. JWS wants r and s as 64 plain bytes, so the DER
         // wrapping must be refused for its form alone. Its length byte 0x44 is 68: two integers
         // of 2 + 32 bytes.
         const std::string t = ec().token(claims_with(), "ES256");
         // 0x30 0x44 0x02 0x20 r 0x02 0x20 s: a DER form of 70 bytes instead of 64.
         std::string der =
             "\x30\x44\x02\x20" + std::string(32, '\x11') + "\x02\x20" + std::string(32, '\x22');
         return t.substr(0, t.rfind('.') + 1) + testing::base64url_of(der);
       },
       "signature does not verify"},
      {"ES256 signature all zero",
       [] {
         // The length is right, so a length check lets this through; ECDSA requires r and s to be
         // at least 1.
         const std::string t = ec().token(claims_with(), "ES256");
         return t.substr(0, t.rfind('.') + 1) + testing::base64url_of(std::string(64, '\0'));
       },
       "signature does not verify"},
      // Form.
      {"oversized token",
       [] {
         // The filler alone takes 17,408 bytes, or 23,211 characters in base64url. The token is
         // otherwise valid and properly signed, so its size is the sole reason to refuse it.
         return rsa().token(
             claims_with([](json::Json& c) { c["filler"] = std::string(17 * 1024, 'x'); }),
             "RS256");
       },
       "too long"},
      {"two parts", [=] { return good.substr(0, dot2); }, "three parts"},
      {"four parts", [=] { return good + ".AAAA"; }, "three parts"},
      {"empty text", [] { return std::string(); }, "three parts"},
      {"padding in a part", [=] { return good.substr(0, dot1) + "=" + good.substr(dot1); },
       "base64url"},
      {"standard base64 alphabet", [=] { return "+/" + good.substr(2); }, "base64url"},
      {"blank in a part", [=] { return good.substr(0, dot1) + " " + good.substr(dot1); },
       "base64url"},
      {"header not JSON", [=] { return header_b64("{\"alg\":\"RS256\"") + good.substr(dot1); },
       "header is not a JSON object"},
      {"header a string", [=] { return header_b64("\"RS256\"") + good.substr(dot1); },
       "header is not a JSON object"},
      {"duplicate alg in header",
       [] {
         // A reader that keeps the first alg would see RS256 and one that keeps the last would see
         // none. Refusing the repetition avoids having to choose.
         return rsa().sign(R"({"alg":"RS256","kid":"rsa-1","alg":"none"})", claims_with(), "RS256");
       },
       "repeats a member"},
      {"header without alg",
       [] { return rsa().sign(R"({"kid":"rsa-1"})", claims_with(), "RS256"); }, "no alg"},
      {"kid a number",
       [] { return rsa().sign(R"({"alg":"RS256","kid":1})", claims_with(), "RS256"); },
       "kid is not a string"},
      {"critical extension",
       [] {
         // In JWS, crit lists header members the receiver must understand, and a token with an
         // entry it doesn't support has to be refused even when the signature is valid.
         return rsa().sign(R"({"alg":"RS256","kid":"rsa-1","crit":["exp"],"exp":1})", claims_with(),
                           "RS256");
       },
       "critical"},
      // Careless callers.
      {"caller without a nonce", [] { return rsa().token(claims_with(), "RS256"); },
       "must all be given", &JwtTest::full_set, [](IdTokenRules& r) { r.nonce.clear(); }},
      {"caller without a client id",
       [] { return rsa().token(claims_with([](json::Json& c) { c["aud"] = ""; }), "RS256"); },
       "must all be given", &JwtTest::full_set, [](IdTokenRules& r) { r.client_id.clear(); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = c.token();
    const KeySet keys = c.keys();
    IdTokenRules rules = standard_rules();
    if (c.rules_edit) c.rules_edit(rules);
    auto claims = verify_id_token(token, keys, rules);
    if (claims) {
      ADD_FAILURE() << "accepted, subject " << claims->subject;
      // Moves on to the next case, as a result that holds claims has no error to inspect. The
      // failure is already recorded, and the rest of the table still runs.
      continue;
    }
    EXPECT_NE(claims.error().find(c.reason), std::string::npos) << claims.error();
    // The description carries nothing of the token.
    const std::string last_part = token.substr(token.rfind('.') + 1);
    // Short parts are left out because find on an empty string matches at 0, which would fail the
    // unsigned tokens. In a text without dots, rfind gives npos and npos + 1 wraps to 0, so the
    // whole text is taken.
    if (last_part.size() > 4) {
      EXPECT_EQ(claims.error().find(last_part), std::string::npos);
    }
    // This is the default subject from claims_with, which must not leak into an error text either.
    EXPECT_EQ(claims.error().find("248289761001"), std::string::npos);
  }
}

TEST_F(JwtTest, KeySetSkipsKeysItCannotUse) {
  const std::string rsa_jwk = rsa().public_jwk();
  json::Json ec_jwk = json::Json::parse(ec().public_jwk());
  json::Json off_curve = ec_jwk;
  std::string y = off_curve["y"].get<std::string>();
  // Picks whichever letter differs, so y does change. Its length stays right, but the point no
  // longer satisfies the curve equation.
  y[5] = y[5] == 'A' ? 'B' : 'A';
  off_curve["y"] = y;
  off_curve["kid"] = "off-curve";
  json::Json short_x = ec_jwk;
  // A P-256 coordinate takes 32 bytes; this one has 31.
  short_x["x"] = testing::base64url_of(std::string(31, '\x01'));
  json::Json short_rsa = json::Json::parse(rsa_jwk);
  // The first 1024 bits of the modulus.
  const std::string n = short_rsa["n"].get<std::string>();
  // 170 characters carry 1020 bits. Q is 010000 in base64url: its first four bits complete 1024
  // and the last two are zero padding, so the text decodes to exactly 128 bytes.
  short_rsa["n"] = n.substr(0, 170) + "Q";
  json::Json enc_rsa = json::Json::parse(other_rsa().public_jwk());
  enc_rsa["use"] = "enc";
  json::Json kid_number = json::Json::parse(other_rsa().public_jwk());
  // Like enc_rsa, this is a usable key apart from one member. A kid of the wrong type drops the
  // key instead of being treated as absent.
  kid_number["kid"] = 5;

  const std::string set = jwk_set_json({
      R"({"kty":"oct","kid":"hmac","k":"c2VjcmV0"})",
      R"({"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})",
      R"({"kty":"EC","crv":"P-384","kid":"p384","x":"AAAA","y":"AAAA"})",
      R"({"kty":"RSA","kid":"no-e","n":"AQAB"})",
      R"({"kid":"no-kty"})",
      json::dump(off_curve),
      json::dump(short_x),
      json::dump(short_rsa),
      json::dump(enc_rsa),
      json::dump(kid_number),
      rsa_jwk,
      ec().public_jwk(),
  });
  auto keys = KeySet::parse(set);
  ASSERT_TRUE(keys) << keys.error();
  // Ten of the twelve entries are dropped without failing the parse. short_x and short_rsa still
  // carry the kids of the good keys, so if either were kept, the lookups below would find several
  // keys and refuse valid tokens.
  EXPECT_EQ(keys->size(), 2u);
  // The two usable keys are the ones that remain.
  EXPECT_TRUE(verify_id_token(rsa().token(claims_with(), "RS256"), *keys, standard_rules()));
  EXPECT_TRUE(verify_id_token(ec().token(claims_with(), "ES256"), *keys, standard_rules()));
  // Its key was offered twice, once for encryption and once with a numeric kid; the refusal
  // confirms that neither copy was kept.
  EXPECT_FALSE(verify_id_token(other_rsa().token(claims_with(), "RS256"), *keys, standard_rules()));
}

TEST_F(JwtTest, RsaKeysShorterThan2048BitsAreNotUsed) {
  const JwtSigningKey weak = JwtSigningKey::make_rsa("weak", 1024);
  auto keys = KeySet::parse(jwk_set_json({weak.public_jwk()}));
  ASSERT_TRUE(keys) << keys.error();
  // The parse succeeds with nothing usable in it, so the problem shows up at verification, with
  // the same error as for an empty set.
  EXPECT_EQ(keys->size(), 0u);
  auto claims = verify_id_token(weak.token(claims_with(), "RS256"), *keys, standard_rules());
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error(), "key set is empty");
}

TEST_F(JwtTest, KeySetRefusesWhatIsNoKeySet) {
  std::string hundred_and_one = R"({"keys":[)";
  // The loop runs from 0 to 100 inclusive, which makes 101 entries, with a comma before each but
  // the first.
  for (int i = 0; i <= 100; ++i) hundred_and_one += std::string(i ? "," : "") + R"({"kty":"oct"})";
  hundred_and_one += "]}";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view reason;
  };
  // Unlike an entry with an unusable key, which is skipped, these faults make the whole text fail:
  // broken JSON, a wrong shape, a repeated member or too much of it.
  const Case cases[] = {
      {"empty text", "", "not valid JSON"},
      {"broken JSON", R"({"keys":[)", "not valid JSON"},
      {"trailing text", R"({"keys":[]} x)", "not valid JSON"},
      {"an array", "[]", "not a JSON object"},
      {"no keys", R"({"key":[]})", "no keys array"},
      {"keys an object", R"({"keys":{}})", "no keys array"},
      {"keys twice", R"({"keys":[],"keys":[]})", "repeats a member"},
      {"entry not an object", R"({"keys":["RSA"]})", "not an object"},
      {"entry repeats a member", R"({"keys":[{"kty":"RSA","kty":"EC"}]})", "repeats a member"},
      {"more than a hundred entries", hundred_and_one, "too many keys"},
      {"too large", R"({"keys":[],"x":")" + std::string(1024 * 1024, 'a') + "\"}", "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = KeySet::parse(c.text);
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().find(c.reason), std::string::npos) << keys.error();
  }
  // A hundred entries are still a key set.
  std::string hundred = R"({"keys":[)" + rsa().public_jwk();
  // Starts at 1 because the RSA key is already entry 0, giving 100 in total. The limit counts
  // entries, usable or not, while size() counts the one key kept.
  for (int i = 1; i < 100; ++i) hundred += R"(,{"kty":"oct"})";
  auto keys = KeySet::parse(hundred + "]}");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 1u);
}

TEST_F(JwtTest, CopiedKeySetsKeepWorking) {
  KeySet copy;
  {
    const KeySet original = full_set();
    // The original is destroyed at the closing brace, so the copy must keep its keys alive without
    // it. The move below then hands them on once more.
    copy = original;
  }
  KeySet moved = std::move(copy);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(verify_id_token(ec().token(claims_with(), "ES256"), moved, standard_rules()));
}

// One key set serves every sign-in of a provider at once.
TEST_F(JwtTest, OneKeySetVerifiesFromManyThreads) {
  const KeySet keys = full_set();
  const std::string rsa_token = rsa().token(claims_with(), "RS256");
  const std::string ec_token = ec().token(claims_with(), "ES256");
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while threads run. The rest is captured by
    // reference, which holds because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring threads start on different tokens and then alternate, so the RSA and EC
        // keys of the shared set can be in use at the same moment.
        const std::string& token = (t + i) % 2 == 0 ? rsa_token : ec_token;
        if (verify_id_token(token, keys, standard_rules())) ++verified;
      }
    });
  }
  // Joining comes before the count is read, and a thread destroyed while still joinable would end
  // the program. Four threads of ten checks give 40; any refusal lowers the count.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(verified.load(), 40);
}

}  // namespace
}  // namespace tallvane::core::jwt
