// The consent flow of the PSD2 aggregators against stand-ins on 127.0.0.1:
// the state kept as its digest, the Tink Link address, the code exchange and
// the sealed token, the Yapily authorisation request and its callback
// address, the outcomes of the browser's return, the 30 minutes of a pending
// consent, one move per consent and the older consent of a bank revoked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/password.hpp"
#include "integrations/psd2/consent_flow.hpp"
#include "integrations/psd2/consents.hpp"
#include "integrations/psd2/psd2_http.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "storage/secret_settings.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations::psd2 {
namespace {

using core::json::Json;

// A stand-in aggregator: the Tink token endpoint and the Yapily
// authorisation request, each answering what the test scripted and keeping
// what it received.
class FakeAggregator {
 public:
  struct Seen {
    std::string authorization;
    std::string body;
  };

  FakeAggregator() {
    server_.Post("/api/v1/oauth/token",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   answer(req, res, token_status_, token_body_);
                 });
    server_.Post("/account-auth-requests",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   answer(req, res, auth_status_, auth_body_);
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAggregator() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void script_token(int status, std::string body) {
    token_status_ = status;
    token_body_ = std::move(body);
  }
  void script_auth(int status, std::string body) {
    auth_status_ = status;
    auth_body_ = std::move(body);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& body) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.get_header_value("Authorization"), req.body});
    }
    res.status = status;
    res.set_content(body, "application/json");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  int token_status_ = 200;
  std::string token_body_ = R"({"access_token":"tink-access-7Qm2"})";
  int auth_status_ = 201;
  std::string auth_body_ =
      R"({"data":{"id":"yap-req-41","authorisationUrl":"https://bank.example.nl/consent/41"}})";
};

// The value of `name` in a query string, percent-decoding left out: the
// values these tests read are hex digits.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::string_view kRedirect =
    "https://boeken.example.nl/api/v1/integrations/psd2/callback";

class Psd2ConsentTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    storage::MasterKey key;
    key.fill(0x3c);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(key));
    ctx_.pool = pool();
    ctx_.master_key.fill(0x5a);
    ctx_.registry = std::make_shared<ProviderRegistry>();
  }
  void TearDown() override {
    storage::set_secret_settings_key(nullptr);
    LedgerDbTest::TearDown();
  }

  std::string add_integration(const std::string& provider, Json config, Json credentials,
                              const std::string& name = "bank") {
    NewIntegration n;
    n.company_id = "default";
    n.provider = provider;
    n.name = name;
    n.config = std::move(config);
    n.credentials = std::move(credentials);
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : "";
  }
  std::string add_tink(const std::string& name = "tink") {
    return add_integration(
        "tink", Json{{"redirect_uri", kRedirect}, {"mock_base_url", fake_.base_url()}},
        Json{{"client_id", "klant id/7"}, {"client_secret", "tink-secret-x1"}}, name);
  }
  std::string add_yapily(Json credentials = Json{{"application_id", "app-id"},
                                                 {"application_secret", "app-secret"}}) {
    return add_integration("yapily",
                           Json{{"redirect_uri", kRedirect}, {"mock_base_url", fake_.base_url()}},
                           std::move(credentials), "yapily");
  }

  IntegrationResult<ConsentStartAnswer> start(const std::string& id,
                                              const std::string& bank = "NL-BANK-1",
                                              const std::string& market = "NL") {
    return start_psd2_consent(ctx_, clock_, {"default", id, bank, market}, psd2_client_options());
  }
  std::string complete(const std::string& state, std::optional<std::string> code,
                       std::optional<std::string> error = std::nullopt) {
    return complete_psd2_consent(ctx_, clock_, {state, std::move(code), std::move(error)},
                                 psd2_client_options());
  }
  std::string consent_column(const std::string& column, const std::string& id) {
    return text("SELECT COALESCE(" + column + ", '<null>') FROM psd2_consents WHERE id = ?1",
                {storage::Value(id)});
  }

  FakeAggregator fake_;
  IntegrationContext ctx_;
  core::ManualClock clock_{*core::Timestamp::parse_rfc3339("2025-03-01T09:00:00+00:00")};
};

TEST_F(Psd2ConsentTest, TinkStartBuildsEncodedLinkAndKeepsOnlyTheStateDigest) {
  const std::string id = add_tink();
  auto started = start(id, "NL-BANK-1", "NL");
  ASSERT_TRUE(started) << started.error().display();
  const std::string state = query_value(started->authorize_url, "state");
  ASSERT_EQ(state.size(), 64u);
  EXPECT_EQ(started->authorize_url,
            fake_.base_url() +
                "/authorize/?client_id=klant%20id%2F7&redirect_uri=https%3A%2F%2F"
                "boeken.example.nl%2Fapi%2Fv1%2Fintegrations%2Fpsd2%2Fcallback"
                "&market=NL&state=" +
                state + "&scope=accounts:read,transactions:read");
  EXPECT_TRUE(canonical_consent_id(started->consent_id) == started->consent_id);
  EXPECT_EQ(consent_column("state", started->consent_id), core::sha256_hex(state));
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE state = ?1", {storage::Value(state)}),
            0);
  EXPECT_EQ(consent_column("status", started->consent_id), "pending");
  EXPECT_EQ(consent_column("expires_at", started->consent_id), "2025-03-01T09:30:00+00:00");
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(Psd2ConsentTest, TinkCallbackExchangesTheCodeAndSealsTheToken) {
  const std::string id = add_tink();
  auto started = start(id);
  ASSERT_TRUE(started);
  const std::string state = query_value(started->authorize_url, "state");
  const std::string code = "tink-code-Zr81";
  testing::LogCapture logs;

  EXPECT_EQ(complete(state, code), "integrations.psd2.consent_active");
  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            "code=tink-code-Zr81&client_id=klant%20id%2F7&client_secret=tink-secret-x1"
            "&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fboeken.example.nl%2Fapi%2F"
            "v1%2Fintegrations%2Fpsd2%2Fcallback");
  EXPECT_EQ(consent_column("status", started->consent_id), "active");
  EXPECT_EQ(consent_column("expires_at", started->consent_id), "2025-05-30T09:00:00+00:00");
  auto active = load_active_consent(*pool(), clock_, "default", id);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->access_token, "tink-access-7Qm2");
  EXPECT_EQ((*active)->bank_id, "NL-BANK-1");

  // The token is nowhere in the database files in clear.
  ASSERT_TRUE(db().query("PRAGMA wal_checkpoint(TRUNCATE)"));
  for (const char* suffix : {"", "-wal"}) {
    auto path = db_path();
    path += suffix;
    EXPECT_EQ(file_bytes(path).find("tink-access-7Qm2"), std::string::npos) << suffix;
  }
  // A replay finds nothing and changes nothing.
  EXPECT_EQ(complete(state, code), "error.psd2.unknown_state");
  EXPECT_EQ(consent_column("status", started->consent_id), "active");
  EXPECT_EQ(fake_.seen().size(), 1u);
  EXPECT_FALSE(logs.contains(state));
  EXPECT_FALSE(logs.contains(code));
}

TEST_F(Psd2ConsentTest, PendingConsentRunsOutAfterThirtyMinutes) {
  const std::string id = add_tink();
  auto started = start(id);
  ASSERT_TRUE(started);
  clock_.advance(std::chrono::minutes(31));
  EXPECT_EQ(complete(query_value(started->authorize_url, "state"), "code-1"),
            "error.psd2.unknown_state");
  EXPECT_EQ(consent_column("status", started->consent_id), "expired");
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(Psd2ConsentTest, CallbackOutcomesFailTheConsentWithTheirReason) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> error;
    bool delete_integration;
    int token_status;
    std::string key;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"c", "access_denied", false, 200, "error.psd2.consent_failed", "access_denied"},
      {"c", "", false, 200, "error.psd2.consent_failed", ""},
      {std::nullopt, std::nullopt, false, 200, "error.psd2.no_code", "no_code_in_callback"},
      {"", std::nullopt, false, 200, "error.psd2.no_code", "no_code_in_callback"},
      {"c", std::nullopt, true, 200, "error.psd2.integration_missing", "integration_not_found"},
      // The refusal quotes the code: the log line must not.
      {"tink-code-echo1", std::nullopt, false, 400, "error.psd2.token_exchange_failed",
       "token_exchange_failed"},
  };
  testing::LogCapture logs;
  std::vector<std::string> states;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " #" + std::to_string(n));
    const std::string id = add_tink("tink-" + std::to_string(n++));
    fake_.script_token(c.token_status, R"({"error":"invalid_grant )" + c.code.value_or("") + "\"}");
    auto started = start(id);
    ASSERT_TRUE(started);
    if (c.delete_integration) exec("DELETE FROM integrations WHERE id = ?1", {storage::Value(id)});
    states.push_back(query_value(started->authorize_url, "state"));
    EXPECT_EQ(complete(states.back(), c.code, c.error), c.key);
    EXPECT_EQ(consent_column("status", started->consent_id), "failed");
    EXPECT_EQ(consent_column("error", started->consent_id), c.reason);
  }
  EXPECT_TRUE(logs.contains("Tink token-exchange returned 400"));
  EXPECT_FALSE(logs.contains("tink-code-echo1"));
  for (const std::string& state : states) EXPECT_FALSE(logs.contains(state));
}

TEST_F(Psd2ConsentTest, ActivationRevokesTheOlderConsentOfTheBankAndMovesEachConsentOnce) {
  const std::string id = add_tink();
  auto first = start(id);
  auto second = start(id);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->consent_id, second->consent_id);
  EXPECT_EQ(complete(query_value(first->authorize_url, "state"), "code-a"),
            "integrations.psd2.consent_active");
  fake_.script_token(200, R"({"access_token":"tink-access-second"})");
  EXPECT_EQ(complete(query_value(second->authorize_url, "state"), "code-b"),
            "integrations.psd2.consent_active");
  EXPECT_EQ(consent_column("status", first->consent_id), "revoked");
  EXPECT_EQ(consent_column("external_consent_id", first->consent_id), "<null>");
  auto active = load_active_consent(*pool(), clock_, "default", id);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, second->consent_id);
  EXPECT_EQ((*active)->access_token, "tink-access-second");

  // A consent leaves 'pending' once: a second move finds nothing to change.
  auto third = start(id);
  ASSERT_TRUE(third);
  const PendingConsent pending{third->consent_id, "default", id, "tink", "NL-BANK-1"};
  auto failed = fail_pending_consent(*pool(), clock_, third->consent_id, "first");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(*failed);
  auto again = fail_pending_consent(*pool(), clock_, third->consent_id, "second");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto late = activate_pending_consent(*pool(), clock_, pending, "late-token");
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(consent_column("error", third->consent_id), "first");
  EXPECT_EQ(consent_column("status", second->consent_id), "active");
}

TEST_F(Psd2ConsentTest, YapilyStartSendsTheStateInTheCallbackAndCompletes) {
  const std::string id = add_yapily();
  auto started = start(id, "ing-nl");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->authorize_url, "https://bank.example.nl/consent/41");
  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Basic YXBwLWlkOmFwcC1zZWNyZXQ=");  // app-id:app-secret
  const Json sent = Json::parse(seen[0].body);
  EXPECT_EQ(sent.at("institutionId"), "ing-nl");
  EXPECT_TRUE(sent.at("applicationUserId").get<std::string>().starts_with("tallvane-"));
  const std::string callback = sent.at("callback");
  ASSERT_TRUE(callback.starts_with(std::string(kRedirect) + "?state=")) << callback;
  const std::string state = query_value(callback, "state");
  EXPECT_EQ(consent_column("state", started->consent_id), core::sha256_hex(state));
  EXPECT_EQ(consent_column("external_consent_id", started->consent_id), "yap-req-41");

  EXPECT_EQ(complete(state, "yapily-consent-Kp0"), "integrations.psd2.consent_active");
  EXPECT_NE(consent_column("external_consent_id", started->consent_id), "yapily-consent-Kp0");
  auto active = load_active_consent(*pool(), clock_, "default", id);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->access_token, "yapily-consent-Kp0");
}

TEST_F(Psd2ConsentTest, YapilyRefusalFailsTheConsentAndQuotesTwoHundredCharacters) {
  const std::string id =
      add_yapily(Json{{"application_id", "app-id"}, {"application_secret", "wrong"}});
  const std::string body = std::string(200, 'x') + std::string(300, 'y');
  fake_.script_auth(401, body);
  auto started = start(id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().key(), "error.integrations.provider");
  EXPECT_EQ(started.error().detail, "Yapily /account-auth-requests returned 401 Unauthorized: " +
                                        std::string(200, 'x') + "\u2026");
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'pending'"), 0);
  EXPECT_EQ(text("SELECT status || ' ' || error || ' ' || COALESCE(external_consent_id, '<null>') "
                 "FROM psd2_consents"),
            "failed error.integrations.provider <null>");
}

TEST_F(Psd2ConsentTest, StartRefusesWhatCannotStartAConsentAndWritesNothing) {
  struct Case {
    std::string provider;
    Json config;
    IntegrationError::Kind kind;
  };
  const Json creds{{"client_id", "c"}, {"client_secret", "s"}};
  const std::vector<Case> cases = {
      {"mollie", Json{{"redirect_uri", kRedirect}}, IntegrationError::Kind::Config},
      {"tink", Json::object(), IntegrationError::Kind::Config},
      {"tink", Json{{"redirect_uri", 42}}, IntegrationError::Kind::Config},
      // The browser is not sent, state and all, to an internal address.
      {"tink", Json{{"redirect_uri", "https://10.0.0.7/cb"}}, IntegrationError::Kind::Config},
      {"tink", Json{{"redirect_uri", "http://boeken.example.nl/cb"}},
       IntegrationError::Kind::Config},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = add_integration(c.provider, c.config, creds, "x" + std::to_string(n++));
    auto started = start(id);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
  }
  auto unknown = start("no-such-integration");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, IntegrationError::Kind::NotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents"), 0);
}

TEST_F(Psd2ConsentTest, AStoredTokenThatDoesNotOpenIsCryptoNeverTheStoredText) {
  const std::string id = add_tink();
  auto started = start(id);
  ASSERT_TRUE(started);
  ASSERT_EQ(complete(query_value(started->authorize_url, "state"), "c"),
            "integrations.psd2.consent_active");
  auto other = storage::seal_bound_secret(consent_token_binding("psd2_other"), "moved-token");
  ASSERT_TRUE(other);
  for (const std::string& stored : {std::string("plain-token"), *other}) {
    exec("UPDATE psd2_consents SET external_consent_id = ?1 WHERE id = ?2",
         {storage::Value(stored), storage::Value(started->consent_id)});
    auto active = load_active_consent(*pool(), clock_, "default", id);
    ASSERT_FALSE(active) << stored;
    EXPECT_EQ(active.error().kind, IntegrationError::Kind::Crypto);
  }
}

TEST(Psd2ConsentIdTest, ReadsBothFormsAndWritesTheShortOne) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"psd2_" + hex, "psd2_" + hex},
      {"psd2_01234567-89ab-cdef-0123-456789abcdef", "psd2_" + hex},
      {"psd2_0123456789ABCDEF0123456789ABCDEF", std::nullopt},
      {"psd2_01234567-89ab-cdef-0123456789abcdef0", std::nullopt},
      {hex, std::nullopt},
      {"psd2_", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(canonical_consent_id(id), want) << id;
}

}  // namespace
}  // namespace tallvane::integrations::psd2
