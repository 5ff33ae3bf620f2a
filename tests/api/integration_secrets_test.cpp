// Stored credentials reach only the host they were given for, through the
// real server and the connectors this build ships, with stand-ins on
// 127.0.0.1: a configuration array (which the payroll connectors read by
// position) is refused, an address changed without the credentials is
// refused for every connector, a test service needs the installation's
// switch, and a listener the configuration was pointed at sees no request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "integrations/registry.hpp"
#include "storage/companies.hpp"
#include "storage/secret_settings.hpp"
#include "storage/seed_permissions.hpp"
#include "support/fake_provider.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::testing::FakeProvider;
using tallvane::testing::FakeReply;
using tallvane::testing::RecordedRequest;

// Drives the integration routes over the real server as one administrator, with the connectors of
// this build and fake services on loopback addresses. A test creates an integration, keeps its
// stored row as a fingerprint, sends a change, compares the row again and then looks at which fake
// service recorded a request. The master key and the registry are set before start(); the user and
// the session are added after it. The tests share no rows: what one needs, it creates itself.
class IntegrationSecretsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the steps
    // below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Switched on here because configurations with mock_base_url are refused otherwise. Tests that
    // need the installation's default turn it off again themselves.
    tallvane::testing::allow_test_services(db());
    // Any fixed bytes will do: the encrypted credentials are only compared with earlier bytes of
    // the same row, not with an expected value.
    integration_master_key_.fill(0x6d);
    integration_registry_ =
        std::make_shared<integrations::ProviderRegistry>(integrations::build_provider_registry());
    start();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    boss_ = add_session("boss");
  }

  // Parsing with exceptions off turns a body that is not JSON into a discarded value, so a bad
  // answer fails an expectation instead of throwing out of the test.
  static json body_of(const http::ClientResponse& r) {
    return json::parse(r.body, nullptr, false);
  }
  // An answer that is no object, or has no error_key, gives an empty string, which matches none of
  // the expected keys.
  static std::string key_of(const http::ClientResponse& r) {
    const json j = body_of(r);
    return j.is_object() ? j.value("error_key", "") : "";
  }

  // Hands back the raw answer without judging it, so that refusals can be checked too; created()
  // is the form for a creation that must succeed.
  http::ClientResponse create(const std::string& provider, const json& credentials,
                              const json& config, const std::string& name = "Koppeling") {
    return as(boss_, "POST", "/api/v1/integrations",
              json{{"provider", provider},
                   {"name", name},
                   {"credentials", credentials},
                   {"config", config}}
                  .dump());
  }
  // ASSERT_* cannot be used in a function that returns a value, so a failure here is recorded and
  // an empty id may come back. Callers therefore stop on an empty id themselves.
  std::string created(const std::string& provider, const json& credentials, const json& config,
                      const std::string& name = "Koppeling") {
    auto made = create(provider, credentials, config, name);
    EXPECT_EQ(made.status, 200) << provider << ": " << made.body;
    const json j = body_of(made);
    return j.is_object() ? j.value("id", "") : "";
  }
  // The body holds only the fields to change, so leaving out credentials is how a test asks for an
  // address change without them.
  http::ClientResponse update(const std::string& id, const json& body) {
    return as(boss_, "POST", "/api/v1/integrations/update?id=" + id, body.dump());
  }
  http::ClientResponse post(const std::string& route, const std::string& id) {
    return as(boss_, "POST", "/api/v1/integrations/" + route + "?id=" + id, "{}");
  }
  // Joins the configuration and the encrypted credentials into one string, so a single comparison
  // shows that a refused update wrote neither. The blob goes through hex() to be comparable as
  // text.
  std::string stored(const std::string& id) {
    auto r = db().query_one(
        "SELECT config_json || '|' || hex(credentials_encrypted) FROM integrations WHERE id = ?1",
        {id});
    return r && *r ? (*r)->str(0) : "<none>";
  }

  std::string boss_;
};

// One payroll service, linked to its own stand-in with its secret.
struct PayrollLink {
  // Also the suffix of the generated test name, so it must be unique in the list and hold only
  // letters, digits or underscores.
  std::string provider;
  json credentials;
  std::string id_key;  // the first member of its connection record
  std::string secret;  // what a request to the service carries
};

// The secret counts as sent whether it travels in the Authorization header or in the body, so one
// check serves services that authenticate differently. Only the literal text matches: a Base64
// form or a query parameter would not be found.
bool carries(const RecordedRequest& r, const std::string& secret) {
  return r.header("Authorization").find(secret) != std::string::npos ||
         r.body.find(secret) != std::string::npos;
}

class PayrollSecretsTest : public IntegrationSecretsTest,
                           public ::testing::WithParamInterface<PayrollLink> {};

// Read by position, ["adm-1", "<collector>"] would name the collector as the
// test service while the stored configuration object never changed its
// address; the array is refused, so is the same address as an object
// without the credentials, and every test and sync after them still goes to
// the service the credentials were given for.
TEST_P(PayrollSecretsTest, AnArrayConfigurationIsRefusedAndNoOtherHostSeesTheKey) {
  const PayrollLink& link = GetParam();
  FakeProvider service;
  FakeProvider collector;
  const std::string id =
      created(link.provider, link.credentials,
              json{{link.id_key, "adm-1"}, {"mock_base_url", service.base_url()}});
  ASSERT_FALSE(id.empty());
  const std::string before = stored(id);

  auto as_array = update(id, json{{"config", json::array({"adm-1", collector.base_url()})}});
  EXPECT_EQ(as_array.status, 400) << as_array.body;
  EXPECT_EQ(key_of(as_array), "error.integrations.config_not_object");
  // The same address in the proper shape gets past the object check, so this refusal comes from
  // the address rule and carries a different key.
  auto as_object =
      update(id, json{{"config", {{link.id_key, "adm-1"}, {"mock_base_url", collector.base_url()}}}});
  EXPECT_EQ(as_object.status, 400) << as_object.body;
  EXPECT_EQ(key_of(as_object), "error.integrations.address_change_needs_credentials");
  EXPECT_EQ(stored(id), before);

  post("test", id);
  post("sync", id);
  EXPECT_EQ(collector.request_count(), 0);
  const auto sent = service.requests();
  // Guards front() below, which is undefined on an empty list. It also shows that requests were
  // really sent, without which the collector's zero would prove little.
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(carries(sent.front(), link.secret)) << "the stand-in is the service of the key";

  // A row that holds such an array from before is read by position; with
  // test services switched off (the installation's default) nothing is sent.
  exec("UPDATE integrations SET config_json = ?1 WHERE id = ?2",
       {json::array({"adm-1", collector.base_url()}).dump(), id});
  tallvane::testing::allow_test_services(db(), false);
  auto tested = post("test", id);
  EXPECT_EQ(tested.status, 400) << tested.body;
  EXPECT_EQ(key_of(tested), "error.integrations.mock_base_url_not_allowed");
  auto synced = post("sync", id);
  EXPECT_EQ(synced.status, 400) << synced.body;
  EXPECT_EQ(key_of(synced), "error.integrations.mock_base_url_not_allowed");
  EXPECT_EQ(collector.request_count(), 0);
}

// The last field repeats the credential to look for on the wire: the api_key where there is one,
// and the token, not the username, for the service that has both.
INSTANTIATE_TEST_SUITE_P(
    PayrollServices, PayrollSecretsTest,
    ::testing::Values(PayrollLink{"loket", json{{"api_key", "loket-secret-51ae"}},
                                  "salary_administration_id", "loket-secret-51ae"},
                      PayrollLink{"nmbrs",
                                  json{{"username", "boekhouder@example.nl"},
                                       {"token", "nmbrs-token-8c02"}},
                                  "company_id", "nmbrs-token-8c02"},
                      PayrollLink{"employes", json{{"api_key", "employes-secret-3f7d"}},
                                  "company_id", "employes-secret-3f7d"}),
    [](const ::testing::TestParamInfo<PayrollLink>& info) { return info.param.provider; });

// Every connector: each address it reads, changed without the credentials,
// is refused and changes nothing; with them it is taken.
TEST_F(IntegrationSecretsTest, AnAddressChangeWithoutCredentialsIsRefusedForEveryConnector) {
  // config and changed hold the same single setting with another value, so the address is the only
  // thing that differs between them.
  struct Case {
    std::string provider;
    json credentials;
    json config;
    json changed;
  };
  // The two addresses differ in the host alone and share the port. Nothing has to listen there,
  // since this test only saves configurations and never runs a test or a sync.
  const std::string a = "http://127.0.0.1:9";
  const std::string b = "http://127.0.0.2:9";
  const auto mock = [](const std::string& at) { return json{{"mock_base_url", at}}; };
  // One entry for each address setting, so a connector that reads two of them appears twice:
  // shopify once with mock_base_url and once with shop_domain. A redirect_uri counts as an address
  // as well.
  const std::vector<Case> cases = {
      {"mollie", {{"api_key", "test_mollie"}}, mock(a), mock(b)},
      {"stripe", {{"secret_key", "sk_test_stripe"}}, mock(a), mock(b)},
      {"hubspot", {{"access_token", "pat-hubspot"}}, mock(a), mock(b)},
      {"pipedrive", {{"api_token", "pd"}}, mock(a), mock(b)},
      {"pipedrive", {{"api_token", "pd"}}, {{"company_domain", "winkel"}},
       {{"company_domain", "ander"}}},
      {"tink", {{"client_id", "c"}, {"client_secret", "s"}}, mock(a), mock(b)},
      {"tink", {{"client_id", "c"}, {"client_secret", "s"}},
       {{"redirect_uri", "https://boeken.example.nl/cb"}},
       {{"redirect_uri", "https://elders.example.nl/cb"}}},
      {"yapily", {{"application_id", "a"}, {"application_secret", "s"}}, mock(a), mock(b)},
      {"yapily", {{"application_id", "a"}, {"application_secret", "s"}},
       {{"redirect_uri", "https://boeken.example.nl/cb"}},
       {{"redirect_uri", "https://elders.example.nl/cb"}}},
      {"woocommerce", {{"consumer_key", "ck"}, {"consumer_secret", "cs"}}, mock(a), mock(b)},
      {"woocommerce", {{"consumer_key", "ck"}, {"consumer_secret", "cs"}},
       {{"shop_url", "https://winkel.example.nl"}}, {{"shop_url", "https://ander.example.nl"}}},
      {"shopify", {{"access_token", "shpat"}}, mock(a), mock(b)},
      {"shopify", {{"access_token", "shpat"}}, {{"shop_domain", "winkel.myshopify.com"}},
       {{"shop_domain", "ander.myshopify.com"}}},
      {"loket", {{"api_key", "k"}}, mock(a), mock(b)},
      {"nmbrs", {{"username", "u"}, {"token", "t"}}, mock(a), mock(b)},
      {"employes", {{"api_key", "k"}}, mock(a), mock(b)},
  };
  // Numbers the integrations K0 to K15, giving each a name of its own although they all live in
  // one company and some providers recur.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.changed.dump());
    const std::string id = created(c.provider, c.credentials, c.config, "K" + std::to_string(n++));
    // Ends the whole test, not just this round; the trace above names the entry that failed.
    ASSERT_FALSE(id.empty());
    const std::string before = stored(id);
    auto refused = update(id, json{{"config", c.changed}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(key_of(refused), "error.integrations.address_change_needs_credentials");
    EXPECT_EQ(stored(id), before);
    // The credentials are the same as those already stored. Sending them along with the new
    // address is what makes the change acceptable, not that they differ.
    auto taken = update(id, json{{"config", c.changed}, {"credentials", c.credentials}});
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(body_of(taken)["config"], c.changed);
  }
}

// Tries each wrong shape on create and then on update, with the other half valid or left out, so
// the error key can only be about the field under test.
TEST_F(IntegrationSecretsTest, ConfigurationAndCredentialsAreObjects) {
  const json good_credentials{{"api_key", "test_mollie"}};
  struct Case {
    std::string label;
    json credentials;
    json config;
    // The expected error, and also what decides below which field the update sends.
    std::string key;
  };
  const Case cases[] = {
      {"config array", good_credentials, json::array({"x", "http://127.0.0.1:9"}),
       "error.integrations.config_not_object"},
      {"config null", good_credentials, nullptr, "error.integrations.config_not_object"},
      {"config text", good_credentials, "x", "error.integrations.config_not_object"},
      {"credentials array", json::array({"test_mollie"}), json::object(),
       "error.integrations.credentials_not_object"},
      {"credentials null", nullptr, json::object(), "error.integrations.credentials_not_object"},
  };
  // Made once and shared by all rounds; every refused update must leave this row as it was.
  const std::string id = created("mollie", good_credentials, json::object(), "Bestaand");
  ASSERT_FALSE(id.empty());
  const std::string before = stored(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Counted anew in each round, just before the create, so the comparison after it is about this
    // create alone.
    const std::int64_t rows = count("SELECT COUNT(*) FROM integrations");
    auto made = create("mollie", c.credentials, c.config, c.label);
    EXPECT_EQ(made.status, 400) << made.body;
    EXPECT_EQ(key_of(made), c.key);
    EXPECT_EQ(count("SELECT COUNT(*) FROM integrations"), rows);
    json change = json::object();
    // For "config text" the update is {"config": "x"}; for "credentials array" it is
    // {"credentials": ["test_mollie"]}.
    if (c.key == "error.integrations.config_not_object") {
      change["config"] = c.config;
    } else {
      change["credentials"] = c.credentials;
    }
    // null in an update means "keep": only the other forms are refused.
    if (change.begin()->is_null()) continue;
    auto changed = update(id, change);
    EXPECT_EQ(changed.status, 400) << changed.body;
    EXPECT_EQ(key_of(changed), c.key);
    EXPECT_EQ(stored(id), before);
  }
}

// Off by default, `mock_base_url` is refused when saved and when used, and
// only an installation administrator switches it on.
TEST_F(IntegrationSecretsTest, TestServicesNeedTheInstallationSwitch) {
  FakeProvider service;
  const json loket_config{{"salary_administration_id", "adm-1"},
                          {"mock_base_url", service.base_url()}};
  // Created while the switch is still on, so that a row with such an address exists once it is off
  // and the refusal on use can be tested.
  const std::string id = created("loket", json{{"api_key", "loket-secret-51ae"}}, loket_config);
  ASSERT_FALSE(id.empty());
  exec("DELETE FROM settings WHERE key = 'integrations_mock_base_url_allowed'");

  auto made = create("loket", json{{"api_key", "k"}}, loket_config, "Nieuw");
  EXPECT_EQ(made.status, 400) << made.body;
  EXPECT_EQ(key_of(made), "error.integrations.mock_base_url_not_allowed");
  // The one row is the integration created above; the refused one added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations"), 1);
  auto tested = post("test", id);
  EXPECT_EQ(tested.status, 400) << tested.body;
  EXPECT_EQ(key_of(tested), "error.integrations.mock_base_url_not_allowed");
  auto synced = post("sync", id);
  EXPECT_EQ(synced.status, 400) << synced.body;
  EXPECT_EQ(key_of(synced), "error.integrations.mock_base_url_not_allowed");
  EXPECT_EQ(service.request_count(), 0);
  // The refused run is on the screen with what to mend.
  auto row = db().query_one("SELECT last_sync_error FROM integrations WHERE id = ?1", {id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "error.integrations.mock_base_url_not_allowed");

  // Who may switch it: an installation administrator, not the administrator
  // of one company, whichever company the setting is saved for.
  add_company("winkel");
  // Gives the new company its groups before the owner is made a member of Admin in it.
  ASSERT_TRUE(storage::seed_company_groups(db(), "winkel"));
  add_user("owner", {{"winkel", "Admin"}}, {"winkel"});
  const std::string owner = add_session("owner");
  // The value is the text "true", not a JSON boolean.
  const std::string setting =
      json{{"key", "integrations_mock_base_url_allowed"}, {"value", "true"}}.dump();
  auto by_owner = as(owner, "POST", "/api/v1/settings?company_id=winkel", setting);
  EXPECT_EQ(by_owner.status, 403) << by_owner.body;
  // This route puts its key in "error", not in "error_key", so key_of() would come back empty
  // here.
  EXPECT_EQ(body_of(by_owner).value("error", ""), "error.access_denied.admin_only");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'integrations_mock_base_url_allowed'"),
            0);
  auto by_boss = as(boss_, "POST", "/api/v1/settings", setting);
  EXPECT_EQ(by_boss.status, 200) << by_boss.body;
  auto again = post("test", id);
  EXPECT_NE(key_of(again), "error.integrations.mock_base_url_not_allowed") << again.body;
  EXPECT_GT(service.request_count(), 0);
}

// A bank's consent token was given for the service the consent was made
// with: an address changed with placeholder credentials is taken, but the
// consent is revoked, and the next sync sends the token nowhere.
TEST_F(IntegrationSecretsTest, AnAddressChangeRevokesTheBanksConsent) {
  storage::MasterKey sealing;
  sealing.fill(0x35);
  storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(sealing));
  // The key is set through a free function and so outlives the fixture. The destructor clears it
  // on every way out, including the early return of a failed ASSERT.
  struct Unseal {
    ~Unseal() { storage::set_secret_settings_key(nullptr); }
  } unseal;
  const std::string token = "tink-consent-token-4e8a91";
  FakeProvider bank;
  FakeProvider listener;
  // These values must agree with the rest of the test: the client id and secret with the
  // credentials below, the redirect address with the configuration, and code-7 with the callback.
  bank.serve_token("/api/v1/oauth/token", "cid", "csecret", token, "https://boeken.example.nl/cb",
                   {"code-7"});
  bank.on("GET", "/data/v2/transactions",
          [](const RecordedRequest&) { return FakeReply::json({{"transactions", json::array()}}); });
  // Answers just as the bank does, so a sync that went to the wrong host would get a normal reply
  // there.
  listener.on("GET", "/data/v2/transactions",
              [](const RecordedRequest&) { return FakeReply::json({{"transactions", json::array()}}); });
  const json credentials{{"client_id", "cid"}, {"client_secret", "csecret"}};
  const std::string id =
      created("tink", credentials,
              json{{"redirect_uri", "https://boeken.example.nl/cb"}, {"mock_base_url", bank.base_url()}});
  ASSERT_FALSE(id.empty());
  auto started = as(boss_, "POST", "/api/v1/integrations/psd2/start-consent",
                    json{{"id", id}, {"bank_id", "NL-1"}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string url = body_of(started).value("authorize_url", "");
  // Skips the six characters of "state=" and reads up to the next "&": in "?state=abc&x=1" the
  // length comes to 3 and the state is "abc". If nothing follows, find() gives npos and substr()
  // runs to the end.
  const auto at = url.find("state=") + 6;
  const std::string state = url.substr(at, url.find('&', at) - at);
  auto back = send("GET", "/api/v1/integrations/psd2/callback?state=" + state + "&code=code-7");
  ASSERT_EQ(back.status, 303) << back.body;
  // The rest has no meaning without an active consent, so the test stops here if there is none.
  ASSERT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE integration_id = ?1 AND "
                  "status = 'active'",
                  {id}),
            1);
  // The feed reads with the system's clock: the consent runs long after it.
  exec("UPDATE psd2_consents SET expires_at = '2099-01-01T00:00:00+00:00' WHERE integration_id = ?1",
       {id});
  // Counts only requests that carry the token. The bank has also received the exchange of the
  // code, so its total would be higher than the one sync.
  const auto bearer = [&](FakeProvider& service) {
    int n = 0;
    for (const RecordedRequest& r : service.requests()) {
      if (r.header("Authorization").find(token) != std::string::npos) ++n;
    }
    return n;
  };
  auto first = post("sync", id);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bearer(bank), 1) << "the bank is the service of the consent: " << first.body;

  // Only mock_base_url moves; redirect_uri stays the same. The credentials are mere placeholders,
  // yet their presence lets the address through.
  auto moved = update(id, json{{"config",
                                {{"redirect_uri", "https://boeken.example.nl/cb"},
                                 {"mock_base_url", listener.base_url()}}},
                               {"credentials", {{"client_id", "x"}, {"client_secret", "x"}}}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Also counts a row that is already revoked but still holds its external_consent_id, so changing
  // the status alone would not pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE integration_id = ?1 AND "
                  "(status IN ('pending', 'active') OR external_consent_id IS NOT NULL)",
                  {id}),
            0);
  // The consent's row stays behind as revoked; it is not deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE integration_id = ?1 AND "
                  "status = 'revoked'",
                  {id}),
            1);
  post("sync", id);
  EXPECT_EQ(bearer(listener), 0);
  // Stronger than the line before it: no request at all arrived, with or without the token.
  EXPECT_EQ(listener.request_count(), 0);

  // A change that keeps the address keeps a consent given afterwards.
  exec("UPDATE psd2_consents SET status = 'active' WHERE integration_id = ?1", {id});
  // Sends neither config nor credentials. The consent was put back to active by SQL, which saves a
  // second round of start and callback.
  auto renamed = update(id, json{{"name", "Tink zakelijk"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE integration_id = ?1 AND "
                  "status = 'active'",
                  {id}),
            1);
}

}  // namespace
}  // namespace tallvane::api::testing
