// The Yapily connector against a stand-in on 127.0.0.1: the /me test behind
// HTTP Basic, transactions read with the consent header and cursor paging
// (meta.pagination.next, as Yapily documents it), amounts read from the
// JSON text as written, each field's fallback, one line per transaction
// however often fetched, the request ladder's errors and the paging guard.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bank_feed_fixture.hpp"
#include "core/encoding.hpp"
#include "core/json_value.hpp"
#include "integrations/yapily/yapily_feed.hpp"
#include "support/log_capture.hpp"

namespace tallvane::integrations::feed_tests {
namespace {

using core::json::Json;
using tallvane::testing::FakeReply;
using tallvane::testing::RecordedRequest;

constexpr std::string_view kConsentToken = "yapily-consent-9Kd2";
constexpr std::string_view kAccount = "acc/42";
// The secret holds a colon: it is sent as stored.
const std::string kBasic =
    "Basic " + core::base64_encode(core::as_bytes(std::string("app-1:geheim:met dubbele punt")));

class YapilyTest : public BankFeedTest {
 protected:
  void SetUp() override {
    BankFeedTest::SetUp();
    if (HasFatalFailure()) return;
    add_integration("yapily", Json{{"application_id", "app-1"},
                                   {"application_secret", "geheim:met dubbele punt"}});
    fake_.on("GET", "/me", [](const RecordedRequest& r) {
      if (r.header("Authorization") != kBasic) return FakeReply::json({{"error", "no"}}, 401);
      return FakeReply::json({{"meta", {}}, {"data", {{"applicationUuid", "u"}}}});
    });
    fake_.on("GET", "/accounts/acc/42/transactions", [this](const RecordedRequest& r) {
      if (r.header("Authorization") != kBasic || r.header("consent") != kConsentToken) {
        return FakeReply::json({{"error", {{"status", 401}}}}, 401);
      }
      const auto page = pages_.find(r.param("cursor"));
      if (page == pages_.end()) return FakeReply::json({{"error", "bad cursor"}}, 400);
      return FakeReply::json(page->second);
    });
  }

  IntegrationResult<SyncOutcome> sync() {
    const yapily::YapilyProvider provider(settings_);
    return provider.sync(context());
  }

  std::map<std::string, Json> pages_;
};

// A page as Yapily writes it; the amounts as raw JSON text so a number keeps
// its digits.
std::string page_text(const std::vector<std::string>& transactions, const std::string& next) {
  std::string out = R"({"meta":{"pagination":{"next":)" + next + R"(}},"data":[)";
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    if (i > 0) out += ",";
    out += transactions[i];
  }
  return out + "]}";
}

TEST_F(YapilyTest, ReadsEveryPageWithTheConsentHeaderAndReadsAmountsAsWritten) {
  add_consent(std::string(kAccount), std::string(kConsentToken));
  const std::string page1 = page_text(
      {R"({"id":"y1","date":"2024-06-14T09:30:00Z","transactionAmount":{"amount":-12.34,"currency":"EUR"},"description":"KPN abonnement","payeeDetails":{"name":"KPN"},"payerDetails":{"name":"Wij"}})",
       R"({"id":"y2","bookingDateTime":"2024-06-15T00:00:00Z","transactionAmount":{"amount":125.5,"currency":"usd"},"reference":"STRIPE-42","payerDetails":{"name":"Stripe"}})"},
      R"("c/2")");
  const std::string page2 = page_text(
      {R"({"id":"y3","date":"2024-06-16","amount":"0.10","description":"Rente"})"}, "null");
  fake_.script("GET", "/accounts/acc/42/transactions", {}, FakeReply::raw(200, page1));
  fake_.script("GET", "/accounts/acc/42/transactions", {{"cursor", "c/2"}},
               FakeReply::raw(200, page2));

  auto first = sync();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, (SyncOutcome{3, 0, std::nullopt, std::nullopt}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].param("limit"), "100");
  EXPECT_EQ(requests[0].header("consent"), kConsentToken);
  EXPECT_EQ(requests[0].header("Authorization"), kBasic);
  EXPECT_EQ(requests[1].param("cursor"), "c/2");

  // 12.34 as written, not the double just below it.
  EXPECT_EQ(line_column("amount", "psd2:yapily:y1"), "12.34");
  EXPECT_EQ(line_column("debit_credit", "psd2:yapily:y1"), "Debit");
  EXPECT_EQ(line_column("statement_date", "psd2:yapily:y1"), "2024-06-14");
  EXPECT_EQ(line_column("counterparty_name", "psd2:yapily:y1"), "KPN");
  EXPECT_EQ(line_column("bank_account_iban", "psd2:yapily:y1"), kAccount);
  EXPECT_EQ(line_column("amount", "psd2:yapily:y2"), "125.5");
  EXPECT_EQ(line_column("debit_credit", "psd2:yapily:y2"), "Credit");
  EXPECT_EQ(line_column("currency", "psd2:yapily:y2"), "USD");
  EXPECT_EQ(line_column("description", "psd2:yapily:y2"), "STRIPE-42");
  EXPECT_EQ(line_column("statement_date", "psd2:yapily:y2"), "2024-06-15");
  EXPECT_EQ(line_column("amount", "psd2:yapily:y3"), "0.1");
  EXPECT_EQ(line_column("currency", "psd2:yapily:y3"), "EUR");

  // The same transactions again: all duplicates, nothing stored twice.
  fake_.script("GET", "/accounts/acc/42/transactions", {}, FakeReply::raw(200, page1));
  fake_.script("GET", "/accounts/acc/42/transactions", {{"cursor", "c/2"}},
               FakeReply::raw(200, page2));
  auto second = sync();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (SyncOutcome{0, 3, std::nullopt, std::nullopt}));
  EXPECT_EQ(staging_lines(), 3);
}

TEST_F(YapilyTest, TransactionFieldsAndTheirFallbacks) {
  struct Case {
    std::string json;
    std::optional<std::string> amount;  // none: skipped
    std::string description = {};
    std::string date = {};
    std::optional<std::string> counterparty = {};
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","transactionAmount":{"amount":-12.5}})", "-12.5"},
      {R"({"id":"a","transactionAmount":{"amount":0}})", "0"},
      {R"({"id":"a","transactionAmount":{"amount":"12.50"}})", std::nullopt},
      {R"({"id":"a","amount":"12.5"})", "12.5"},
      {R"({"id":"a","amount":12.25})", "12.25"},
      {R"({"id":"a","amount":"12,50"})", std::nullopt},
      {R"({"id":"a","amount":"Infinity"})", std::nullopt},
      {R"({"id":"a","transactionAmount":{"amount":"x"},"amount":"3"})", "3"},
      {R"({"id":"a"})", std::nullopt},
      {R"({"amount":1})", std::nullopt},
      {R"({"id":"","amount":1})", "1"},
      {R"({"id":"a","amount":1,"description":null,"reference":"Huur"})", "1"},
      {R"({"id":"a","amount":1,"reference":"Huur"})", "1", "Huur"},
      {R"({"id":"a","amount":1,"date":"2024-01-02","bookingDateTime":"x"})", "1", "", "2024-01-02"},
      {R"({"id":"a","amount":1,"bookingDateTime":"2024-01-03T10:00:00Z"})", "1", "",
       "2024-01-03T10:00:00Z"},
      {R"({"id":"a","amount":-1,"payeeDetails":{"name":"KPN"},"payerDetails":{"name":"Wij"}})",
       "-1", "", "", "KPN"},
      {R"({"id":"a","amount":1,"payeeDetails":{"name":"Wij"},"payerDetails":{"name":"Jansen"}})",
       "1", "", "", "Jansen"},
      {R"({"id":"a","amount":-1,"payerDetails":{"name":"Wij"}})", "-1", "", "", "Wij"},
      {R"({"id":"a","amount":-1,"payeeDetails":{"name":7},"payerDetails":{"name":"Wij"}})", "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto doc = core::json::Document::parse(c.json);
    const auto parsed = yapily::parse_yapily_transaction(doc.root());
    ASSERT_EQ(parsed.has_value(), c.amount.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->amount.to_string(), *c.amount);
    EXPECT_EQ(parsed->description, c.description);
    EXPECT_EQ(parsed->booking_date, c.date);
    EXPECT_EQ(parsed->counterparty_name, c.counterparty);
  }
}

TEST_F(YapilyTest, AnEmptyPageOrAnEmptyNextEndsThePaging) {
  add_consent(std::string(kAccount), std::string(kConsentToken));
  fake_.script(
      "GET", "/accounts/acc/42/transactions", {},
      FakeReply::raw(200, page_text({R"({"id":"y1","date":"2024-06-14","amount":1})"}, R"("n2")")));
  fake_.script("GET", "/accounts/acc/42/transactions", {{"cursor", "n2"}},
               FakeReply::raw(200, page_text({R"({"id":"bad"})"}, R"("n3")")));
  auto outcome = sync();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->events_processed, 1u);
  EXPECT_EQ(fake_.request_count("/accounts/acc/42/transactions"), 2);

  fake_.script(
      "GET", "/accounts/acc/42/transactions", {},
      FakeReply::raw(200, page_text({R"({"id":"y2","date":"2024-06-14","amount":1})"}, R"("")")));
  auto second = sync();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->events_processed, 1u);
  EXPECT_EQ(fake_.request_count("/accounts/acc/42/transactions"), 3);
}

TEST_F(YapilyTest, PagingEndsAtARepeatedCursorOrStopsAtThePageCap) {
  add_consent(std::string(kAccount), std::string(kConsentToken));
  const std::string looping =
      page_text({R"({"id":"y1","date":"2024-06-14","amount":1})"}, R"("same")");
  fake_.script("GET", "/accounts/acc/42/transactions", {}, FakeReply::raw(200, looping), 2);
  auto repeated = sync();
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(),
            IntegrationError::provider("Yapily /transactions repeated its page position"));
  EXPECT_EQ(staging_lines(), 1);

  fake_.on("GET", "/accounts/acc/42/transactions", [](const RecordedRequest& r) {
    const std::string next = "\"after-" + r.param("cursor") + "\"";
    return FakeReply::raw(
        200, page_text({R"({"id":"y)" + r.param("cursor") + R"(","date":"2024-06-14","amount":1})"},
                       next));
  });
  settings_.max_pages = 3;
  auto capped = sync();
  ASSERT_TRUE(capped) << capped.error().display();
  EXPECT_EQ(capped->events_processed, 3u);
  EXPECT_EQ(capped->note, std::optional<std::string>(kMoreToFetchNote));
}

TEST_F(YapilyTest, TestConnectionAndTheErrorsOfTheLadder) {
  const yapily::YapilyProvider provider(settings_);
  ASSERT_TRUE(provider.test_connection(context()));
  EXPECT_EQ(fake_.requests().back().header("consent"), "");
  fake_.script("GET", "/me", {}, FakeReply::text(401, "no"));
  EXPECT_EQ(
      provider.test_connection(context()).error(),
      IntegrationError::invalid_credentials("Yapily wees de application credentials af (401)"));
  fake_.script("GET", "/me", {}, FakeReply::text(403, "verboden"));
  EXPECT_EQ(provider.test_connection(context()).error(),
            IntegrationError::provider("Yapily /me returned 403 Forbidden: verboden"));

  add_consent(std::string(kAccount), std::string(kConsentToken));
  tallvane::testing::LogCapture logs;
  fake_.script("GET", "/accounts/acc/42/transactions", {},
               FakeReply::text(401, "consent " + std::string(kConsentToken) + " revoked"));
  EXPECT_EQ(sync().error(),
            IntegrationError::provider("Yapily /transactions returned 401 Unauthorized: consent "
                                       "[credential] revoked"));
  fake_.script("GET", "/accounts/acc/42/transactions", {}, FakeReply::text(200, "{niet json"));
  auto not_json = sync();
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().detail.starts_with("parse JSON: ")) << not_json.error().detail;
  EXPECT_FALSE(logs.contains(kConsentToken));

  config_["mock_base_url"] = "";
  auto empty_base = provider.test_connection(context());
  ASSERT_FALSE(empty_base);
  EXPECT_NE(empty_base.error().kind, IntegrationError::Kind::Provider);
}

TEST_F(YapilyTest, MissingCredentialsFailEvenWithoutAConsentAndNotesOtherwise) {
  const yapily::YapilyProvider provider(settings_);
  EXPECT_EQ(provider.sync(context()),
            (SyncOutcome{0, 0, std::nullopt, "integrations.psd2.no_active_consent"}));
  add_consent(std::string(kAccount), std::string(kConsentToken), "2024-10-01T00:00:00+00:00",
              "2024-12-30T00:00:00+00:00");
  EXPECT_EQ(provider.sync(context()),
            (SyncOutcome{0, 0, std::nullopt, "integrations.psd2.consent_expired"}));
  EXPECT_EQ(fake_.request_count(), 0);
  struct Case {
    Json credentials;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {Json::object(), "application_id missing"},
      {Json{{"application_id", ""}, {"application_secret", "s"}}, "application_id missing"},
      {Json{{"application_id", "a"}}, "application_secret missing"},
      {Json{{"application_id", "a"}, {"application_secret", false}}, "application_secret missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    credentials_ = c.credentials;
    EXPECT_EQ(provider.sync(context()).error(), IntegrationError::invalid_credentials(c.detail));
    EXPECT_EQ(provider.test_connection(context()).error(),
              IntegrationError::invalid_credentials(c.detail));
  }
}

TEST(YapilyDescriptorTest, DescribesItselfAndIsRegistered) {
  const yapily::YapilyProvider provider;
  EXPECT_EQ(provider.label_key(), "integrations.provider.yapily");
  EXPECT_EQ(provider.api_version(), "v2");
  EXPECT_TRUE(provider.supports_sandbox());
  const auto fields = provider.credential_fields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].id, "application_id");
  EXPECT_EQ(fields[1].id, "application_secret");
  EXPECT_EQ(fields[1].kind, FieldKind::Password);
  const ProviderRegistry registry = build_provider_registry();
  ASSERT_NE(registry.get_provider("yapily"), nullptr);
}

}  // namespace
}  // namespace tallvane::integrations::feed_tests
