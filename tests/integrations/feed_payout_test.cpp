// A payout meets the bank line a feed fetched: the line arrives through the
// aggregator with its amount as the aggregator wrote it ("125.5", "120.71"
// from Tink's unscaled value), the payment provider's payout waits for it and
// is then drafted and booked once, with the line. The connectors share
// nothing but the staging table, so this is the one place both roads are
// driven together.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bank_feed_fixture.hpp"
#include "integrations/mollie/mollie_provider.hpp"
#include "integrations/stripe/stripe_connector.hpp"
#include "integrations/sync_run.hpp"
#include "integrations/tink/tink_feed.hpp"
#include "integrations/yapily/yapily_feed.hpp"
#include "journal/journal_service.hpp"

namespace tallvane::integrations::feed_tests {
namespace {

using core::json::Json;
using tallvane::testing::FakeProvider;
using tallvane::testing::FakeReply;
using tallvane::testing::RecordedRequest;

// Stands both in the stored credentials and in the header the fake Stripe demands, so a run
// succeeds only if the key travels from the integration to the request.
constexpr std::string_view kSecretKey = "sk_test_51FeedPayout";

// Three fakes take part: the base fixture's fake_ answers the bank feeds, stripe_ and mollie_ the
// payment providers. The feeds are built and synced directly and leave their line in staging; the
// payment providers run through run_integration_sync, which finds them in the registry set here.
// The order in which a test calls the two decides whether a payout finds its line at once or has
// to wait.
class FeedPayoutTest : public BankFeedTest {
 protected:
  // Runs after the base fixture, whose database and ctx_ it extends, and stops if that failed.
  void SetUp() override {
    BankFeedTest::SetUp();
    if (HasFatalFailure()) return;
    // The Stripe integration names 1105 as its balance account, so it must exist before a payout
    // is booked. The Mollie test adds its own 1106.
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '1105', 'Stripe saldo', 'Balance')");
    const ProviderClientFactory quick{std::chrono::seconds(5), std::nullopt, {}};
    auto registry = std::make_shared<ProviderRegistry>();
    registry->register_provider(std::make_shared<stripe::StripeProvider>(quick));
    registry->register_provider(std::make_shared<MollieProvider>(quick));
    // Replaces the registry in the context, so runs in these tests see just these two providers.
    ctx_.registry = registry;
    // No charges, so the payout is the only thing a Stripe run can bring in.
    stripe_.on("GET", "/charges", [](const RecordedRequest&) {
      return FakeReply::json({{"object", "list"}, {"data", Json::array()}, {"has_more", false}});
    });
    // The same payout is returned on each request, which is what lets a second run prove that it
    // is not stored again.
    stripe_.on("GET", "/payouts", [](const RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + std::string(kSecretKey)) {
        return FakeReply::json({{"error", {{"type", "invalid_request_error"}}}}, 401);
      }
      // Stripe gives amounts in cents, so 12550 is 125.50. The arrival date is 2024-06-15 in UTC,
      // the date of the Yapily line, and the descriptor equals that line's reference.
      Json payout = {{"id", "po_42"},
                     {"object", "payout"},
                     {"amount", 12550},
                     {"currency", "eur"},
                     {"status", "paid"},
                     {"arrival_date", 1718409600},
                     {"statement_descriptor", "STRIPE-42"}};
      return FakeReply::json(
          {{"object", "list"}, {"data", Json::array({payout})}, {"has_more", false}});
    });
  }

  // The Yapily line: money in of 125.5 with the payout's reference.
  void fetch_feed_line() {
    // Yapily is called with the application's id and secret as Basic credentials. This value must
    // be built from the same pair as the integration below, or the fake answers 401.
    const std::string basic =
        "Basic " + core::base64_encode(core::as_bytes(std::string("app-1:geheim")));
    add_integration("yapily", Json{{"application_id", "app-1"}, {"application_secret", "geheim"}});
    // The account id of the consent appears in the path the fake listens on.
    add_consent("acc-1", "yapily-token");
    fake_.on("GET", "/accounts/acc-1/transactions", [basic](const RecordedRequest& r) {
      if (r.header("Authorization") != basic) return FakeReply::json({{"error", "no"}}, 401);
      // Raw text puts the amount on the wire as the bare JSON number 125.5, with one decimal.
      return FakeReply::raw(
          200, R"({"meta":{"pagination":{"next":null}},"data":[{"id":"y42","date":"2024-06-15",)"
               R"("transactionAmount":{"amount":125.5,"currency":"EUR"},"reference":"STRIPE-42",)"
               R"("payerDetails":{"name":"Stripe Payments Europe"}}]})");
    });
    const yapily::YapilyProvider provider(settings_);
    auto fetched = provider.sync(context());
    ASSERT_TRUE(fetched) << fetched.error().display();
    ASSERT_EQ(fetched->events_processed, 1u);
    // The staged amount keeps the single decimal. The payout must therefore match by value, as its
    // own amount is booked as 125.50.
    ASSERT_EQ(line_column("amount", "psd2:yapily:y42"), "125.5");
  }

  // Returns the new integration's id, or an empty string after a recorded failure. EXPECT is used
  // because an ASSERT cannot return from a function that has a result.
  std::string stripe_integration() {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "stripe";
    n.name = "Stripe";
    n.sandbox = true;
    // The account ids must exist in the ledger. With green_only the matched payout is booked
    // during the run itself, so the tests need no confirming step.
    n.config = Json{{"mock_base_url", stripe_.base_url()},
                    {"bank_stripe_account_id", "1105"},
                    {"bank_account_id", "1100"},
                    {"default_revenue_account_id", "8000"},
                    {"auto_confirm_mode", "green_only"}};
    n.credentials = Json{{"secret_key", kSecretKey}};
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or("");
  }

  // Also registers the Mollie routes, so it must be called before the first Mollie run. Account
  // 1106 is added by the test, not here.
  std::string mollie_integration() {
    // No payments are served: the balance comes from a booking the test makes itself, and the
    // settlement is all a run can bring in.
    mollie_.on("GET", "/v2/payments", [](const RecordedRequest&) {
      return FakeReply::json({{"count", 0},
                              {"_embedded", {{"payments", Json::array()}}},
                              {"_links", {{"next", nullptr}}}});
    });
    mollie_.on("GET", "/v2/settlements", [](const RecordedRequest& r) {
      // The token is the api_key stored below; the two literals must be changed together.
      if (r.header("Authorization") != "Bearer test_feedpayoutfeedpayoutfeedpay") {
        return FakeReply::json({{"status", 401}}, 401);
      }
      // Mollie writes amounts as decimal text, so 120.71 needs no scaling. The reference
      // STL-2024-05 is what the bank line will carry in its text.
      Json settlement = {{"resource", "settlement"},
                         {"id", "stl_1"},
                         {"reference", "STL-2024-05"},
                         {"createdAt", "2024-05-15T06:00:00+00:00"},
                         {"settledAt", "2024-05-20T08:00:00+00:00"},
                         {"status", "paidout"},
                         {"amount", {{"value", "120.71"}, {"currency", "EUR"}}}};
      return FakeReply::json({{"count", 1},
                              {"_embedded", {{"settlements", Json::array({settlement})}}},
                              {"_links", {{"next", nullptr}}}});
    });
    NewIntegration n;
    n.company_id = "default";
    n.provider = "mollie";
    n.name = "Mollie";
    n.sandbox = true;
    // The routes above are registered under /v2, so the base address must end in it; the Stripe
    // routes have no such prefix.
    n.config = Json{{"mock_base_url", mollie_.base_url() + "/v2"},
                    {"profile_id", "pfl_1234567890"},
                    {"bank_mollie_account_id", "1106"},
                    {"bank_account_id", "1100"},
                    {"default_revenue_account_id", "8000"},
                    {"auto_confirm_mode", "green_only"}};
    n.credentials = Json{{"api_key", "test_feedpayoutfeedpayoutfeedpay"}};
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or("");
  }

  // Separate servers give each provider its own base address and keep their routes apart from
  // those of the feeds.
  FakeProvider stripe_;
  FakeProvider mollie_;
};

// The bank line is there before the payout is fetched, so a single run goes from fetching to
// booking.
TEST_F(FeedPayoutTest, AStripePayoutIsBookedOnceAgainstTheYapilyLineOfItsReference) {
  fetch_feed_line();
  const std::string stripe = stripe_integration();

  auto first = run_integration_sync(ctx_, stripe, "default", kManualTrigger);
  ASSERT_TRUE(first) << sync_failure_key(first.error());
  // The event is found by the payout's own id, po_42, and must be booked, not merely drafted.
  EXPECT_EQ(text("SELECT match_status FROM integration_events WHERE integration_id = ?1 AND "
                 "external_id = 'po_42'",
                 {storage::Value(stripe)}),
            "auto_booked");
  // The staged line is marked as well, so that it no longer stands open beside the booking.
  EXPECT_EQ(line_column("status", "psd2:yapily:y42"), "booked");
  // Bank 125.50 debit against the Stripe balance.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines tl JOIN transactions t ON t.id = "
                  "tl.transaction_id WHERE t.description LIKE '%STRIPE-42%' AND tl.account_id = "
                  "'1100' AND tl.debit_credit = 'Debit' AND tl.amount = '125.50'"),
            1);
  // The credit on 1105 is the other half of the entry: 125.50 leaves the Stripe balance as it
  // reaches the bank.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines tl JOIN transactions t ON t.id = "
                  "tl.transaction_id WHERE t.description LIKE '%STRIPE-42%' AND tl.account_id = "
                  "'1105' AND tl.debit_credit = 'Credit' AND tl.amount = '125.50'"),
            1);
  // Counted after the first booking, so any extra transaction from the repeats below shows up as a
  // difference.
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");

  // Another run, and the feed fetched again: nothing stored or booked twice.
  auto second = run_integration_sync(ctx_, stripe, "default", kManualTrigger);
  ASSERT_TRUE(second) << sync_failure_key(second.error());
  EXPECT_EQ(second->events_processed, 0u);
  // A new provider object holds nothing from the first fetch, so the skip can only come from what
  // is stored.
  const yapily::YapilyProvider provider(settings_);
  auto again = provider.sync(context());
  ASSERT_TRUE(again);
  // The feed returns y42 again; it counts as skipped and staging still holds one line.
  EXPECT_EQ(again->events_skipped, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings);
  EXPECT_EQ(staging_lines(), 1);
}

// The reverse order of the Stripe test: the payout is known first and the bank line comes later,
// so the same event has to pass through a waiting state.
TEST_F(FeedPayoutTest, AMollieSettlementWaitsForTheTinkLineOfItsReferenceThenEmptiesTheBalance) {
  // The Mollie balance holds the payment of invoice 2024-0012, net of its fee.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '1106', 'Mollie saldo', 'Balance')");
  // Puts 120.71 on 1106, the exact amount of the settlement, so that the payout should bring the
  // account back to zero.
  storage::Transaction paid = testing::booking("VERK", "2024-05-14", "Mollie tr_12",
                                               {{"1106", "120.71", storage::DebitCredit::Debit},
                                                {"8000", "120.71", storage::DebitCredit::Credit}});
  auto booked = journal::create_transaction(db(), paid);
  ASSERT_TRUE(booked) << booked.error().display();
  const std::string mollie = mollie_integration();

  // Paid out, but the bank has not shown it yet: the settlement waits.
  auto first = run_integration_sync(ctx_, mollie, "default", kManualTrigger);
  ASSERT_TRUE(first) << sync_failure_key(first.error());
  // Kept in a variable because the same event row is read twice, before and after the bank line
  // arrives.
  const std::string status_sql =
      "SELECT match_status FROM integration_events WHERE integration_id = ?1 AND "
      "external_id = 'stl_1'";
  EXPECT_EQ(text(status_sql, {storage::Value(mollie)}), "settlement_pending_bank");

  // Tink brings the bank line: 12071 at scale 2, the reference in its text.
  add_integration("tink", Json{{"client_id", "tink-client"}, {"client_secret", "tink-secret"}});
  // The consent's token is what the fake expects as Bearer, unlike the Yapily fake, which checks
  // the application's credentials.
  add_consent("acc-1", "tink-token");
  fake_.on("GET", "/data/v2/transactions", [](const RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer tink-token") return FakeReply::json({}, 401);
    // The value is the unscaled number divided by ten to the scale: 12071 at scale 2 is 120.71.
    // The line is booked on 2024-05-21, a day after the settlement date, and holds the reference
    // inside a longer text, so neither date nor text is simply equal.
    return FakeReply::json(
        {{"transactions",
          {{{"id", "t9"},
            {"amount",
             {{"value", {{"unscaledValue", "12071"}, {"scale", "2"}}}, {"currencyCode", "EUR"}}},
            {"descriptions", {{"display", "MOLLIE B.V. Uitbetaling STL-2024-05"}}},
            {"dates", {{"booked", "2024-05-21"}}},
            {"counterparties", {{"payer", {{"name", "Mollie B.V."}}}}}}}},
         {"nextPageToken", ""}});
  });
  const tink::TinkProvider tink(settings_);
  auto fetched = tink.sync(context());
  ASSERT_TRUE(fetched) << fetched.error().display();
  // Checked before the next run, so that a wrong amount from the feed is not mistaken for a failed
  // match.
  ASSERT_EQ(line_column("amount", "psd2:tink:t9"), "120.71");

  // The next Mollie run drafts and books the payout: bank debit, balance credit.
  auto second = run_integration_sync(ctx_, mollie, "default", kManualTrigger);
  ASSERT_TRUE(second) << sync_failure_key(second.error());
  // The waiting event itself must move on to booked, although Mollie returned the same settlement
  // again.
  EXPECT_EQ(text(status_sql, {storage::Value(mollie)}), "auto_booked");
  EXPECT_EQ(line_column("status", "psd2:tink:t9"), "booked");
  // Debits count as positive and credits as negative. Here 120.71 in and 120.71 out give 0.00; the
  // rounding to two decimals keeps floating-point residue out of the comparison.
  const std::string balance_sql =
      "SELECT printf('%.2f', SUM(CASE debit_credit WHEN 'Debit' THEN CAST(amount AS REAL) ELSE "
      "-CAST(amount AS REAL) END)) FROM transaction_lines WHERE company_id = 'default' AND "
      "account_id = ?1";
  EXPECT_EQ(text(balance_sql, {storage::Value("1106")}), "0.00");
  // An empty balance alone does not show where the money went, so the bank side is checked for
  // exactly one debit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE account_id = '1100' AND "
                  "debit_credit = 'Debit' AND amount = '120.71'"),
            1);

  // Another run books nothing again.
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
  // The settlement is served a third time, now already booked, and must leave the number of
  // transactions unchanged.
  ASSERT_TRUE(run_integration_sync(ctx_, mollie, "default", kManualTrigger));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings);
}

}  // namespace
}  // namespace tallvane::integrations::feed_tests
