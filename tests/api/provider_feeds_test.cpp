// A Yapily bank feed through the real server, against a stand-in on 127.0.0.1
// reached through the installation's Yapily base-address setting, on a
// company from a built-in template with a consent as the callback leaves
// one: a sync through the sync route stores each transaction as a waiting
// bank line with its amount as written and its currency, a second sync
// stores none again, and Stripe's payout STRIPE-42 of 12550 cents meets the
// feed's line of 125.5 and is booked once with it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "integrations/psd2/consents.hpp"
#include "integrations/registry.hpp"
#include "storage/companies.hpp"
#include "storage/secret_settings.hpp"
#include "support/fake_provider.hpp"
#include "support/stripe_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using feed_json = nlohmann::ordered_json;
using tallvane::testing::FakeProvider;
using tallvane::testing::FakeReply;
using tallvane::testing::FakeStripe;
using tallvane::testing::RecordedRequest;
using tallvane::testing::stripe_payout;

constexpr const char* kFeedCompany = "kwekerij";
const std::string kFeedQuery = std::string("?company_id=") + kFeedCompany;
constexpr const char* kYapilyConsentToken = "yapily-consent-Zt71";
constexpr const char* kYapilyAccount = "yap-acc-9";
// 2025-03-07T00:00:00Z.
constexpr std::int64_t kYapilyPayoutArrival = 1741305600;

// The page as Yapily writes it, the amounts as JSON numbers: 125.5 must be
// stored as written, and so must 12.34, which no double holds exactly.
const std::string kYapilyTransactionsPage =
    R"({"meta":{"pagination":{"next":null}},"data":[)"
    R"({"id":"y-1","bookingDateTime":"2025-03-07T06:10:00Z",)"
    R"("transactionAmount":{"amount":125.5,"currency":"EUR"},)"
    R"("description":"Uitbetaling STRIPE-42 Stripe Payments Europe",)"
    R"("payerDetails":{"name":"Stripe Payments Europe"}},)"
    R"({"id":"y-2","date":"2025-03-08","transactionAmount":{"amount":-12.34,"currency":"usd"},)"
    R"("description":"Hosting maart","payeeDetails":{"name":"Cloud Inc"}}]})";

class ProviderFeedsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    storage::MasterKey sealing;
    sealing.fill(0x6e);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(sealing));
    integration_master_key_.fill(0x3c);
    integration_registry_ = std::make_shared<const integrations::ProviderRegistry>(
        integrations::build_provider_registry());
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kFeedCompany, "Kwekerij", 2025, std::nullopt));
    add_user("boss", {{kFeedCompany, "Admin"}}, {kFeedCompany});
    boss_ = add_session("boss");
    put_setting("default", "integration_base_url_yapily", yapily_.base_url());
    put_setting("default", "integration_base_url_stripe", stripe_.base_url());
    const std::string basic =
        "Basic " + core::base64_encode(core::as_bytes(std::string("app-7:app-secret-7")));
    yapily_.on(
        "GET", std::string("/accounts/") + kYapilyAccount + "/transactions",
        [basic](const RecordedRequest& r) {
          if (r.header("Authorization") != basic || r.header("consent") != kYapilyConsentToken) {
            return FakeReply::json({{"error", {{"status", 401}}}}, 401);
          }
          FakeReply page;
          page.body = kYapilyTransactionsPage;
          return page;
        });
    start();
    auto applied = as(boss_, "POST", "/api/v1/coa-templates/apply" + kFeedQuery,
                      feed_json{{"company_id", kFeedCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;

    yapily_id_ = make_integration(
        {{"provider", "yapily"},
         {"name", "Yapily"},
         {"credentials", {{"application_id", "app-7"}, {"application_secret", "app-secret-7"}}},
         {"config", {{"redirect_uri", "https://boeken.example.nl/cb"}}}});
    const std::string consent = "psd2_" + core::new_uuid_v4_simple();
    auto sealed = storage::seal_bound_secret(integrations::psd2::consent_token_binding(consent),
                                             kYapilyConsentToken);
    ASSERT_TRUE(sealed) << sealed.error().display();
    // The feed reads with the system's clock: the consent runs long after it.
    exec(
        "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
        "status, external_consent_id, expires_at, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, 'yapily', ?4, ?5, 'active', ?6, '2099-01-01T00:00:00+00:00', "
        "'2025-03-01T08:00:00+00:00', '2025-03-01T08:00:00+00:00')",
        {consent, std::string(kFeedCompany), yapily_id_, std::string(kYapilyAccount),
         core::new_uuid_v4_simple(), *sealed});
  }
  void TearDown() override {
    ApiTest::TearDown();
    storage::set_secret_settings_key(nullptr);
  }

  static feed_json body_of(const http::ClientResponse& r) {
    return feed_json::parse(r.body, nullptr, false);
  }
  std::string make_integration(const feed_json& body) {
    auto made = as(boss_, "POST", "/api/v1/integrations" + kFeedQuery, body.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = body_of(made).value("id", "");
    EXPECT_FALSE(id.empty()) << made.body;
    return id;
  }
  std::pair<int, int> sync(const std::string& integration) {
    auto r = as(boss_, "POST", "/api/v1/integrations/sync" + kFeedQuery + "&id=" + integration);
    EXPECT_EQ(r.status, 200) << r.body;
    const feed_json answer = body_of(r);
    return {answer.value("events_processed", -1), answer.value("events_skipped", -1)};
  }
  // The waiting lines as the bank screen lists them: "date amount side
  // description | counterparty".
  std::vector<std::string> waiting_lines() {
    auto r = as(boss_, "GET", "/api/v1/bank/staging" + kFeedQuery);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const auto answer = body_of(r);
    for (const auto& l : answer["items"]) {
      out.push_back(
          l.value("date", "") + " " + l.value("amount", "") + " " + l.value("credit_debit", "") +
          " " + l.value("description", "") + " | " +
          (l["counterparty_name"].is_string() ? l["counterparty_name"].get<std::string>() : "-"));
    }
    return out;
  }
  // Each stored line: "identity amount side currency status".
  std::vector<std::string> stored_lines() {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT dedup_hash || ' ' || amount || ' ' || debit_credit || ' ' || "
        "COALESCE(currency, '-') || ' ' || status FROM bank_staging_lines WHERE company_id = ?1 "
        "ORDER BY dedup_hash",
        {std::string(kFeedCompany)});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const storage::Row& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }

  FakeProvider yapily_;
  FakeStripe stripe_;
  std::string boss_;
  std::string yapily_id_;
};

TEST_F(ProviderFeedsTest, YapilyLinesAreStoredAsWrittenOnceAndMeetTheStripePayout) {
  // Fetched twice, each transaction is stored once.
  EXPECT_EQ(sync(yapily_id_), (std::pair{2, 0}));
  EXPECT_EQ(sync(yapily_id_), (std::pair{0, 2}));
  EXPECT_EQ(yapily_.request_count("/accounts/yap-acc-9/transactions"), 2);
  // The amounts as Yapily wrote them, money out as Debit, each currency kept
  // (in capitals), dated by the day.
  EXPECT_EQ(stored_lines(), (std::vector<std::string>{"psd2:yapily:y-1 125.5 Credit EUR unbooked",
                                                      "psd2:yapily:y-2 12.34 Debit USD unbooked"}));
  EXPECT_EQ(waiting_lines(),
            (std::vector<std::string>{
                "2025-03-08 12.34 Debit Hosting maart | Cloud Inc",
                "2025-03-07 125.5 Credit Uitbetaling STRIPE-42 Stripe Payments Europe | Stripe "
                "Payments Europe"}));

  // Stripe's payout of 12550 cents is the line of 125.5: drafted from the
  // Stripe balance to the bank and booked once with that line.
  const std::string stripe_id =
      make_integration({{"provider", "stripe"},
                        {"name", "Stripe"},
                        {"sandbox", true},
                        {"credentials", {{"secret_key", tallvane::testing::kStripeTestKey}}},
                        {"config",
                         {{"bank_account_id", "11000"},
                          {"bank_stripe_account_id", "12000"},
                          {"fee_account_id", "47990"},
                          {"default_revenue_account_id", "80000"}}},
                        {"sync_journal_id", "MEMO"}});
  stripe_.add_payout_on_top(
      stripe_payout("po_42", 12550, "paid", "STRIPE-42", "eur", kYapilyPayoutArrival));
  EXPECT_EQ(sync(stripe_id).first, 1);
  auto matched =
      as(boss_, "POST", "/api/v1/integrations/match-payouts" + kFeedQuery + "&id=" + stripe_id);
  ASSERT_EQ(matched.status, 200) << matched.body;
  auto drafts = as(boss_, "GET", "/api/v1/integrations/drafts" + kFeedQuery);
  ASSERT_EQ(drafts.status, 200) << drafts.body;
  feed_json payout;
  const auto queue = body_of(drafts);
  for (const auto& item : queue["items"]) {
    if (item.value("external_id", "") == "po_42") payout = item;
  }
  ASSERT_TRUE(payout.is_object()) << drafts.body;
  EXPECT_EQ(payout["match_status"], "pending_review") << payout.dump();
  const feed_json& lines = payout["suggestion"]["lines"];
  ASSERT_EQ(lines.size(), 2u) << payout.dump();
  EXPECT_EQ(lines[0]["account_id"], "11000");
  EXPECT_EQ(lines[0]["debit"], "125.50");
  EXPECT_EQ(lines[1]["account_id"], "12000");
  EXPECT_EQ(lines[1]["credit"], "125.50");
  auto confirmed = as(
      boss_, "POST",
      "/api/v1/integrations/drafts/confirm" + kFeedQuery + "&id=" + payout.value("id", ""), "{}");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(stored_lines(), (std::vector<std::string>{"psd2:yapily:y-1 125.5 Credit EUR booked",
                                                      "psd2:yapily:y-2 12.34 Debit USD unbooked"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND "
                  "account_id = '11000' AND amount = '125.50' AND debit_credit = 'Debit'",
                  {std::string(kFeedCompany)}),
            1);
  // The feed fetched again changes nothing of it.
  EXPECT_EQ(sync(yapily_id_), (std::pair{0, 2}));
  EXPECT_EQ(stored_lines().size(), 2u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", {std::string(kFeedCompany)}),
      1);
}

}  // namespace
}  // namespace tallvane::api::testing
