// The PSD2 consent routes through the real server: a bookkeeper's start
// opens a pending consent (who is refused lives in integration_screens_test);
// the callback is public, exchanges the code at a stand-in token endpoint and
// always redirects to the integrations page with the result key.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "storage/secret_settings.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using core::json::Json;

// Each test drives the real routes against a token endpoint that runs on its own thread inside the
// test process. SetUp stores one integration whose mock_base_url points at that endpoint and
// starts the API server last. The tests open a consent with the stored integration's id; the
// callback test then takes the state out of the returned authorize_url and plays the bank's
// redirect itself.
class Psd2RoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the steps below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    storage::MasterKey sealing;
    sealing.fill(0x21);
    // The key is set through a free function and not through the fixture, so it would outlive the
    // test if TearDown did not clear it.
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(sealing));
    token_server_.Post(
        "/api/v1/oauth/token", [](const httplib::Request& req, httplib::Response& res) {
          // Only a body that carries route-code-5 earns a token. A consent that becomes active
          // therefore shows that the code from the callback's query reached this endpoint.
          const bool right = req.body.find("code=route-code-5") != std::string::npos;
          res.status = right ? 200 : 400;
          res.set_content(right ? R"({"access_token":"route-token"})" : "{}", "application/json");
        });
    // Binding comes before the thread because the port must be known for mock_base_url below,
    // while listen_after_bind blocks until the server stops.
    token_port_ = token_server_.bind_to_any_port("127.0.0.1");
    token_thread_ = std::thread([this] { token_server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !token_server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    integration_registry_ = std::make_shared<integrations::ProviderRegistry>();
    integration_master_key_.fill(0x42);
    integrations::IntegrationContext ctx;
    ctx.pool = pool_;
    ctx.master_key = integration_master_key_;
    integrations::NewIntegration n;
    n.company_id = "default";
    n.provider = "tink";
    n.name = "tink";
    n.config = Json{{"redirect_uri", "https://boeken.example.nl/cb"},
                    {"mock_base_url", "http://127.0.0.1:" + std::to_string(token_port_)}};
    n.credentials = Json{{"client_id", "cid"}, {"client_secret", "csecret"}};
    auto id = integrations::create_integration(ctx, n);
    ASSERT_TRUE(id) << id.error().display();
    integration_id_ = *id;
    start();
  }
  // The base fixture is torn down before the token endpoint, so the endpoint is still there for a
  // request in progress. The joinable check covers a SetUp that returned early: joining a thread
  // that was never started throws.
  void TearDown() override {
    ApiTest::TearDown();
    token_server_.stop();
    if (token_thread_.joinable()) token_thread_.join();
    storage::set_secret_settings_key(nullptr);
  }
  std::string start_body() const {
    return Json{{"id", integration_id_}, {"bank_id", "NL-1"}}.dump();
  }

  httplib::Server token_server_;
  std::thread token_thread_;
  int token_port_ = 0;
  std::string integration_id_;
};

TEST_F(Psd2RoutesTest, ABookkeeperStartsAPendingConsent) {
  add_user("u-boek", {{"default", "Boekhouder"}}, {"default"});
  auto r =
      as(add_session("u-boek"), "POST", "/api/v1/integrations/psd2/start-consent", start_body());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Json::parse(r.body);
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE id = ?1 AND status = 'pending'",
                  {j.at("consent_id").get<std::string>()}),
            1);
  EXPECT_TRUE(j.at("authorize_url").get<std::string>().find("&market=NL&state=") !=
              std::string::npos);
}

TEST_F(Psd2RoutesTest, CallbackIsPublicAndAlwaysRedirectsWithTheResultKey) {
  add_user("u-boek", {{"default", "Boekhouder"}}, {"default"});
  auto r =
      as(add_session("u-boek"), "POST", "/api/v1/integrations/psd2/start-consent", start_body());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = Json::parse(r.body).at("authorize_url");
  // Skips the six characters of "state=" and reads up to the next '&'. When state is the last
  // parameter, find returns npos and substr simply takes the rest of the string.
  const auto at = url.find("state=") + 6;
  const std::string state = url.substr(at, url.find('&', at) - at);

  struct Case {
    std::string query;
    int status;
    std::string location;
  };
  // The order matters: the second case uses up the state, so the identical third request finds it
  // unknown. Without a state there is no redirect but a plain 400.
  const std::vector<Case> cases = {
      {"?code=route-code-5", 400, ""},
      {"?state=" + state + "&code=route-code-5", 303,
       "/integraties.html?psd2=integrations.psd2.consent_active"},
      {"?state=" + state + "&code=route-code-5", 303,
       "/integraties.html?psd2=error.psd2.unknown_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Sent without session headers, which is what shows the route to be public.
    auto cb = send("GET", "/api/v1/integrations/psd2/callback" + c.query);
    EXPECT_EQ(cb.status, c.status) << cb.body;
    if (c.status == 303) {
      EXPECT_EQ(cb.headers.get("Location").value_or(""), c.location);
    }
  }
  // Still one active consent after the replay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'active'"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
