// Sign-in through an OpenID Connect provider, end to end against the real
// server and a fake provider on 127.0.0.1: the start's redirect, the
// provider's authorization and token endpoints, the callback's page and the
// session it opens; the refusals of bad ID tokens, replayed states and
// hanging providers; and the provider administration with its sealed secret.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/identity.hpp"
#include "api/routes/oauth/oauth_router.hpp"
#include "api/routes/oauth/oidc_page.hpp"
#include "auth_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fake_oidc_provider.hpp"
#include "identity/oidc_discovery.hpp"
#include "identity/pending_sign_ins.hpp"
#include "identity/sessions.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "support/jwt_signer.hpp"
#include "support/log_capture.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using OidcJson = nlohmann::json;
using identity::OidcNetworkSettings;
using tallvane::testing::JwtSigningKey;

// Form-decodes one query value ("+" as a blank).
std::string form_decode(std::string_view text) {
  // Covers what the redirects in these tests need, not malformed escapes: a "%" without two
  // characters after it is copied as it stands, while two characters that are not hex digits make
  // std::stoi throw and end the test.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // "%7C" gives 0x7C, which is "|". The two digits are then skipped here, and the loop's own
      // step skips the "%".
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits the query of a URL into decoded names and values. A URL without "?" gives an empty map, a
// name without "=" gets an empty value, and of a repeated name the last value stays. Callers index
// the result with [], so an absent parameter reads as "".
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // With no "&" left, amp is npos and substr takes the whole remainder, so the last pair needs
    // no case of its own.
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would take nothing away
    // and the last pair would be read for ever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// What the page's script would read back from a single-quoted string.
std::string unescape_script_string(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'u' && i + 4 < text.size()) {
      const auto cp =
          static_cast<std::uint32_t>(std::stoul(std::string(text.substr(i + 1, 4)), nullptr, 16));
      core::append_utf8(out, cp);
      // Skips the four hex digits; the "u" was already passed when next was read.
      i += 4;
    } else {
      out += next;
    }
  }
  return out;
}

// The text between `open` and the next unescaped "'" of the page.
std::string script_string_after(const std::string& page, const std::string& open) {
  const auto start = page.find(open);
  // A visible marker instead of an empty string, so that a failed comparison in a test shows which
  // assignment the page lacks. It is neither 36 characters long nor valid JSON, so the checks on
  // the session token and on the user record both fail on it.
  if (start == std::string::npos) return "<missing " + open + ">";
  std::string raw;
  for (std::size_t i = start + open.size(); i < page.size(); ++i) {
    // Copies a backslash together with the character after it, so the quote in O\'Brien does not
    // end the string. The escapes stay in the result; unescape_script_string removes them
    // afterwards.
    if (page[i] == '\\' && i + 1 < page.size()) {
      raw += page[i];
      raw += page[++i];
    } else if (page[i] == '\'') {
      break;
    } else {
      raw += page[i];
    }
  }
  return raw;
}

// Fixture that plays both the browser and the administrator. A test usually calls prepare() on a
// fake provider, stores it with add_provider(), and then runs start_login(), authorize() and
// callback(), or sign_in() for the three at once. The page that comes back is read with
// session_of() and user_record_of().
class OidcTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    auto key = core::random_array<32>();
    ASSERT_TRUE(key);
    // The key must be in place before add_provider() seals a secret and before the server opens
    // one. It is held outside the fixture, which is why TearDown takes it away again.
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
    start_server();
    // Set after start_server(), because the address holds the port the server got. The closing
    // slash is deliberate: the redirect URI is expected to equal callback_url(), which has a
    // single slash at that place.
    set_setting("public_base_url", server_url() + "/");
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
  }
  void TearDown() override {
    // These settings outlive the fixture, so the short limits some tests set must not reach the
    // next test. The OidcNetwork test below reads them without a fixture and expects the defaults.
    identity::set_oidc_network_settings(identity::OidcNetworkSettings{});
    storage::set_secret_settings_key(nullptr);
    AuthTest::TearDown();
  }

  std::string server_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string callback_url() const { return server_url() + "/api/v1/oauth/callback"; }

  // A provider row as a save leaves it, the secret sealed.
  void add_provider(const std::string& id, const FakeOidcProvider& idp, bool auto_create = true,
                    bool enabled = true, const std::string& scopes = "openid email profile") {
    // The provider's id is part of what the secret is sealed with: a value sealed under
    // "oauth_client_secret:other" does not open for "corp". The id here must therefore equal the
    // id of the row.
    auto sealed = storage::seal_bound_secret("oauth_client_secret:" + id, idp.client_secret);
    ASSERT_TRUE(sealed);
    exec(
        "INSERT INTO oauth_providers (id, name, enabled, issuer_url, client_id, client_secret, "
        "scopes, auto_create_users, default_role) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "'Boekhouder')",
        {id, "Provider " + id, std::int64_t{enabled ? 1 : 0}, idp.base_url(), idp.client_id,
         *sealed, scopes, std::int64_t{auto_create ? 1 : 0}});
  }

  // A fake provider with an RSA and an EC key, minting good tokens.
  void prepare(FakeOidcProvider& idp) {
    // Both public keys are published under their own key ids, so one provider can serve RS256 and
    // ES256 tokens. The set is filled in before start().
    idp.jwks_json =
        tallvane::testing::jwk_set_json({rsa_key().public_jwk(), ec_key().public_jwk()});
    // Keeps references to the fixture and to idp, so neither may go away while the fake can still
    // be asked for a token. Tests replace this function after prepare() to hand out other tokens.
    idp.mint = [this, &idp](const OidcGrant& grant) -> std::optional<std::string> {
      return rsa_key().token(claims_for(idp, grant).dump(), "RS256");
    };
    idp.start();
  }

  // Claims of a token that should be accepted; the refusal tests change one of them at a time. The
  // nonce comes from the grant, so it belongs to the sign-in whose code is being exchanged.
  OidcJson claims_for(const FakeOidcProvider& idp, const OidcGrant& grant) {
    // The test clock and not the system's, so iat and exp stay in step with a server whose time
    // the tests move by hand.
    const std::int64_t now = clock_.now().unix_seconds();
    return OidcJson{{"iss", idp.base_url()},
                    {"aud", idp.client_id},
                    {"sub", subject_},
                    {"iat", now},
                    {"exp", now + 600},
                    {"nonce", grant.nonce},
                    {"email", "anna@example.nl"},
                    {"name", "Anna de Vries"}};
  }

  // The query is appended as it is; a caller with reserved characters in a value has to encode
  // them first.
  http::ClientResponse start_login(const std::string& query, http::Headers headers = {}) {
    return send("GET", "/api/v1/oauth/login?" + query, std::move(headers));
  }

  // Follows the start's redirect to the fake's authorization endpoint; gives
  // the callback target the provider sends the browser to ("" on failure).
  // The binding cookie the start set is kept for the callback of its state.
  std::string authorize(const http::ClientResponse& started) {
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in
    // a function that gives a string. Callers must check for "" themselves.
    EXPECT_EQ(started.status, 307) << started.body;
    auto location = started.headers.get("location");
    if (!location) return "";
    const std::string state = query_of(std::string(*location))["state"];
    // Kept per state, because two starts without a cookie get different bindings and callback()
    // has to send the one that fits.
    binding_cookies_[state] = cookie_pair_of(started);
    auto redirected = http::Client().get(std::string(*location));
    EXPECT_TRUE(redirected);
    if (!redirected) return "";
    EXPECT_EQ(redirected->status, 302) << redirected->body;
    auto back = redirected->headers.get("location");
    // The provider must send the browser to exactly this server's callback. The scheme, host and
    // port are then cut off, which leaves a target such as
    // /api/v1/oauth/callback?code=...&state=... that send() can take.
    if (!back || !back->starts_with(callback_url())) return "";
    return std::string(back->substr(server_url().size()));
  }

  // "name=value" of the cookie a start set ("" when none).
  static std::string cookie_pair_of(const http::ClientResponse& started) {
    // Cuts the header at its first ";", so attributes such as Secure and Path are dropped, as a
    // browser drops them when it sends the cookie back.
    const std::string set(started.headers.get("set-cookie").value_or(""));
    return set.substr(0, set.find(';'));
  }

  // The provider's redirect back, from the browser that started the state.
  http::ClientResponse callback(const std::string& target) {
    http::Headers headers;
    // A state this fixture never started has no entry, and the request then goes out without a
    // cookie. Tests that want a wrong or missing cookie for a known state call send() directly.
    const auto it = binding_cookies_.find(query_of(target)["state"]);
    if (it != binding_cookies_.end()) headers.set("cookie", it->second);
    return send("GET", target, std::move(headers));
  }

  http::ClientResponse sign_in(const std::string& provider) {
    const std::string target = authorize(start_login("provider=" + provider));
    // When authorize() failed, a callback without a state is sent instead. The caller still gets a
    // response, and its check of the status reports the failure.
    return callback(target.empty() ? "/api/v1/oauth/callback?code=x" : target);
  }

  static std::string session_of(const http::ClientResponse& page) {
    return script_string_after(page.body, "localStorage.setItem('sessionId','");
  }
  static OidcJson user_record_of(const http::ClientResponse& page) {
    // The record is JSON inside a script string, so two layers come off: first the script's
    // escapes, then the JSON. With exceptions switched off, bad text gives a discarded value for
    // which is_object() is false.
    return OidcJson::parse(unescape_script_string(script_string_after(
                               page.body, "localStorage.setItem('currentUser','")),
                           nullptr, false);
  }

  std::int64_t session_rows() { return count("SELECT COUNT(*) FROM sessions"); }

  // Whether the raw text occurs in the database's files (main file and log).
  bool database_holds(const std::string& text) {
    // Recent writes may still be in the write-ahead log and not yet in the main file, so a search
    // of tallvane.db alone could miss a secret that was just stored.
    for (const char* suffix : {"", "-wal"}) {
      const std::string bytes =
          tallvane::testing::read_file(dir_ / (std::string("tallvane.db") + suffix));
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Made at their first use, not when the program starts.
  static const JwtSigningKey& rsa_key() {
    // A local static is initialised once, even if several threads arrive together, so the
    // published key set and the signatures come from the same key in every test of the run.
    static const JwtSigningKey key = JwtSigningKey::shared_rsa("rsa-1");
    return key;
  }
  static const JwtSigningKey& ec_key() {
    static const JwtSigningKey key = JwtSigningKey::make_ec_p256("ec-1");
    return key;
  }
  // Session token of "boss", for requests to the provider administration.
  std::string admin_;
  // Read when a token is minted, not when the provider is prepared, so a test can change it up to
  // the moment of the sign-in.
  std::string subject_ = "subject-123";
  std::map<std::string, std::string> binding_cookies_;  // by state
};

// --- sign-in end to end ----------------------------------------------------------

TEST_F(OidcTest, SignsInWithRs256AndEs256TokensAndTheSessionWorks) {
  for (const std::string alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    FakeOidcProvider idp;
    prepare(idp);
    // Replaces the RS256 minter of prepare(). The key and the algorithm must change together: the
    // EC key signs ES256, the RSA key RS256.
    idp.mint = [&, alg](const OidcGrant& grant) -> std::optional<std::string> {
      const JwtSigningKey& key = alg == "RS256" ? rsa_key() : ec_key();
      return key.token(claims_for(idp, grant).dump(), alg);
    };
    const std::string provider = "idp-" + alg;
    add_provider(provider, idp);
    // A subject of its own for each round, so the second round has to create an account and cannot
    // find the link of the first.
    subject_ = "subject-" + alg;

    auto started = start_login("provider=" + provider);
    ASSERT_EQ(started.status, 307) << started.body;
    EXPECT_TRUE(started.body.empty());
    const std::string location(started.headers.get("location").value_or(""));
    // Pins the start of the address as well: tenant=main comes before the parameters of the
    // sign-in, joined to them with "&" and not with a second "?".
    ASSERT_TRUE(location.starts_with(idp.base_url() + "/authorize?tenant=main&response_type=code"))
        << location;
    auto q = query_of(location);
    EXPECT_EQ(q["client_id"], idp.client_id);
    EXPECT_EQ(q["redirect_uri"], callback_url());
    EXPECT_EQ(q["code_challenge_method"], "S256");
    // An S256 challenge is a SHA-256 digest of 32 bytes in base64url without padding: 256 bits at
    // 6 bits a character need 43 characters.
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_EQ(q["scope"], "openid email profile");
    EXPECT_TRUE(q["state"].starts_with(provider + "|")) << q["state"];
    // The state is the provider's id, a "|" and 36 more characters: for "idp-RS256" that is 9 + 1
    // + 36 = 46.
    EXPECT_EQ(q["state"].size(), provider.size() + 1 + 36);
    EXPECT_GE(q["nonce"].size(), 43u);
    EXPECT_NE(location.find("%7C"), std::string::npos) << "the | travels encoded";

    const std::string target = authorize(started);
    ASSERT_FALSE(target.empty());
    auto page = callback(target);
    ASSERT_EQ(page.status, 200) << page.body << " refusal: " << idp.last_token_refusal();
    EXPECT_EQ(page.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
    EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html><html><head><title>Logging in...</title>"));
    EXPECT_NE(page.body.find("window.location.href='/';"), std::string::npos);

    const std::string token = session_of(page);
    ASSERT_EQ(token.size(), 36u) << page.body;
    // The table holds a digest of the token as its id, so the lookup has to hash the token from
    // the page first. Searching for the token itself would find nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = ?1 AND verified = 1",
                    {identity::session_token_digest(token)}),
              1);
    auto check = as(token, "GET", "/api/v1/auth/check");
    EXPECT_EQ(check.status, 200) << check.body;
    // Neither the client secret nor the session token is kept in clear.
    EXPECT_FALSE(database_holds(idp.client_secret));
    EXPECT_FALSE(database_holds(token));

    // The new account: user name from the e-mail, the link, no company.
    OidcJson record = user_record_of(page);
    // Has to stop the test here: indexing a value that is not an object by name makes the JSON
    // library throw.
    ASSERT_TRUE(record.is_object()) << page.body;
    EXPECT_EQ(record["username"], "anna@example.nl");
    EXPECT_EQ(record["display_name"], "Anna de Vries");
    EXPECT_EQ(record["companies"], OidcJson::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_user_links WHERE provider_id = ?1 AND subject = "
                    "?2 AND user_id = ?3 AND email = 'anna@example.nl'",
                    {provider, subject_, record["id"].get<std::string>()}),
              1);
    // An account made by a sign-in gets no access to a company; the empty list in the page's
    // record must match the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = ?1",
                    {record["id"].get<std::string>()}),
              0);
    // The audit rows are counted after this wait, since they need not be there yet when the
    // response arrives.
    wait_for_audit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'oauth_create' AND details = "
                    "?1",
                    {"Auto-created via " + provider + ": Anna de Vries"}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'oauth_login' AND "
                    "entity_id = ?1 AND details = ?2",
                    {record["id"].get<std::string>(), "via " + provider}),
              1);

    // A second sign-in of the subject reaches the same account.
    auto again = sign_in(provider);
    ASSERT_EQ(again.status, 200) << again.body;
    // The link on provider and subject finds the account again; had it been missed, a second
    // account would be tried under a user name that is already taken.
    EXPECT_EQ(user_record_of(again)["id"], record["id"]);
    // Both rounds use the same e-mail, and the user name is taken from it. With this user still
    // there, the ES256 round would be refused with 409, as in
    // EmailOfAnExistingUnlinkedUserIsNotLinked.
    exec("DELETE FROM users WHERE id = ?1", {record["id"].get<std::string>()});
  }
}

// With automatic creation off, the stored link is enough to sign in. The user is found by provider
// and subject, although the token's e-mail and name are Anna's and the account is Linda's.
TEST_F(OidcTest, ALinkedAccountKeepsItsGroupsAndCompanies) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp, /*auto_create=*/false);
  add_user("u-linked", {{"default", "Boekhouder"}}, {"default"}, true, "Linda");
  exec(
      "INSERT INTO oauth_user_links (provider_id, subject, user_id) VALUES ('corp', ?1, "
      "'u-linked')",
      {subject_});
  auto page = sign_in("corp");
  ASSERT_EQ(page.status, 200) << page.body;
  OidcJson record = user_record_of(page);
  EXPECT_EQ(record["id"], "u-linked");
  // The group and company come from the local account; a sign-in must not reset them to the
  // provider's default role or to the empty company list of a new account.
  EXPECT_EQ(record["groups"], OidcJson::array({"Boekhouder"}));
  EXPECT_EQ(record["companies"], OidcJson::array({"default"}));
  EXPECT_EQ(as(session_of(page), "GET", "/api/v1/auth/check").status, 200);
}

// The refusal names the subject, which is what an administrator needs to make the link by hand.
// The users are counted before and after, because SetUp has already added one.
TEST_F(OidcTest, UnlinkedSubjectWithoutAutoCreateGetsNoAccount) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp, /*auto_create=*/false);
  const std::int64_t users = count("SELECT COUNT(*) FROM users");
  auto page = sign_in("corp");
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(error_key(page), "error.auth_failed");
  EXPECT_EQ(error_text(page),
            "No local account linked to this SSO account (subject-123). Ask the administrator "
            "to link your account.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users);
}

// The link is valid and the token good, so the inactive account is the sole reason for the
// refusal.
TEST_F(OidcTest, InactiveLinkedUserGetsNoSession) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  add_user("u-gone", {{"default", "Boekhouder"}}, {"default"}, /*active=*/false);
  exec(
      "INSERT INTO oauth_user_links (provider_id, subject, user_id) VALUES ('corp', ?1, "
      "'u-gone')",
      {subject_});
  // A baseline and not zero, as the session of "boss" is already in the table.
  const std::int64_t before = session_rows();
  auto page = sign_in("corp");
  EXPECT_EQ(page.status, 401) << page.body;
  EXPECT_EQ(error_text(page), "Account is inactive");
  EXPECT_EQ(session_rows(), before);
}

TEST_F(OidcTest, AFailingLinkLeavesNoUserBehind) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  // Makes the link insert fail inside the database, a point no request can reach by its input. The
  // user and the link must stand or fall together; a user saved without its link would hold the
  // user name and block each later sign-in with 409.
  exec(
      "CREATE TRIGGER refuse_links BEFORE INSERT ON oauth_user_links "
      "BEGIN SELECT RAISE(ABORT, 'links refused'); END");
  const std::int64_t users = count("SELECT COUNT(*) FROM users");
  auto page = sign_in("corp");
  EXPECT_GE(page.status, 400) << page.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'anna@example.nl'"), 0);
  wait_for_audit();
  // Counted after the wait, since a row that arrived late would let this zero pass unnoticed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'oauth_create'"), 0);
}

// Automatic creation is on, but the user name it would take from the e-mail belongs to a local
// account. An e-mail claim is no proof of owning that account, so the answer is a conflict and no
// link is made.
TEST_F(OidcTest, EmailOfAnExistingUnlinkedUserIsNotLinked) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  add_user_with_password("u-anna", "anna@example.nl", "geheim-wachtwoord");
  auto page = sign_in("corp");
  EXPECT_EQ(page.status, 409) << page.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_user_links"), 0);
}

TEST_F(OidcTest, HostileDisplayNameStaysInsideTheScriptString) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  // Holds what could end or break a single-quoted script string: a quote, a backslash, a closing
  // script tag, and the line separators U+2028 and U+2029 as UTF-8 bytes.
  const std::string hostile =
      "O'Brien \\ </script><script>alert(1)</script> \xE2\x80\xA8 next \xE2\x80\xA9 end";
  idp.mint = [&](const OidcGrant& grant) -> std::optional<std::string> {
    OidcJson claims = claims_for(idp, grant);
    claims["name"] = hostile;
    return rsa_key().token(claims.dump(), "RS256");
  };
  auto page = sign_in("corp");
  ASSERT_EQ(page.status, 200) << page.body;
  // One script element only, and no raw line separators in it.
  EXPECT_EQ(page.body.find("</script>"), page.body.rfind("</script>"));
  EXPECT_EQ(page.body.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(page.body.find("\xE2\x80\xA9"), std::string::npos);
  // The 8 is the length of "<script>". The first "<" after the opening tag must be that of the
  // closing tag, so the script has no raw "<" anywhere, not just no "</script>".
  EXPECT_EQ(page.body.find('<', page.body.find("<script>") + 8), page.body.find("</script>"));
  OidcJson record = user_record_of(page);
  ASSERT_TRUE(record.is_object()) << page.body;
  // Escaping must lose nothing: once both layers are undone, the name is the same byte for byte.
  EXPECT_EQ(record["display_name"], hostile);
}

TEST(OidcPage, EscapesTheScriptStringCharacters) {
  // The last pair is an ellipsis, E2 80 A6, which shares its first two bytes with U+2028 (E2 80
  // A8) and U+2029 (E2 80 A9). An escape that looked at those two bytes alone would damage it.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"it's", "it\\'s"},
      {"</script>", "\\u003c/script>"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u2028y\\u2029z"},
      {"\xE2\x80\xA6", "\xE2\x80\xA6"},  // other characters stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::oauth::escape_for_script_string(c.in), c.out) << c.in;
  }
}

// --- refusals ----------------------------------------------------------------------

TEST_F(OidcTest, BadIdTokensAreRefusedWithoutASession) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  using Mint = std::function<std::optional<std::string>(const OidcGrant&)>;
  // Taken from the test clock, which this test does not move, so it agrees with the time
  // claims_for() reads at each minting.
  const std::int64_t now = clock_.now().unix_seconds();
  // Each case has one thing wrong with its ID token, or leaves it out, and the rest is as in a
  // good sign-in. The minters refer to idp and now, and so work only within this test.
  const struct {
    std::string name;
    Mint mint;
    std::string error_start;
  } cases[] = {
      {"wrong issuer",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         OidcJson c = claims_for(idp, g);
         c["iss"] = "https://other.example";
         return rsa_key().token(c.dump(), "RS256");
       },
       "Token exchange failed: "},
      {"several audiences without azp",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         OidcJson c = claims_for(idp, g);
         // The client is among the audiences, yet with more than one of them the token must also
         // say through azp which party it was issued to.
         c["aud"] = OidcJson::array({idp.client_id, "someone-else"});
         return rsa_key().token(c.dump(), "RS256");
       },
       "Token exchange failed: "},
      {"expired",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         OidcJson c = claims_for(idp, g);
         // One second past is already too late; no allowance is made for clocks that differ.
         c["exp"] = now - 1;
         return rsa_key().token(c.dump(), "RS256");
       },
       "Token exchange failed: "},
      {"unknown kid",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         // The signature is made with the real RSA key, but the header names a key id the provider
         // does not publish. The verifier must not fall back to trying the keys it does have.
         return rsa_key().sign(tallvane::testing::jwt_header_json("RS256", "rsa-unknown"),
                               claims_for(idp, g).dump(), "RS256");
       },
       "Token exchange failed: "},
      {"alg none",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         // The key id is a published one, so the refusal has to come from the algorithm and the
         // missing signature.
         return tallvane::testing::unsigned_jwt(tallvane::testing::jwt_header_json("none", "rsa-1"),
                                                claims_for(idp, g).dump());
       },
       "Token exchange failed: "},
      {"HS256 keyed with the RSA public key",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         // A verifier that let the header choose the algorithm would use the RSA public key as the
         // HMAC secret. That key is published, so anyone could compute a signature that matches.
         return tallvane::testing::hs256_jwt(tallvane::testing::jwt_header_json("HS256", "rsa-1"),
                                             claims_for(idp, g).dump(), rsa_key().public_pem());
       },
       "Token exchange failed: "},
      {"wrong nonce",
       [&](const OidcGrant& g) -> std::optional<std::string> {
         OidcJson c = claims_for(idp, g);
         // Well signed and still valid, but not tied to this sign-in; without the nonce check a
         // token from another sign-in would pass.
         c["nonce"] = "not-the-nonce-we-sent";
         return rsa_key().token(c.dump(), "RS256");
       },
       "Token exchange failed: "},
      {"no ID token", [](const OidcGrant&) -> std::optional<std::string> { return std::nullopt; },
       "No ID token in response"},
  };
  const std::int64_t sessions = session_rows();
  const std::int64_t users = count("SELECT COUNT(*) FROM users");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider row stays the same and just the minter changes, so each round runs a complete
    // new sign-in with its own state and code.
    idp.mint = c.mint;
    auto page = sign_in("corp");
    EXPECT_EQ(page.status, 401) << page.body;
    EXPECT_EQ(error_key(page), "error.auth_failed");
    EXPECT_TRUE(error_text(page).starts_with(c.error_start)) << error_text(page);
    // Shows that the fake accepted the code, the verifier and the client's credentials. Without
    // this check a broken token request would also give 401, and the case would pass for the wrong
    // reason.
    EXPECT_EQ(idp.last_token_refusal(), "") << "the token request itself was sound";
  }
  EXPECT_EQ(session_rows(), sessions);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users);
}

// A callback takes its state out of the store, so the same address works once. States that are
// absent, never issued or without a second part get the same answer.
TEST_F(OidcTest, AStateIsTakenOnceAndOnlyWhenIssued) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  const std::string target = authorize(start_login("provider=corp"));
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(callback(target).status, 200);
  // Both counters are read after the successful sign-in, so any later request to the provider
  // shows up as a difference.
  const int token_requests = idp.token_requests;
  const int discoveries = idp.discovery_requests;

  const std::string state = query_of(target)["state"];
  // The replayed target still carries its right cookie, and the other three go without one. The
  // answer is about the state in all four, so the state is looked up before the cookie is
  // compared.
  for (const std::string& replay : std::vector<std::string>{
           target, "/api/v1/oauth/callback?code=code-1",
           "/api/v1/oauth/callback?code=x&state=corp%7C00000000-0000-4000-8000-000000000000",
           "/api/v1/oauth/callback?code=x&state=corp"}) {
    SCOPED_TRACE(replay);
    auto r = callback(replay);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(error_text(r), "Invalid OAuth provider in state");
  }
  EXPECT_EQ(idp.token_requests, token_requests) << "no request reaches the provider";
  EXPECT_EQ(idp.discovery_requests, discoveries);
  EXPECT_FALSE(state.empty());
}

// Two sign-ins are open at the same time. Their states, challenges and nonces must differ, or one
// could be completed with the values of the other.
TEST_F(OidcTest, TwoStartsCompleteEachOnceWithTheirOwnVerifier) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  const std::string first = authorize(start_login("provider=corp"));
  const std::string second = authorize(start_login("provider=corp"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto a = idp.grant_of(query_of(first)["code"]);
  auto b = idp.grant_of(query_of(second)["code"]);
  // Both grants are dereferenced next, so the test has to stop here when the fake does not know a
  // code.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->code_challenge, b->code_challenge);
  EXPECT_NE(a->nonce, b->nonce);
  // Completed in the other order: each uses the verifier kept for its state.
  EXPECT_EQ(callback(second).status, 200) << idp.last_token_refusal();
  EXPECT_EQ(callback(first).status, 200) << idp.last_token_refusal();
}

TEST_F(OidcTest, APendingSignInExpiresAfterTenMinutes) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  const std::string target = authorize(start_login("provider=corp"));
  ASSERT_FALSE(target.empty());
  // Exactly ten minutes, not a moment more: a record that has reached that age already counts as
  // expired.
  clock_.advance(std::chrono::minutes(10));
  auto r = callback(target);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_text(r), "Invalid OAuth provider in state");
}

TEST_F(OidcTest, ProviderSwitchedOffBetweenStartAndCallbackIsRefused) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  const std::string target = authorize(start_login("provider=corp"));
  ASSERT_FALSE(target.empty());
  // The callback must read the provider again and not rely on what held at the start. The state
  // itself is still good here.
  exec("UPDATE oauth_providers SET enabled = 0 WHERE id = 'corp'");
  auto r = callback(target);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_text(r), "Invalid OAuth provider in state");
}

TEST_F(OidcTest, AHangingProviderEndsTheRequestAtTheTimeLimit) {
  // 300 ms against a delay of 1500 ms: the limit runs out well before the fake answers, and the
  // test stays short. TearDown puts the defaults back.
  identity::OidcNetworkSettings quick;
  quick.connect_timeout = std::chrono::milliseconds(300);
  quick.total_timeout = std::chrono::milliseconds(300);
  identity::set_oidc_network_settings(quick);
  FakeOidcProvider idp;
  // Set before prepare(), which starts the fake, so the first discovery request already meets the
  // delay.
  idp.discovery_delay = std::chrono::milliseconds(1500);
  prepare(idp);
  add_provider("slow", idp);
  auto r = start_login("provider=slow");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_TRUE(error_text(r).starts_with("OIDC client error: OIDC discovery error: "))
      << error_text(r);
}

// Has no fixture and changes nothing, so it also fails when another test leaves its own limits
// behind.
TEST(OidcNetwork, DefaultLimitsAreTenAndFifteenSeconds) {
  const identity::OidcNetworkSettings settings = identity::oidc_network_settings();
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.total_timeout, std::chrono::seconds(15));
  EXPECT_FALSE(settings.extra_ca_file);
  EXPECT_TRUE(settings.resolve.empty());
}

TEST_F(OidcTest, AStoredSecretThatDoesNotOpenIsNeverSent) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  // A started sign-in, then the secret replaced by its clear text.
  const std::string target = authorize(start_login("provider=corp"));
  ASSERT_FALSE(target.empty());
  // The clear text is the right secret, so accepting it as it stands would make the sign-in work.
  // A value that cannot be opened must count as an error and not as a secret stored in an older
  // form.
  exec("UPDATE oauth_providers SET client_secret = ?1 WHERE id = 'corp'", {idp.client_secret});
  // The start above has already done its discovery; the callback may not add another.
  const int discoveries = idp.discovery_requests;
  auto r = callback(target);
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_TRUE(error_text(r).starts_with("OIDC client error: ")) << error_text(r);
  EXPECT_EQ(idp.token_requests, 0);
  // The secret is opened before the provider is contacted at all, so neither discovery nor the
  // token endpoint sees a request.
  EXPECT_EQ(idp.discovery_requests, discoveries);
  auto start = start_login("provider=corp");
  EXPECT_EQ(start.status, 401) << start.body;
  // A secret sealed for another provider does not open for this one either.
  auto other = storage::seal_bound_secret("oauth_client_secret:other", idp.client_secret);
  ASSERT_TRUE(other);
  // The same secret under the same key, but sealed for "other". Copying a sealed value from one
  // row to another must not work.
  exec("UPDATE oauth_providers SET client_secret = ?1 WHERE id = 'corp'", {*other});
  EXPECT_EQ(start_login("provider=corp").status, 401);
}

// --- the sign-in start's own checks ---------------------------------------------------

TEST_F(OidcTest, RedirectUriComesOnlyFromThePublicBaseUrl) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  const std::string mine = http::percent_encode_component(callback_url());
  // A caller may name the redirect URI as long as it equals the one the server builds itself.
  EXPECT_EQ(start_login("provider=corp&redirect_uri=" + mine).status, 307);
  // The comparison is exact: an added slash or the bare path is refused like a foreign host. An
  // empty provider name gets the same 404 as an unknown one.
  const struct {
    std::string query;
    int status;
    std::string key;
  } cases[] = {
      {"provider=corp&redirect_uri=" +
           http::percent_encode_component("https://evil.example/api/v1/oauth/callback"),
       400, "error.oauth.redirect_uri_mismatch"},
      {"provider=corp&redirect_uri=" + mine + "%2F", 400, "error.oauth.redirect_uri_mismatch"},
      {"provider=corp&redirect_uri=%2Fapi%2Fv1%2Foauth%2Fcallback", 400,
       "error.oauth.redirect_uri_mismatch"},
      {"provider=unknown", 404, "error.not_found"},
      {"provider=", 404, "error.not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = start_login(c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_key(r), c.key);
  }
  const int discoveries = idp.discovery_requests;
  set_setting("public_base_url", "");
  auto none = start_login("provider=corp");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_key(none), "error.oauth.no_public_base_url");
  set_setting("public_base_url", "http://tallvane.example.nl");
  auto plain = start_login("provider=corp");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(error_key(plain), "error.oauth.invalid_public_base_url");
  // The base URL is checked before discovery, so a wrong setting costs no request to the provider.
  EXPECT_EQ(idp.discovery_requests, discoveries);
  // Both closing slashes have to go, or the redirect URI would hold "//api" and differ from the
  // one registered at the provider.
  set_setting("public_base_url", "https://boeken.example.nl//");
  auto https = start_login("provider=corp");
  ASSERT_EQ(https.status, 307) << https.body;
  EXPECT_EQ(query_of(std::string(https.headers.get("location").value_or("")))["redirect_uri"],
            "https://boeken.example.nl/api/v1/oauth/callback");
}

// A provider that is switched off answers like one that does not exist, and its issuer is not
// contacted.
TEST_F(OidcTest, DisabledProviderCannotStart) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("off", idp, true, /*enabled=*/false);
  auto r = start_login("provider=off");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(idp.discovery_requests, 0);
}

TEST_F(OidcTest, ScopesAreNormalisedWithOpenidInFront) {
  FakeOidcProvider idp;
  prepare(idp);
  // A run of blanks counts as one, and openid is put in front when it is missing: "email
  // profile" is sent as "openid email profile".
  const struct {
    std::string stored;
    std::string sent;
    std::string encoded;
  } cases[] = {
      {"openid email profile", "openid email profile", "openid+email+profile"},
      {"email   profile", "openid email profile", "openid+email+profile"},
      {"", "openid ", "openid+"},
      {"myopenidscope", "myopenidscope", "myopenidscope"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string id = "p" + std::to_string(n++);
    add_provider(id, idp, true, true, c.stored);
    auto r = start_login("provider=" + id);
    ASSERT_EQ(r.status, 307) << r.body;
    const std::string location(r.headers.get("location").value_or(""));
    EXPECT_EQ(query_of(location)["scope"], c.sent);
    // Looks at the raw address, because query_of() decodes both "+" and "%20" to a blank and would
    // hide a change of encoding. The "&" on both sides makes sure the value is complete.
    EXPECT_NE(location.find("&scope=" + c.encoded + "&"), std::string::npos) << location;
  }
}

// No provider is stored, because the first four requests must fail on the query alone. Their 400
// tells them apart from the 404 the handler gives for an unknown provider.
TEST_F(OidcTest, QueryRecordsAreReadBeforeTheHandler) {
  auto no_provider = send("GET", "/api/v1/oauth/login");
  EXPECT_EQ(no_provider.status, 400);
  EXPECT_TRUE(no_provider.body.starts_with("Failed to deserialize query string: "))
      << no_provider.body;
  EXPECT_NE(no_provider.body.find("provider"), std::string::npos);
  EXPECT_EQ(send("GET", "/api/v1/oauth/login?provider=a&provider=b").status, 400);
  auto no_code = send("GET", "/api/v1/oauth/callback?state=x");
  EXPECT_EQ(no_code.status, 400);
  EXPECT_NE(no_code.body.find("code"), std::string::npos);
  // An extra key is ignored: the request gets as far as the handler, which does not know "nope".
  auto unknown_key = send("GET", "/api/v1/oauth/login?provider=nope&extra=1");
  EXPECT_EQ(unknown_key.status, 404);
}

// --- the browser binding, the start's limits, the provider's endpoints -------------------

TEST_F(OidcTest, ACallbackWithoutTheStartingCookieIsRefused) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  auto started = start_login("provider=corp");
  const std::string set_cookie(started.headers.get("set-cookie").value_or(""));
  EXPECT_TRUE(set_cookie.starts_with("tallvane_oidc_binding=")) << set_cookie;
  // Path limits the cookie to the sign-in routes. SameSite=Lax and not Strict, because the
  // callback is a navigation that comes from the provider's site, and a Strict cookie would stay
  // behind.
  for (const char* attribute :
       {"; Secure", "; HttpOnly", "; SameSite=Lax", "; Path=/api/v1/oauth"}) {
    EXPECT_NE(set_cookie.find(attribute), std::string::npos) << attribute << " in " << set_cookie;
  }
  // A start sent without a cookie counts as a new browser and gets a binding of its own. It is a
  // real value from this server, but belongs to another sign-in.
  const std::string other_browser = cookie_pair_of(start_login("provider=corp"));
  const std::int64_t sessions = session_rows();
  const struct {
    std::string name;
    std::optional<std::string> cookie;
  } cases[] = {
      {"no cookie", std::nullopt},
      {"another browser's cookie", other_browser},
      {"a made-up value", "tallvane_oidc_binding=" + std::string(43, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses up the start from above. The others need a new one each, as a refused
    // callback spends its state.
    const std::string target =
        authorize(c.name == "no cookie" ? started : start_login("provider=corp"));
    ASSERT_FALSE(target.empty());
    http::Headers headers;
    if (c.cookie) headers.set("cookie", "theme=dark; " + *c.cookie);
    // Goes past callback(), which would add the right cookie by itself.
    auto r = send("GET", target, std::move(headers));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(error_text(r), "Sign-in was not started in this browser");
    // The state is spent: not even the right browser completes it now.
    EXPECT_EQ(callback(target).status, 401);
  }
  EXPECT_EQ(idp.token_requests, 0) << "no code was exchanged";
  EXPECT_EQ(session_rows(), sessions);
  // The browser that started it signs in, its cookie among others.
  const std::string target = authorize(start_login("provider=corp"));
  http::Headers headers;
  // The binding stands between two other cookies, so the server has to pick it out by name and not
  // take the whole header.
  headers.set("cookie", "theme=dark; " + binding_cookies_[query_of(target)["state"]] + "; x=1");
  EXPECT_EQ(send("GET", target, std::move(headers)).status, 200) << idp.last_token_refusal();
}

TEST_F(OidcTest, TwoTabsOfOneBrowserShareTheBinding) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  auto first = start_login("provider=corp");
  const std::string cookie = cookie_pair_of(first);
  http::Headers browser;
  browser.set("cookie", cookie);
  // The second start sends the cookie of the first, as a second tab would. The server must reuse
  // that value; a new one would overwrite the cookie in the browser and make the first tab's
  // callback fail.
  auto second = start_login("provider=corp", browser);
  EXPECT_EQ(cookie_pair_of(second), cookie) << "the browser's binding is kept";
  const std::string first_target = authorize(first);
  const std::string second_target = authorize(second);
  EXPECT_EQ(send("GET", second_target, browser).status, 200) << idp.last_token_refusal();
  EXPECT_EQ(send("GET", first_target, browser).status, 200) << idp.last_token_refusal();
}

TEST_F(OidcTest, OneClientsFloodOfStartsDoesNotRefuseAnother) {
  // A store small enough to fill within the test; the product's holds 10,000.
  server_.reset();
  // Starts a new server whose router has room for 100 pending sign-ins, so that 200 starts go past
  // the limit.
  start({{"/api/v1/oauth", [](const SharedState& s) {
            return routes::oauth::build_oauth_router_with(s, {.pending_capacity = 100});
          }}});
  // Has to be set again: the new server need not have the port of the old one, and the redirect
  // URI is built from this setting.
  set_setting("public_base_url", server_url() + "/");
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  int redirected = 0;
  int limited = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = start_login("provider=corp", from("198.51.100.66"));
    if (r.status == 307) ++redirected;
    if (r.status == 429) ++limited;
  }
  // There is no third outcome: each start is either redirected or told that it is limited.
  EXPECT_EQ(redirected + limited, 200);
  EXPECT_GT(limited, 0) << "the flood is limited";
  // With 200 starts, fewer than 100 discoveries means the limit is applied before the provider is
  // asked.
  EXPECT_LT(idp.discovery_requests, 100) << "refused starts cost no discovery";

  // Another address, right after the flood: it must find both room in the store and an allowance
  // of its own.
  auto other = start_login("provider=corp", from("203.0.113.20"));
  ASSERT_EQ(other.status, 307) << other.body;
  const std::string target = authorize(other);
  ASSERT_FALSE(target.empty());
  auto page = callback(target);
  EXPECT_EQ(page.status, 200) << page.body << idp.last_token_refusal();
}

TEST_F(OidcTest, EndpointsOffTheIssuersHostAreRefused) {
  FakeOidcProvider idp;
  prepare(idp);
  const std::string port = std::to_string(idp.port());
  // "localhost" reaches the same fake on the same port, but is not the name in the issuer,
  // 127.0.0.1. The hosts are compared as written and not by where they lead.
  const struct {
    std::string token_endpoint;
    std::string jwks_uri;
    std::string refused;
  } cases[] = {
      {"https://collector.example/token", "", "token_endpoint"},
      {"http://localhost:" + port + "/token", "", "token_endpoint"},
      {"", "http://localhost:" + port + "/jwks", "jwks_uri"},
      {"", "https://keys.example/jwks", "jwks_uri"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_endpoint + c.jwks_uri);
    idp.token_endpoint = c.token_endpoint;
    idp.jwks_uri = c.jwks_uri;
    // A new provider for each case, so nothing remembered for an earlier id can affect the answer.
    const std::string id = "p" + std::to_string(n++);
    add_provider(id, idp);
    auto r = start_login("provider=" + id);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_TRUE(error_text(r).starts_with("OIDC client error: OIDC discovery error: " + c.refused +
                                          " refused"))
        << error_text(r);
  }
  EXPECT_EQ(idp.token_requests, 0);
  // The provider's own endpoints still serve.
  idp.token_endpoint.clear();
  idp.jwks_uri.clear();
  // p0 was refused in the first round and works now, so its refused endpoints were not kept.
  EXPECT_EQ(sign_in("p0").status, 200) << idp.last_token_refusal();
}

TEST_F(OidcTest, AnIssuerWrittenAsANumberMakesNoConnection) {
  identity::OidcNetworkSettings quick;
  // Keeps the test short if a connection were attempted after all: the listener takes the call but
  // gives no answer.
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.total_timeout = std::chrono::milliseconds(500);
  identity::set_oidc_network_settings(quick);
  tallvane::testing::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.port());
  for (const std::string& issuer :
       {"https://2130706433:" + port, "https://0x7f000001:" + port, "https://127.1:" + port}) {
    SCOPED_TRACE(issuer);
    OidcJson body = {{"id", "num"},          {"name", "Numeriek"},    {"enabled", true},
                     {"issuer_url", issuer}, {"client_id", "client"}, {"client_secret", "geheim"}};
    auto saved = as(admin_, "POST", "/api/v1/oauth/providers", body.dump());
    EXPECT_EQ(saved.status, 400) << saved.body;
    EXPECT_EQ(error_key(saved), "error.oauth.invalid_issuer_url");
    // A row that is already stored is not reached either.
    exec("DELETE FROM oauth_providers");
    auto sealed = storage::seal_bound_secret("oauth_client_secret:num", "geheim");
    ASSERT_TRUE(sealed);
    // Written straight into the table, past the check made on saving, so the start has to refuse
    // the issuer by itself.
    exec(
        "INSERT INTO oauth_providers (id, name, enabled, issuer_url, client_id, client_secret) "
        "VALUES ('num', 'Numeriek', 1, ?1, 'client', ?2)",
        {issuer, *sealed});
    auto started = start_login("provider=num");
    EXPECT_EQ(started.status, 401) << started.body;
    // The next round uses the id "num" again.
    exec("DELETE FROM oauth_providers");
  }
  EXPECT_FALSE(listener.connected());
}

// --- the debug log ------------------------------------------------------------------------

TEST_F(OidcTest, TheDebugLogHoldsNoTokenOrCode) {
  FakeOidcProvider idp;
  prepare(idp);
  add_provider("corp", idp);
  add_invite("invite-token-5d1c9e", "default", "klant@bakkerij.test", "[]", std::chrono::hours(1));
  add_user_with_password("u-reset", "carol", "oud-wachtwoord");
  add_reset_code("reset-code-77ab", "u-reset", std::chrono::hours(1));
  // Opened after the test data are stored, so the text holds what the requests log and not the
  // seeding.
  tallvane::testing::LogCapture log("debug");

  const std::string target = authorize(start_login("provider=corp"));
  ASSERT_FALSE(target.empty());
  const auto q = query_of(target);
  auto page = callback(target);
  ASSERT_EQ(page.status, 200) << page.body;

  EXPECT_EQ(get("/invite-info?token=invite-token-5d1c9e").status, 200);
  EXPECT_EQ(post_json("/accept-invite",
                      R"({"token":"invite-token-5d1c9e","password":"een-lang-wachtwoord"})")
                .status,
            200);
  EXPECT_EQ(post_json("/reset-password-token",
                      R"({"token":"reset-code-77ab","new_password":"nieuw-wachtwoord"})")
                .status,
            200);

  const std::string text = log.text();
  // The two positive checks come first for a reason: if the requests were not logged at all, the
  // search for secrets below would succeed without showing anything.
  ASSERT_NE(text.find("/api/v1/oauth/callback?code=***&state=***"), std::string::npos) << text;
  EXPECT_NE(text.find("/api/v1/auth/invite-info?token=***"), std::string::npos);
  // The part of the state after the "|" is searched for separately, since a log that masked just
  // the provider's id would still give it away.
  for (const std::string& secret :
       {q.at("code"), q.at("state"), q.at("state").substr(q.at("state").find('|') + 1),
        std::string("invite-token-5d1c9e"), std::string("reset-code-77ab"), session_of(page)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// --- the pending sign-in store ----------------------------------------------------------

TEST(PendingSignIns, BoundedTakenOnceAndExpiring) {
  using identity::PendingOidcSignIn;
  using identity::PendingSignInStore;
  const core::Timestamp t0 = *core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00");
  // Room for two records, so the third put meets a full store.
  identity::PendingSignInStore store(2);
  auto record = [](std::string state, core::Timestamp at) {
    return identity::PendingOidcSignIn{std::move(state), "p", "verifier", "https://x/cb",
                                       "nonce",          at,  "",         ""};
  };
  ASSERT_TRUE(store.put(record("a", t0), t0));
  // Five minutes younger than "a": when "a" expires at 12:10, "b" is still live until 12:15.
  ASSERT_TRUE(store.put(record("b", t0 + std::chrono::minutes(5)), t0 + std::chrono::minutes(5)));
  // Full of live records: the new one is refused, none is evicted.
  auto refused = store.put(record("c", t0 + std::chrono::minutes(6)), t0 + std::chrono::minutes(6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::RateLimited);
  EXPECT_EQ(store.size(), 2u);
  // Once "a" has expired it makes room.
  const core::Timestamp t10 = t0 + std::chrono::minutes(10);
  // At 12:10 "a" is exactly ten minutes old and gives way, so "b" and "c" fill the store again.
  EXPECT_TRUE(store.put(record("c", t10), t10));
  EXPECT_FALSE(store.take("a", t10));
  auto b = store.take("b", t10);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code_verifier, "verifier");
  EXPECT_FALSE(store.take("b", t10)) << "taken once";
  // "c" was stored at 12:10 and is asked for at 12:20. The take gives nothing and also leaves
  // nothing behind, as the size of 0 shows.
  EXPECT_FALSE(store.take("c", t10 + std::chrono::minutes(10))) << "expired";
  EXPECT_EQ(store.size(), 0u);
}

// The limit per client works differently from the total: a client at its limit loses its own
// oldest record and the put succeeds, while a store full of live records refuses.
TEST(PendingSignIns, OneClientsFloodDisplacesOnlyItsOwnRecords) {
  using identity::PendingOidcSignIn;
  using identity::PendingSignInStore;
  const core::Timestamp t0 = *core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00");
  identity::PendingSignInStore store(/*capacity=*/100, /*per_client=*/8);
  auto record = [](std::string state, std::string client, core::Timestamp at) {
    return identity::PendingOidcSignIn{std::move(state),  "p", "v", "r", "n", at,
                                       std::move(client), ""};
  };
  ASSERT_TRUE(store.put(record("other-0", "ip:203.0.113.20", t0), t0));
  for (int i = 0; i < 200; ++i) {
    // One millisecond apart, so the records have a clear order of age. All 200 lie within the ten
    // minutes, which means none leaves by expiring.
    const core::Timestamp at = t0 + std::chrono::milliseconds(i);
    ASSERT_TRUE(store.put(record("flood-" + std::to_string(i), "ip:198.51.100.66", at), at)) << i;
  }
  // Eight of the flood and the one of the other client: 8 + 1 = 9, far below the capacity of 100.
  EXPECT_EQ(store.size(), 9u);
  const core::Timestamp later = t0 + std::chrono::seconds(1);
  EXPECT_TRUE(store.put(record("other-1", "ip:203.0.113.20", later), later));
  EXPECT_TRUE(store.take("other-0", later)) << "the other client's sign-in survived the flood";
  // The last eight, flood-192 to flood-199, are kept; 191 is the newest one that was displaced.
  EXPECT_FALSE(store.take("flood-191", later)) << "the flood's oldest made room";
  EXPECT_TRUE(store.take("flood-199", later));
}

// Finding and removing a record must be one step under the store's lock. If they were separate,
// two callbacks with the same state could both find it.
TEST(PendingSignIns, ConcurrentTakesOfOneStateGiveItOnce) {
  using identity::PendingSignInStore;
  const core::Timestamp t0 = *core::Timestamp::parse_rfc3339("2025-06-01T12:00:00+00:00");
  identity::PendingSignInStore store;
  ASSERT_TRUE(store.put({"s", "p", "v", "r", "n", t0, "", ""}, t0));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Counts the threads that received the record; the counter is atomic because several may add
      // to it at once.
      if (store.take("s", t0)) ++taken;
    });
  }
  // The threads use the store and the counter by reference, so they must have ended before the
  // count is read and both go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 1);
}

}  // namespace
}  // namespace tallvane::api::testing
