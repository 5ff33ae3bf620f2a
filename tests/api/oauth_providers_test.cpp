// Provider administration against a fake provider served over TLS under a
// host name of its own (a test certificate authority trusted and the name
// answered on loopback through the module's network settings): saving tests
// discovery, seals the client secret, keeps it on "__KEEP__" and never
// answers it; the issuer check refuses local and private hosts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "auth_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "fake_oidc_provider.hpp"
#include "identity/oidc_discovery.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "support/jwt_signer.hpp"
#include "support/self_signed_cert.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using ProviderJson = nlohmann::json;

// The secret key and the network settings belong to the process and not to a test. SetUp installs
// them, TearDown takes them away again, and a test that skipped either step would affect the ones
// after it.
class OidcProviderAdminTest : public AuthTest {
 protected:
  // The certificate is made once and shared by the tests of the suite. Its name must be the host
  // the provider is reached under, idp.test, or the TLS check of the name would fail.
  static void SetUpTestSuite() {
    tls_ = std::make_unique<tallvane::testing::SelfSignedCert>("idp.test", "DNS:idp.test");
  }
  static void TearDownTestSuite() { tls_.reset(); }

  // The order matters. The sealing key must be in place before a provider is saved, and the fake
  // provider must run before its port is used in the network settings. A fatal failure here skips
  // the test body, but TearDown still runs.
  void SetUp() override {
    AuthTest::SetUp();
    ASSERT_TRUE(tls_->ok()) << "openssl could not make a certificate";
    // A fresh key for each test, so a secret sealed in one test cannot be opened in another.
    auto key = core::random_array<32>();
    ASSERT_TRUE(key);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
    start_server();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    idp_ =
        std::make_unique<FakeOidcProvider>(tls_->cert().string(), tls_->key().string(), "idp.test");
    // The provider publishes the public half of the suite's signing key, set before it starts to
    // answer.
    idp_->jwks_json = tallvane::testing::jwk_set_json({rsa_key().public_jwk()});
    idp_->start();
    identity::OidcNetworkSettings settings;
    // The certificate is self-signed and therefore acts as its own authority. Without this entry
    // discovery fails, as a later test shows.
    settings.extra_ca_file = tls_->cert().string();
    settings.resolve = {"idp.test:" + std::to_string(idp_->port()) + ":127.0.0.1"};
    identity::set_oidc_network_settings(settings);
  }
  // Must also work after a SetUp that stopped halfway, when idp_ is still null; resetting a null
  // pointer does nothing. The process-wide settings and key are put back before the base fixture
  // is taken down.
  void TearDown() override {
    idp_.reset();
    identity::set_oidc_network_settings(identity::OidcNetworkSettings{});
    storage::set_secret_settings_key(nullptr);
    AuthTest::TearDown();
  }

  // Holds the six required fields and leaves out scopes, auto_create_users and default_role, so a
  // plain save shows the defaults of those three. The issuer is the fake provider's address, which
  // differs from run to run with the port.
  ProviderJson body(const std::string& id, const std::string& secret) {
    return ProviderJson{{"id", id},
                        {"name", "Bedrijfs-SSO"},
                        {"enabled", true},
                        {"issuer_url", idp_->base_url()},
                        {"client_id", idp_->client_id},
                        {"client_secret", secret}};
  }
  http::ClientResponse save(const ProviderJson& b, const std::string& token) {
    return as(token, "POST", "/api/v1/oauth/providers", b.dump());
  }
  // Sends no session: the list can be read without signing in, which is why the tests look closely
  // at what it contains.
  ProviderJson list() {
    auto r = send("GET", "/api/v1/oauth/providers");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  // Returns the column as stored, which is the sealed text. An empty result can mean a failed
  // query, a missing row or an empty value.
  std::string stored_secret(const std::string& id) {
    auto row = db().query_one("SELECT client_secret FROM oauth_providers WHERE id = ?1", {id});
    return row && *row ? (*row)->str(0) : "";
  }
  // Searches the raw bytes on disk and so also finds text that no query would return. The
  // write-ahead log is included because a recent write may still be there and not yet in the main
  // file.
  bool database_holds(const std::string& text) {
    for (const char* suffix : {"", "-wal"}) {
      const std::string bytes =
          tallvane::testing::read_file(dir_ / (std::string("tallvane.db") + suffix));
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Static because SetUpTestSuite runs before a fixture object exists; it is released after the
  // last test of the suite.
  static inline std::unique_ptr<tallvane::testing::SelfSignedCert> tls_;
  // Made at its first use, not when the program starts.
  static const tallvane::testing::JwtSigningKey& rsa_key() {
    static const tallvane::testing::JwtSigningKey key =
        tallvane::testing::JwtSigningKey::shared_rsa("k1");
    return key;
  }
  std::unique_ptr<FakeOidcProvider> idp_;
  std::string admin_;
};

TEST_F(OidcProviderAdminTest, SavesOverTlsWithTheSecretSealedAndNeverListed) {
  EXPECT_EQ(list(), ProviderJson({{"items", ProviderJson::array()}}));
  const std::string secret = "Zeer-Geheim-Client-Secret-4711";
  auto r = save(body("corp", secret), admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"saved","id":"corp"})");
  // A save asks for the discovery document exactly once.
  EXPECT_EQ(idp_->discovery_requests, 1);

  const std::string stored = stored_secret("corp");
  EXPECT_NE(stored, secret);
  // Being different from the secret is not enough: a prefix or suffix around the plain text would
  // pass the check above but not this one.
  EXPECT_EQ(stored.find(secret), std::string::npos);
  // The label carries the provider's id, so the sealed value is opened under the name of the
  // provider it belongs to.
  auto opened = storage::open_bound_secret("oauth_client_secret:corp", stored);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);
  EXPECT_FALSE(database_holds(secret));

  ProviderJson items = list()["items"];
  ASSERT_EQ(items.size(), 1u);
  // Compares the whole object, so an extra field, such as the secret under another name, would
  // fail. The last three values are the defaults for fields the body left out.
  EXPECT_EQ(items[0], ProviderJson({{"id", "corp"},
                                    {"name", "Bedrijfs-SSO"},
                                    {"enabled", true},
                                    {"issuer_url", idp_->base_url()},
                                    {"client_id", idp_->client_id},
                                    {"scopes", "openid email profile"},
                                    {"auto_create_users", false},
                                    {"default_role", "Boekhouder"}}));
  EXPECT_EQ(items.dump().find(secret), std::string::npos);
  // The sealed form is kept out of the list as well, not just the plain secret.
  EXPECT_EQ(items.dump().find(stored), std::string::npos);
}

TEST_F(OidcProviderAdminTest, KeepMarkerKeepsTheSecretAndReplacesTheRest) {
  const std::string secret = "eerste-geheim-123";
  ASSERT_EQ(save(body("corp", secret), admin_).status, 200);
  const std::string first = stored_secret("corp");
  // "__KEEP__" stands in the place of the secret while the other fields get new values, so the
  // test can see that one is kept and the rest replaced.
  ProviderJson changed = body("corp", "__KEEP__");
  changed["name"] = "Nieuwe naam";
  changed["enabled"] = false;
  // An empty text is a value of its own and is stored as such. The default scopes apply when the
  // field is absent or null.
  changed["scopes"] = "";
  changed["auto_create_users"] = true;
  changed["default_role"] = "Readonly";
  auto r = save(changed, admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = stored_secret("corp");
  EXPECT_NE(second, first) << "sealed again with a fresh nonce";
  auto opened = storage::open_bound_secret("oauth_client_secret:corp", second);
  // The secret was opened and sealed again, so the stored text changed while the secret inside it
  // is the same as before.
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, secret);
  ProviderJson item = list()["items"][0];
  EXPECT_EQ(item["name"], "Nieuwe naam");
  EXPECT_EQ(item["enabled"], false);
  EXPECT_EQ(item["scopes"], "");
  EXPECT_EQ(item["auto_create_users"], true);
  EXPECT_EQ(item["default_role"], "Readonly");

  // "__KEEP__" for an id without a row: refused before any discovery.
  const int discoveries = idp_->discovery_requests;
  auto fresh = save(body("new-one", "__KEEP__"), admin_);
  EXPECT_EQ(fresh.status, 400);
  EXPECT_EQ(error_key(fresh), "error.oauth.provider_needs_secret");
  // Compared with the count taken just before, because the two earlier saves have already used
  // discovery.
  EXPECT_EQ(idp_->discovery_requests, discoveries);

  // A stored value that does not open is refused, never taken as the secret.
  exec("UPDATE oauth_providers SET client_secret = 'plain-text' WHERE id = 'corp'");
  auto broken = save(body("corp", "__KEEP__"), admin_);
  EXPECT_GE(broken.status, 400) << broken.body;
  // The refused save leaves the row as it was, unreadable value included.
  EXPECT_EQ(stored_secret("corp"), "plain-text");
}

// Three ways discovery can fail, all answered with the same status and key: no document, a
// document that names another issuer, and a certificate that is not trusted.
TEST_F(OidcProviderAdminTest, DiscoveryMustWorkAndNameTheSameIssuer) {
  idp_->serve_discovery = false;
  auto missing = save(body("corp", "s"), admin_);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_key(missing), "error.oauth.discovery_failed");
  idp_->serve_discovery = true;
  // The document is served correctly but names an issuer that differs from the one being saved by
  // the extra "/other".
  idp_->document_issuer = idp_->base_url() + "/other";
  auto other = save(body("corp", "s"), admin_);
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(error_key(other), "error.oauth.discovery_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_providers"), 0);

  // Without the test authority the certificate is not trusted.
  idp_->document_issuer.clear();
  // Starts from the settings in use and removes just the authority. The name still resolves to the
  // fake provider, so the refusal comes from the certificate. TearDown restores the defaults.
  auto settings = identity::oidc_network_settings();
  settings.extra_ca_file.reset();
  identity::set_oidc_network_settings(settings);
  auto untrusted = save(body("corp", "s"), admin_);
  EXPECT_EQ(untrusted.status, 400);
  EXPECT_EQ(error_key(untrusted), "error.oauth.discovery_failed");
}

TEST_F(OidcProviderAdminTest, OnlyInstallationAdministratorsSaveAndDelete) {
  add_company("acme");
  // Is an administrator, but of acme alone. Providers serve the whole installation, so that role
  // does not count here.
  add_user("clerk", {{"acme", "Admin"}}, {"acme"});
  const std::string clerk = add_session("clerk");
  auto anonymous = send("POST", "/api/v1/oauth/providers", {}, body("corp", "s").dump());
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(error_key(anonymous), "error.auth.no_session");
  auto other_company = save(body("corp", "s"), clerk);
  EXPECT_EQ(other_company.status, 403);
  // The body is read before the caller is checked.
  ProviderJson incomplete = body("corp", "s");
  incomplete.erase("enabled");
  // The same anonymous caller got 401 with a complete body. Leaving out "enabled" turns the answer
  // into 422, which shows that the body is judged first.
  EXPECT_EQ(send("POST", "/api/v1/oauth/providers", {}, incomplete.dump()).status, 422);
  // The refusals above happen before discovery, so callers without the right cannot make the
  // server send requests.
  EXPECT_EQ(idp_->discovery_requests, 0);

  ASSERT_EQ(save(body("corp", "s"), admin_).status, 200);
  EXPECT_EQ(send("DELETE", "/api/v1/oauth/providers/delete?id=corp").status, 401);
  EXPECT_EQ(as(clerk, "DELETE", "/api/v1/oauth/providers/delete?id=corp").status, 403);
  // Links a user to the provider by hand, to show that deleting the provider does not remove the
  // link.
  exec(
      "INSERT INTO oauth_user_links (provider_id, subject, user_id) VALUES ('corp', 's', "
      "'clerk')");
  auto deleted = as(admin_, "DELETE", "/api/v1/oauth/providers/delete?id=corp");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_user_links"), 1) << "links stay";
  // The first target was deleted a moment ago and the second names no id. Both are answered as not
  // found.
  for (const std::string target :
       {"/api/v1/oauth/providers/delete?id=corp", "/api/v1/oauth/providers/delete"}) {
    auto gone = as(admin_, "DELETE", target);
    EXPECT_EQ(gone.status, 404) << target;
  }
}

TEST_F(OidcProviderAdminTest, BodyIsReadByTheRecordRules) {
  // Optional fields given as null read as absent.
  ProviderJson with_nulls = body("corp", "s");
  with_nulls["scopes"] = nullptr;
  with_nulls["auto_create_users"] = nullptr;
  with_nulls["default_role"] = nullptr;
  // A field the server does not know is ignored and does not cause a refusal.
  with_nulls["unknown"] = 1;
  ASSERT_EQ(save(with_nulls, admin_).status, 200);
  ProviderJson item = list()["items"][0];
  EXPECT_EQ(item["scopes"], "openid email profile");
  EXPECT_EQ(item["auto_create_users"], false);
  EXPECT_EQ(item["default_role"], "Boekhouder");

  // The array form in declared order.
  const ProviderJson array = {"arr", "Array",  true,  idp_->base_url(), idp_->client_id,
                              "s2",  "openid", false, "Readonly"};
  // The nine values stand for id, name, enabled, issuer_url, client_id, client_secret, scopes,
  // auto_create_users and default_role. No names travel with them, so their order alone decides
  // what they mean.
  auto saved = save(array, admin_);
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Each refusal has to say what was wrong: an array of three says that nine elements are
  // expected, a bare text names the record, and "yes" where a boolean belongs names the field.
  // Only a part of the message is compared.
  const struct {
    std::string body;
    std::string mentions;
  } refused[] = {
      {R"(["a","b",true])", "struct SaveProviderBody with 9 elements"},
      {R"("text")", "struct SaveProviderBody"},
      {R"({"id":"x","name":"n","enabled":"yes","issuer_url":"https://idp.example",)"
       R"("client_id":"c","client_secret":"s"})",
       "enabled"},
  };
  for (const auto& c : refused) {
    auto r = as(admin_, "POST", "/api/v1/oauth/providers", c.body);
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_NE(r.body.find(c.mentions), std::string::npos) << r.body;
  }
  // The two rows are "corp" and "arr"; the refused bodies added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_providers"), 2);
}

// These addresses fail on their text alone: plain http, a loopback address in IPv4 and IPv6 form,
// and a user name in front of the host. The error key differs from that of a failed discovery.
TEST_F(OidcProviderAdminTest, RefusedIssuersNeverReachTheNetwork) {
  for (const std::string issuer : {"http://idp.example.com", "https://127.0.0.1:8443",
                                   "https://[::1]:8443", "https://user@idp.example.com"}) {
    SCOPED_TRACE(issuer);
    ProviderJson b = body("corp", "s");
    b["issuer_url"] = issuer;
    auto r = save(b, admin_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.oauth.invalid_issuer_url");
  }
  EXPECT_EQ(idp_->discovery_requests, 0);
}

TEST(OidcIssuerCheck, RefusesLocalAndPrivateHosts) {
  const struct {
    std::string url;
    bool passes;
  } cases[] = {
      {"https://idp.example.com", true},
      {"https://login.microsoftonline.com/tenant/v2.0", true},
      {"https://localhost", false},
      {"https://LOCALHOST/realm", false},
      {"https://localhost:8443", false},
      {"https://auth.localhost", false},
      {"https://idp.local", false},
      {"https://idp.corp.internal", false},
      {"https://local", true},
      {"https://internal", true},
      {"https://localhost.example.com", true},
      {"https://127.0.0.1:8443", false},
      {"https://10.1.2.3", false},
      {"https://0.0.0.0", false},
      {"https://192.168.1.1", false},
      {"https://169.254.169.254", false},
      {"https://100.64.0.1", true},
      {"https://172.16.0.1", false},
      {"https://172.20.0.1", false},
      {"https://172.31.0.1", false},
      {"https://172.15.0.1", true},
      {"https://172.32.0.1", true},
      {"https://172.300.0.1", true},
      {"https://172.x.0.1", true},
      {"https://", false},
      {"https:///path", false},
      {"http://idp.example.com", false},
      {"HTTPS://idp.example.com", false},
      {"https:/", false},
      {"https://[::1]", false},
      {"https://[::1]:8443/realm", false},
      {"https://[2001:db8::1]", false},
      {"https://user@idp.example.com", false},
      {"https://idp.example.com@10.0.0.1", false},
      {"https://user:pw@idp.example.com/realm", false},
  };
  for (const auto& c : cases) {
    auto r = identity::validate_issuer_url(c.url);
    EXPECT_EQ(r.has_value(), c.passes) << c.url;
    // One message serves for every refusal, so the caller does not learn which rule was hit.
    if (!r) {
      EXPECT_EQ(r.error().message, "error.oauth.invalid_issuer_url");
    }
  }
}

TEST(OidcDiscoveryUrls, DocumentAddressAndAbsoluteUrls) {
  using identity::discovery_document_url;
  EXPECT_EQ(identity::discovery_document_url("https://idp.example"),
            "https://idp.example/.well-known/openid-configuration");
  // At the root, one trailing slash makes no difference to the result. After a path it is kept, so
  // "/realms/x/" leads to a double slash in the last case.
  EXPECT_EQ(identity::discovery_document_url("https://idp.example/"),
            "https://idp.example/.well-known/openid-configuration");
  EXPECT_EQ(identity::discovery_document_url("https://idp.example/realms/x"),
            "https://idp.example/realms/x/.well-known/openid-configuration");
  EXPECT_EQ(identity::discovery_document_url("https://idp.example/realms/x/"),
            "https://idp.example/realms/x//.well-known/openid-configuration");

  // The redirect address is the fault here, since the issuer is a complete URL. In the next call
  // it is the other way round, and the prefix of the message tells the two apart.
  auto relative =
      identity::discover_oidc_provider("https://idp.example", "c", "s", "/api/v1/oauth/callback");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Invalid redirect URI: relative URL without a base");
  auto bad_issuer =
      identity::discover_oidc_provider("idp.example", "c", "s", "https://x.example/cb");
  ASSERT_FALSE(bad_issuer);
  EXPECT_EQ(bad_issuer.error(), "Invalid issuer URL: relative URL without a base");
  // A port has 16 bits, so 65535 is the highest and 99999 cannot be one.
  EXPECT_EQ(identity::check_absolute_url("https://x:99999").error(), "invalid port number");
  EXPECT_EQ(identity::check_absolute_url("https://").error(), "empty host");
}

// 32 bytes are 256 bits, and at 6 bits a character base64url without padding needs 43 characters.
// The challenge encodes a SHA-256 digest, which is 32 bytes long, and 43 is also the shortest
// verifier the standard allows. Two calls must give different verifiers.
TEST(OidcPkce, VerifierAndChallengeFollowS256) {
  auto a = identity::make_pkce_pair();
  auto b = identity::make_pkce_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_NE(a->verifier, b->verifier);
  // RFC 7636, appendix B.
  EXPECT_EQ(identity::pkce_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace tallvane::api::testing
