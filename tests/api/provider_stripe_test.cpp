// Stripe through the real server, against the stand-in for its API on
// 127.0.0.1 (reached through the installation's Stripe base-address setting),
// on a company whose chart comes from a built-in template: a charge of 15.00
// with 14.25 net is drafted, confirmed through the review route and booked as
// worked out by hand; payout STRIPE-42 waits for its bank line, meets it in an
// uploaded statement through the payout-matching request and is booked once
// with the line; a second sync books nothing again; two confirmations of one
// draft at once book it once; 230 charges come in three pages; and a payout
// request on settings that do not read changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "integrations/registry.hpp"
#include "provider_bookings.hpp"
#include "storage/companies.hpp"
#include "support/stripe_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using stripe_json = nlohmann::ordered_json;
using tallvane::testing::FakeStripe;
using tallvane::testing::stripe_charge;
using tallvane::testing::stripe_payout;

constexpr const char* kStripeCompany = "fietsen";
const std::string kStripeQuery = std::string("?company_id=") + kStripeCompany;
// 2025-03-05T10:00:00Z and 2025-03-07T00:00:00Z.
constexpr std::int64_t kChargedAt = 1741168800;
constexpr std::int64_t kPaidOutAt = 1741305600;

class ProviderStripeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    integration_master_key_.fill(0x3c);
    // The connectors this build ships, as start-up registers them.
    integration_registry_ = std::make_shared<const integrations::ProviderRegistry>(
        integrations::build_provider_registry());
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kStripeCompany, "Fietsen", 2025, std::nullopt));
    add_user("boss", {{kStripeCompany, "Admin"}}, {kStripeCompany});
    add_user("clerk", {{kStripeCompany, "Boekhouder"}}, {kStripeCompany});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    // The built-in address of Stripe, an installation setting, is the stand-in.
    put_setting("default", "integration_base_url_stripe", stripe_.base_url());
    start();
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kStripeQuery,
           stripe_json{{"company_id", kStripeCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Bank 11000, the Stripe balance on 12000, its fee on 47990, sales 80000.
    auto made = as(boss_, "POST", "/api/v1/integrations" + kStripeQuery,
                   stripe_json{{"provider", "stripe"},
                               {"name", "Stripe"},
                               {"sandbox", true},
                               {"credentials", {{"secret_key", tallvane::testing::kStripeTestKey}}},
                               {"config",
                                {{"bank_account_id", "11000"},
                                 {"bank_stripe_account_id", "12000"},
                                 {"fee_account_id", "47990"},
                                 {"default_revenue_account_id", "80000"}}},
                               {"sync_journal_id", "MEMO"}}
                       .dump());
    ASSERT_EQ(made.status, 200) << made.body;
    integration_ = stripe_json::parse(made.body).value("id", "");
    ASSERT_FALSE(integration_.empty()) << made.body;
  }

  static stripe_json body_of(const http::ClientResponse& r) {
    return stripe_json::parse(r.body, nullptr, false);
  }
  std::string id_query() const { return kStripeQuery + "&id=" + integration_; }

  stripe_json sync() {
    auto r = as(boss_, "POST", "/api/v1/integrations/sync" + id_query());
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  http::ClientResponse match_payouts() {
    return as(boss_, "POST", "/api/v1/integrations/match-payouts" + id_query());
  }

  // An MT940 statement of one incoming payment (`amount` as the bank writes
  // it, "125,50") on 2025-03-07, uploaded through the statement upload.
  stripe_json upload_statement(const std::string& amount, const std::string& text) {
    const std::string mt940 =
        ":20:STMT1\r\n:25:NL91ABNA0417164300\r\n:28C:1/1\r\n:60F:C250306EUR1000,00\r\n"
        ":61:2503070307C" +
        amount + "NTRFNONREF\r\n:86:" + text + "\r\n:62F:C250307EUR1125,50\r\n";
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse" + kStripeQuery;
    request.headers = session_headers(boss_);
    request.body = http::MultipartBody{{{"file", mt940, "afschrift.sta", {}}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << response->body;
    return body_of(*response);
  }

  // The queue's draft of `external_id`, as the review screen lists it.
  stripe_json listed_draft(const std::string& external_id) {
    auto r = as(clerk_, "GET", "/api/v1/integrations/drafts" + kStripeQuery);
    EXPECT_EQ(r.status, 200) << r.body;
    const stripe_json listed = body_of(r);
    for (const auto& item : listed["items"]) {
      if (item.value("external_id", "") == external_id) return item;
    }
    ADD_FAILURE() << external_id << " not listed: " << r.body;
    return stripe_json::object();
  }

  // Two people confirm draft `id` at the same moment; the statuses, sorted.
  std::vector<int> confirm_twice_at_once(const std::string& id) {
    return testing::confirm_twice_at_once([&](int person) {
      return as(person == 0 ? clerk_ : boss_, "POST",
                "/api/v1/integrations/drafts/confirm" + kStripeQuery + "&id=" + id, "{}")
          .status;
    });
  }

  // The booking of the event `external_id`: its journal and date, then one
  // "account amount side" per line in line order.
  std::vector<std::string> booked_lines(const std::string& external_id) {
    return event_booking_lines(db(), kStripeCompany, "", external_id);
  }

  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1",
                 {std::string(kStripeCompany)});
  }
  std::string status_of(const std::string& external_id) {
    auto row = db().query_one(
        "SELECT COALESCE(match_status, '<null>') FROM integration_events WHERE external_id = ?1",
        {external_id});
    return row && *row ? (*row)->str(0) : "<no event>";
  }

  FakeStripe stripe_;
  std::string boss_, clerk_;
  std::string integration_;
};

TEST_F(ProviderStripeTest, ChargeAndPayoutFromSyncToLedgerEachBookedOnce) {
  stripe_.add_payout_on_top(stripe_payout("po_42", 12550, "paid", "STRIPE-42", "eur", kPaidOutAt));
  stripe_.add_charge_on_top(stripe_charge("ch_1", 1500, "succeeded", 1425, "eur", kChargedAt));

  // The first run stores the charge as a draft; the payout waits, for no
  // statement line carries it yet.
  const stripe_json first = sync();
  EXPECT_EQ(first.value("events_processed", -1), 2) << first.dump();
  EXPECT_EQ(first.value("new_cursor", ""), "ch_1") << first.dump();
  EXPECT_EQ(status_of("po_42"), "settlement_pending_bank");
  EXPECT_EQ(body_of(match_payouts()), stripe_json({{"matched", 0}}));

  // 15.00 paid, 0.75 kept by Stripe: 14.25 on the Stripe balance, 0.75 fee,
  // 15.00 sales (no invoice matched).
  const stripe_json charge = listed_draft("ch_1");
  ASSERT_EQ(charge["suggestion"]["lines"].size(), 3u) << charge.dump();
  const stripe_json& lines = charge["suggestion"]["lines"];
  EXPECT_EQ(lines[0]["account_id"], "12000");
  EXPECT_EQ(lines[0]["debit"], "14.25");
  EXPECT_EQ(lines[1]["account_id"], "47990");
  EXPECT_EQ(lines[1]["debit"], "0.75");
  EXPECT_EQ(lines[2]["account_id"], "80000");
  EXPECT_EQ(lines[2]["credit"], "15.00");
  EXPECT_EQ(charge["suggestion"]["date"], "2025-03-05");

  // A second run fetches nothing new: the cursor stops the charges, the
  // payout is already stored.
  const stripe_json second = sync();
  EXPECT_EQ(second.value("events_processed", -1), 0) << second.dump();
  EXPECT_EQ(second.value("events_skipped", -1), 1) << second.dump();
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {integration_}),
      2);
  ASSERT_EQ(bookings(), 0);

  // Two people confirm the charge at once: one booking.
  EXPECT_EQ(confirm_twice_at_once(charge.value("id", "")), (std::vector<int>{200, 400}));
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(booked_lines("ch_1"),
            (std::vector<std::string>{"MEMO 2025-03-05", "12000 14.25 Debit", "47990 0.75 Debit",
                                      "80000 15.00 Credit"}));

  // The statement with the payout is uploaded; the payout request finds its
  // line: 125.50 from the Stripe balance to the bank.
  const stripe_json uploaded =
      upload_statement("125,50", "Uitbetaling STRIPE-42 Stripe Payments Europe");
  EXPECT_EQ(uploaded.value("stored", -1), 1) << uploaded.dump();
  auto matched = match_payouts();
  ASSERT_EQ(matched.status, 200) << matched.body;
  EXPECT_EQ(body_of(matched), stripe_json({{"matched", 1}}));
  EXPECT_EQ(body_of(match_payouts()), stripe_json({{"matched", 0}}));
  const stripe_json payout = listed_draft("po_42");
  EXPECT_EQ(payout["match_confidence"], "high");
  const stripe_json payout_lines = {{{"account_id", "11000"},
                                     {"debit", "125.50"},
                                     {"credit", "0"},
                                     {"description", "Mollie payout po_42"}},
                                    {{"account_id", "12000"},
                                     {"debit", "0"},
                                     {"credit", "125.50"},
                                     {"description", "Saldo Mollie naar bank (po_42)"}}};
  EXPECT_EQ(payout["suggestion"]["lines"], payout_lines) << payout.dump();

  EXPECT_EQ(confirm_twice_at_once(payout.value("id", "")), (std::vector<int>{200, 400}));
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(
      booked_lines("po_42"),
      (std::vector<std::string>{"MEMO 2025-03-07", "11000 125.50 Debit", "12000 125.50 Credit"}));
  // The statement line is booked by that booking and no other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines l JOIN integration_events e ON "
                  "e.transaction_id = l.booked_transaction_id WHERE l.company_id = ?1 AND "
                  "l.status = 'booked' AND e.external_id = 'po_42'",
                  {std::string(kStripeCompany)}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1",
                  {std::string(kStripeCompany)}),
            1);

  // What stays on the Stripe balance is the fee-less charge less the payout:
  // 14.25 - 125.50 = -111.25; the bank holds 125.50.
  auto report =
      as(boss_, "GET", "/api/v1/reports/trial-balance" + kStripeQuery + "&fiscal_year=2025");
  ASSERT_EQ(report.status, 200) << report.body;
  std::map<std::string, std::string> balances;
  const stripe_json trial = body_of(report);
  for (const auto& l : trial["lines"]) {
    const std::string balance = l.value("balance", "");
    if (balance != "0.00") balances[l.value("account_id", "")] = balance;
  }
  EXPECT_EQ(balances,
            (std::map<std::string, std::string>{
                {"11000", "125.50"}, {"12000", "-111.25"}, {"47990", "0.75"}, {"80000", "-15.00"}}))
      << report.body;

  // Once more from the top: nothing is stored or booked again.
  const stripe_json third = sync();
  EXPECT_EQ(third.value("events_processed", -1), 0) << third.dump();
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(body_of(match_payouts()), stripe_json({{"matched", 0}}));
  EXPECT_EQ(status_of("ch_1"), "confirmed");
  EXPECT_EQ(status_of("po_42"), "confirmed");
}

TEST_F(ProviderStripeTest, TwoHundredThirtyChargesComeInThreePagesThenOnlyTheNewOne) {
  for (int i = 1; i <= 230; ++i) {
    stripe_.add_charge_on_top(
        stripe_charge("ch_" + std::to_string(i), 100 + i, "succeeded", 90 + i, "eur", kChargedAt));
  }
  const stripe_json first = sync();
  EXPECT_EQ(first.value("events_processed", -1), 230) << first.dump();
  EXPECT_EQ(first.value("new_cursor", ""), "ch_230") << first.dump();
  // Pages of 100: 100, 100, 30.
  EXPECT_EQ(stripe_.requests("/charges").size(), 3u);

  stripe_.add_charge_on_top(stripe_charge("ch_231", 331, "succeeded", 321, "eur", kChargedAt));
  const stripe_json second = sync();
  EXPECT_EQ(second.value("events_processed", -1), 1) << second.dump();
  EXPECT_EQ(second.value("new_cursor", ""), "ch_231") << second.dump();
  EXPECT_EQ(stripe_.requests("/charges").size(), 4u);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {integration_}),
      231);
  // The newest, by hand: 3.31 paid, 3.21 net, 0.10 fee.
  const stripe_json newest = listed_draft("ch_231");
  ASSERT_EQ(newest["suggestion"]["lines"].size(), 3u) << newest.dump();
  EXPECT_EQ(newest["suggestion"]["lines"][0]["debit"], "3.21");
  EXPECT_EQ(newest["suggestion"]["lines"][1]["debit"], "0.10");
  EXPECT_EQ(newest["suggestion"]["lines"][2]["credit"], "3.31");
}

TEST_F(ProviderStripeTest, PayoutRequestOnSettingsThatDoNotReadChangesNothing) {
  stripe_.add_payout_on_top(stripe_payout("po_7", 4000, "paid", "STRIPE-7", "eur", kPaidOutAt));
  sync();
  ASSERT_EQ(status_of("po_7"), "settlement_pending_bank");
  upload_statement("40,00", "Stripe STRIPE-7");
  // The bank account as a number: no payout is drafted to a guessed account.
  exec("UPDATE integrations SET config_json = ?1 WHERE id = ?2",
       {R"({"bank_account_id":11000,"bank_stripe_account_id":"12000"})", integration_});
  auto refused = match_payouts();
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.integrations.config") << refused.body;
  EXPECT_EQ(status_of("po_7"), "settlement_pending_bank");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims"), 0);

  // Mended, the same request drafts it.
  exec("UPDATE integrations SET config_json = ?1 WHERE id = ?2",
       {R"({"bank_account_id":"11000","bank_stripe_account_id":"12000"})", integration_});
  EXPECT_EQ(body_of(match_payouts()), stripe_json({{"matched", 1}}));
  EXPECT_EQ(status_of("po_7"), "pending_review");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
