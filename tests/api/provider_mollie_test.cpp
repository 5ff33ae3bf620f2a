// Mollie through the real server, against the stand-in for its API on
// 127.0.0.1 (reached through the installation's Mollie base-address setting),
// on a company whose chart comes from a built-in template: invoice 2024-0012
// of 121.00 is booked through the booking route, its payment of 120.71 net is
// drafted and confirmed through the review route, settling the debtor; the
// settlement paid out waits until a Tink feed line with its reference arrives
// (the Tink stand-in on 127.0.0.1, a consent as the callback leaves one),
// then books 120.71 to the bank and empties the Mollie balance. Replays book
// nothing twice: syncs run again, the feed fetched again, and the statement
// twin of the feed line is stopped as a duplicate until forced; two syncs at
// once book once. With auto-confirm the same figures are booked by the syncs
// themselves.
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
#include "core/uuid.hpp"
#include "http_client/client.hpp"
#include "integrations/psd2/consents.hpp"
#include "integrations/registry.hpp"
#include "provider_bookings.hpp"
#include "storage/companies.hpp"
#include "storage/secret_settings.hpp"
#include "support/booking_body.hpp"
#include "support/fake_provider.hpp"
#include "support/mollie_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using mollie_json = nlohmann::ordered_json;
using tallvane::testing::FakeMollie;
using tallvane::testing::FakeProvider;
using tallvane::testing::FakeReply;
using tallvane::testing::mollie_payment;
using tallvane::testing::mollie_settlement;
using tallvane::testing::RecordedRequest;

constexpr const char* kMollieCompany = "bloemen";
const std::string kMollieQuery = std::string("?company_id=") + kMollieCompany;
const std::string kMollieKey = "test_" + std::string(30, 'm');
constexpr const char* kTinkToken = "tink-access-8Hq2";
constexpr const char* kTinkAccount = "tink-acc-1";
constexpr const char* kPayoutText = "MOLLIE B.V. Uitbetaling STL-2025-05";

class ProviderMollieTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // Consent credentials are sealed under the installation's secret key.
    storage::MasterKey sealing;
    sealing.fill(0x5d);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(sealing));
    integration_master_key_.fill(0x3c);
    integration_registry_ = std::make_shared<const integrations::ProviderRegistry>(
        integrations::build_provider_registry());
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kMollieCompany, "Bloemen", 2025, std::nullopt));
    add_user("boss", {{kMollieCompany, "Admin"}}, {kMollieCompany});
    add_user("clerk", {{kMollieCompany, "Boekhouder"}}, {kMollieCompany});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    // The built-in addresses of Mollie and Tink, installation settings, are
    // the stand-ins.
    put_setting("default", "integration_base_url_mollie", mollie_.base());
    put_setting("default", "integration_base_url_tink", tink_.base_url());
    put_setting("default", "integration_base_url_tink_link", tink_.base_url());
    tink_.on("GET", "/data/v2/transactions", [this](const RecordedRequest& r) {
      if (r.header("Authorization") != std::string("Bearer ") + kTinkToken ||
          r.param("accountIdIn") != kTinkAccount) {
        return FakeReply::json({{"errorMessage", "unauthorized"}}, 401);
      }
      return FakeReply::json({{"transactions", tink_transactions_}, {"nextPageToken", ""}});
    });
    start();
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kMollieQuery,
           mollie_json{{"company_id", kMollieCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    auto debtor = as(boss_, "POST", "/api/v1/relations",
                     mollie_json{{"company_id", kMollieCompany},
                                 {"id", "DEB001"},
                                 {"name", "Tuincentrum De Linde"},
                                 {"tax_registration_country", "NL"},
                                 {"street_address",
                                  {{"street", "Markt 1"},
                                   {"city", "Utrecht"},
                                   {"postal_code", "3511AA"},
                                   {"country", "NL"}}},
                                 {"bank_accounts", mollie_json::array()}}
                         .dump());
    ASSERT_EQ(debtor.status, 200) << debtor.body;
  }
  void TearDown() override {
    ApiTest::TearDown();
    storage::set_secret_settings_key(nullptr);
  }

  static mollie_json body_of(const http::ClientResponse& r) {
    return mollie_json::parse(r.body, nullptr, false);
  }

  // Bank 11000, the Mollie balance on 12000, its fee on 47990, sales 80000.
  void link_mollie(const std::string& auto_confirm) {
    mollie_id_ = make_integration({{"provider", "mollie"},
                                   {"name", "Mollie"},
                                   {"sandbox", true},
                                   {"credentials", {{"api_key", kMollieKey}}},
                                   {"config",
                                    {{"profile_id", "pfl_1234567890"},
                                     {"bank_account_id", "11000"},
                                     {"bank_mollie_account_id", "12000"},
                                     {"fee_account_id", "47990"},
                                     {"default_revenue_account_id", "80000"},
                                     {"auto_confirm_mode", auto_confirm}}},
                                   {"sync_journal_id", "MEMO"}});
  }
  // A Tink link with an active consent on account kTinkAccount, written as
  // the consent callback leaves one: the token sealed and bound to its row.
  void link_tink() {
    tink_id_ = make_integration(
        {{"provider", "tink"},
         {"name", "Tink"},
         {"credentials", {{"client_id", "tink-client"}, {"client_secret", "tink-secret"}}},
         {"config", {{"redirect_uri", "https://boeken.example.nl/cb"}}}});
    const std::string id = "psd2_" + core::new_uuid_v4_simple();
    auto sealed =
        storage::seal_bound_secret(integrations::psd2::consent_token_binding(id), kTinkToken);
    ASSERT_TRUE(sealed) << sealed.error().display();
    // The feed reads with the system's clock: the consent runs long after it.
    exec(
        "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
        "status, external_consent_id, expires_at, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, 'tink', ?4, ?5, 'active', ?6, '2099-01-01T00:00:00+00:00', "
        "'2025-05-01T08:00:00+00:00', '2025-05-01T08:00:00+00:00')",
        {id, std::string(kMollieCompany), tink_id_, std::string(kTinkAccount),
         core::new_uuid_v4_simple(), *sealed});
  }
  std::string make_integration(const mollie_json& body) {
    auto made = as(boss_, "POST", "/api/v1/integrations" + kMollieQuery, body.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = body_of(made).value("id", "");
    EXPECT_FALSE(id.empty()) << made.body;
    return id;
  }
  // The payout as Tink lists it: 12071 at scale 2, paid in by Mollie.
  void tink_line_arrives() {
    tink_transactions_.push_back(
        {{"id", "tx-5501"},
         {"amount",
          {{"value", {{"unscaledValue", "12071"}, {"scale", "2"}}}, {"currencyCode", "EUR"}}},
         {"descriptions", {{"display", kPayoutText}}},
         {"dates", {{"booked", "2025-05-21"}}},
         {"identifiers", {{"providerTransactionId", "ptx-5501"}}},
         {"counterparties", {{"payer", {{"name", "Stichting Mollie Payments"}}}}}});
  }

  // Invoice 2024-0012 through the booking route: 121.00 receivable of the
  // debtor, 100.00 sales, 21.00 VAT.
  std::int64_t book_invoice() {
    const mollie_json body = tallvane::testing::booking_body(
        {kMollieCompany, "VERKOOP", "2025-05-10", 2025, 5, "Factuur 2024-0012"},
        {{"13000", "121.00", "Debit", "DEB001", "2024-0012"},
         {"80000", "100.00", "Credit"},
         {"15010", "21.00", "Credit"}});
    auto r = as(boss_, "POST", "/api/v1/journals/book" + kMollieQuery + "&force=true", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return count("SELECT MAX(id) FROM transactions WHERE company_id = ?1",
                 {std::string(kMollieCompany)});
  }

  mollie_json sync(const std::string& integration) {
    auto r = as(boss_, "POST", "/api/v1/integrations/sync" + kMollieQuery + "&id=" + integration);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  mollie_json match_payouts() {
    auto r = as(boss_, "POST",
                "/api/v1/integrations/match-payouts" + kMollieQuery + "&id=" + mollie_id_);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  // The sync answer's counts: {processed, skipped}.
  static std::pair<int, int> counted(const mollie_json& answer) {
    return {answer.value("events_processed", -1), answer.value("events_skipped", -1)};
  }

  // The queue's draft of `external_id`, as the review screen lists it.
  mollie_json listed_draft(const std::string& external_id) {
    auto r = as(clerk_, "GET", "/api/v1/integrations/drafts" + kMollieQuery);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto answer = body_of(r);
    for (const auto& item : answer["items"]) {
      if (item.value("external_id", "") == external_id) return item;
    }
    ADD_FAILURE() << external_id << " not listed: " << r.body;
    return mollie_json::object();
  }
  int confirm(const std::string& token, const std::string& draft_id) {
    return as(token, "POST",
              "/api/v1/integrations/drafts/confirm" + kMollieQuery + "&id=" + draft_id, "{}")
        .status;
  }
  // The clerk and the boss confirm draft `id` at the same moment; the
  // statuses, sorted.
  std::vector<int> confirm_twice_at_once(const std::string& id) {
    return testing::confirm_twice_at_once(
        [&](int person) { return confirm(person == 0 ? clerk_ : boss_, id); });
  }

  // The booking of event `external_id`: "journal date", then one "account
  // amount side relation invoice" per line in line order.
  std::vector<std::string> booked_lines(const std::string& external_id) {
    return event_booking_lines(db(), kMollieCompany, "", external_id, true);
  }
  std::int64_t booking_of(const std::string& external_id) {
    return count(
        "SELECT COALESCE(transaction_id, -1) FROM integration_events WHERE company_id = "
        "?1 AND external_id = ?2 AND transaction_id IS NOT NULL",
        {std::string(kMollieCompany), external_id});
  }
  std::string event_id_of(const std::string& external_id) {
    auto row = db().query_one(
        "SELECT id FROM integration_events WHERE company_id = ?1 AND external_id = ?2",
        {std::string(kMollieCompany), external_id});
    EXPECT_TRUE(row && *row) << external_id;
    return row && *row ? (*row)->str(0) : "";
  }
  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1",
                 {std::string(kMollieCompany)});
  }
  std::string status_of(const std::string& external_id) {
    auto row = db().query_one(
        "SELECT COALESCE(match_status, '<null>') FROM integration_events WHERE company_id = ?1 "
        "AND external_id = ?2",
        {std::string(kMollieCompany), external_id});
    return row && *row ? (*row)->str(0) : "<no event>";
  }
  std::int64_t staging_lines() {
    return count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1",
                 {std::string(kMollieCompany)});
  }

  // The open invoice refs of the debtor, as the open-items route lists them.
  std::vector<std::string> open_invoices_of_debtor() {
    auto r = as(clerk_, "GET", "/api/v1/bank/open-items" + kMollieQuery + "&relation_id=DEB001");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> refs;
    const auto answer = body_of(r);
    for (const auto& item : answer["items"]) {
      refs.push_back(item.value("invoice_ref", "") + " " + item.value("open_amount", ""));
    }
    return refs;
  }
  // The waiting lines as the bank screen lists them: "date amount side
  // description | counterparty".
  std::vector<std::string> waiting_lines() {
    auto r = as(clerk_, "GET", "/api/v1/bank/staging" + kMollieQuery);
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
  // The balances of the trial balance that are not zero, and the one of
  // `account` whatever it is.
  std::map<std::string, std::string> balances(const std::string& account,
                                              std::string& account_balance) {
    auto report =
        as(boss_, "GET", "/api/v1/reports/trial-balance" + kMollieQuery + "&fiscal_year=2025");
    EXPECT_EQ(report.status, 200) << report.body;
    std::map<std::string, std::string> out;
    account_balance = "<not listed>";
    const auto trial = body_of(report);
    for (const auto& l : trial["lines"]) {
      const std::string balance = l.value("balance", "");
      if (l.value("account_id", "") == account) account_balance = balance;
      if (balance != "0.00") out[l.value("account_id", "")] = balance;
    }
    return out;
  }

  // An MT940 statement of the payout's own line, as the bank sends it too.
  void upload_twin_statement() {
    const std::string mt940 =
        ":20:STMT21\r\n:25:NL91ABNA0417164300\r\n:28C:21/1\r\n:60F:C250520EUR0,00\r\n"
        ":61:2505210521C120,71NTRFNONREF\r\n:86:" +
        std::string(kPayoutText) + "\r\n:62F:C250521EUR120,71\r\n";
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse" + kMollieQuery;
    request.headers = session_headers(boss_);
    request.body = http::MultipartBody{{{"file", mt940, "afschrift.sta", {}}}};
    auto response = http::Client().send(std::move(request));
    ASSERT_TRUE(response) << response.error().message;
    ASSERT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(body_of(*response).value("stored", -1), 1) << response->body;
  }
  // Books waiting line `line` through the bank screen: 120.71 received,
  // against the Mollie balance.
  mollie_json book_bank_line(std::int64_t line, bool force) {
    mollie_json entry = {{"date", "2025-05-21"},          {"amount", "120.71"},
                         {"credit_debit", "Credit"},      {"description", kPayoutText},
                         {"counter_account_id", "12000"}, {"relation_id", nullptr},
                         {"staging_line_id", line}};
    if (force) entry["force"] = true;
    auto r = as(clerk_, "POST", "/api/v1/bank/book" + kMollieQuery,
                mollie_json({{"company_id", kMollieCompany},
                             {"journal_id", "BANK"},
                             {"bank_account_id", "11000"},
                             {"fiscal_year", 2025},
                             {"entries", mollie_json::array({entry})}})
                    .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }

  // The payout's two lines: the Tink feed's and the uploaded statement's.
  std::int64_t feed_line() {
    return count(
        "SELECT id FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash LIKE 'psd2:%'",
        {std::string(kMollieCompany)});
  }
  std::int64_t statement_line() {
    return count(
        "SELECT id FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash NOT LIKE "
        "'psd2:%'",
        {std::string(kMollieCompany)});
  }
  std::int64_t line_booking(std::int64_t line) {
    return count(
        "SELECT COALESCE(booked_transaction_id, -1) FROM bank_staging_lines WHERE id = ?1",
        {line});
  }
  // The paid-out settlement and both lines of its movement, Mollie's sync
  // not yet run.
  void payout_with_feed_and_statement_lines() {
    link_mollie("green_only");
    link_tink();
    mollie_.add_settlement(
        mollie_settlement("stl_1", "paidout", "STL-2025-05", "120.71", "2025-05-20"));
    tink_line_arrives();
    EXPECT_EQ(counted(sync(tink_id_)), (std::pair{1, 0}));
  }
  // The movement is in the ledger once, by `booking`: both lines booked by
  // it, the payout settled by it, nothing waiting, and syncs and the payout
  // re-check run again book nothing more. By hand: the bank received 120.71
  // from the Mollie balance, which is 120.71 below zero (no payment into it
  // booked here).
  void expect_movement_booked_once(std::int64_t booking, const std::string& payout_status) {
    EXPECT_EQ(bookings(), 1);
    EXPECT_EQ(status_of("stl_1"), payout_status);
    EXPECT_EQ(booking_of("stl_1"), booking);
    EXPECT_EQ(line_booking(feed_line()), booking);
    EXPECT_EQ(line_booking(statement_line()), booking);
    EXPECT_EQ(waiting_lines(), std::vector<std::string>{});
    sync(mollie_id_);
    sync(tink_id_);
    EXPECT_EQ(match_payouts(), mollie_json({{"matched", 0}}));
    EXPECT_EQ(bookings(), 1);
    std::string mollie_balance;
    EXPECT_EQ(balances("12000", mollie_balance),
              (std::map<std::string, std::string>{{"11000", "120.71"}, {"12000", "-120.71"}}));
  }

  FakeMollie mollie_{kMollieKey};
  FakeProvider tink_;
  mollie_json tink_transactions_ = mollie_json::array();
  std::string boss_, clerk_;
  std::string mollie_id_, tink_id_;
};

TEST_F(ProviderMollieTest, PaidInvoiceThroughTheMollieBalanceToTheBankEachBookedOnce) {
  link_mollie("never");
  link_tink();
  const std::int64_t invoice = book_invoice();
  ASSERT_EQ(bookings(), 1);
  EXPECT_EQ(open_invoices_of_debtor(), std::vector<std::string>{"2024-0012 121.00"});

  mollie_.add_payment(
      mollie_payment("tr_12", "paid", "121.00", "Factuur 2024-0012", "2025-05-14", "120.71"));
  mollie_.add_settlement(mollie_settlement("stl_1", "open", "STL-2025-05", "120.71", "2025-05-15"));

  // The payment becomes a draft, matched to the invoice by its description;
  // the settlement, still open at Mollie, is stored without a status.
  const mollie_json first = sync(mollie_id_);
  EXPECT_EQ(counted(first), (std::pair{2, 0})) << first.dump();
  EXPECT_EQ(first.value("new_cursor", ""), "tr_12") << first.dump();
  EXPECT_EQ(status_of("stl_1"), "<null>");
  const mollie_json payment = listed_draft("tr_12");
  EXPECT_EQ(payment["match_confidence"], "high") << payment.dump();
  EXPECT_EQ(payment["matched_invoice_id"], std::to_string(invoice)) << payment.dump();
  EXPECT_EQ(payment["matched_relation_id"], "DEB001") << payment.dump();
  // 121.00 paid, 120.71 reaches the Mollie balance, 0.29 is Mollie's fee;
  // the invoice's receivable is credited in full.
  const mollie_json& lines = payment["suggestion"]["lines"];
  ASSERT_EQ(lines.size(), 3u) << payment.dump();
  EXPECT_EQ(lines[0]["account_id"], "12000");
  EXPECT_EQ(lines[0]["debit"], "120.71");
  EXPECT_EQ(lines[1]["account_id"], "47990");
  EXPECT_EQ(lines[1]["debit"], "0.29");
  EXPECT_EQ(lines[2]["account_id"], "13000");
  EXPECT_EQ(lines[2]["credit"], "121.00");
  EXPECT_EQ(payment["suggestion"]["date"], "2025-05-14");
  ASSERT_EQ(bookings(), 1);

  // Two people confirm it at once: one booking, and the debtor is settled.
  EXPECT_EQ(confirm_twice_at_once(payment.value("id", "")), (std::vector<int>{200, 400}));
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(
      booked_lines("tr_12"),
      (std::vector<std::string>{"MEMO 2025-05-14", "12000 120.71 Debit DEB001 -",
                                "47990 0.29 Debit - -", "13000 121.00 Credit DEB001 2024-0012"}));
  EXPECT_EQ(open_invoices_of_debtor(), std::vector<std::string>{});

  // Mollie pays the settlement out; no bank line carries it yet: it waits.
  mollie_.update("stl_1", {{"status", "paidout"}, {"settledAt", "2025-05-20T08:00:00+00:00"}});
  const mollie_json second = sync(mollie_id_);
  EXPECT_EQ(counted(second), (std::pair{1, 0})) << second.dump();
  EXPECT_EQ(status_of("stl_1"), "settlement_pending_bank");
  EXPECT_EQ(match_payouts(), mollie_json({{"matched", 0}}));

  // The Tink feed brings the payout's line; fetched again, it is stored once.
  tink_line_arrives();
  EXPECT_EQ(counted(sync(tink_id_)), (std::pair{1, 0}));
  EXPECT_EQ(counted(sync(tink_id_)), (std::pair{0, 1}));
  EXPECT_EQ(tink_.request_count("/data/v2/transactions"), 2);
  EXPECT_EQ(waiting_lines(),
            std::vector<std::string>{"2025-05-21 120.71 Credit " + std::string(kPayoutText) +
                                     " | Stichting Mollie Payments"});
  EXPECT_EQ(staging_lines(), 1);

  // The next Mollie sync meets the line: the payout is drafted, bank debit,
  // Mollie balance credit, on the day Mollie settled.
  const mollie_json third = sync(mollie_id_);
  EXPECT_EQ(counted(third), (std::pair{0, 1})) << third.dump();
  EXPECT_EQ(status_of("stl_1"), "pending_review");
  EXPECT_EQ(match_payouts(), mollie_json({{"matched", 0}}));
  const mollie_json payout = listed_draft("stl_1");
  EXPECT_EQ(payout["match_confidence"], "high") << payout.dump();
  const mollie_json& payout_lines = payout["suggestion"]["lines"];
  ASSERT_EQ(payout_lines.size(), 2u) << payout.dump();
  EXPECT_EQ(payout_lines[0]["account_id"], "11000");
  EXPECT_EQ(payout_lines[0]["debit"], "120.71");
  EXPECT_EQ(payout_lines[1]["account_id"], "12000");
  EXPECT_EQ(payout_lines[1]["credit"], "120.71");
  EXPECT_EQ(payout["suggestion"]["date"], "2025-05-20");

  EXPECT_EQ(confirm_twice_at_once(payout.value("id", "")), (std::vector<int>{200, 400}));
  EXPECT_EQ(bookings(), 3);
  EXPECT_EQ(booked_lines("stl_1"),
            (std::vector<std::string>{"MEMO 2025-05-20", "11000 120.71 Debit - -",
                                      "12000 120.71 Credit - -"}));
  // The feed line is booked by that booking and waits no more.
  const std::int64_t payout_booking = booking_of("stl_1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = "
                  "'booked' AND booked_transaction_id = ?2",
                  {std::string(kMollieCompany), payout_booking}),
            1);
  EXPECT_EQ(waiting_lines(), std::vector<std::string>{});

  // By hand: the bank 120.71; the Mollie balance 120.71 - 120.71 = 0.00; the
  // receivable 121.00 - 121.00 = 0.00; fee 0.29; sales -100.00; VAT -21.00.
  std::string mollie_balance;
  EXPECT_EQ(
      balances("12000", mollie_balance),
      (std::map<std::string, std::string>{
          {"11000", "120.71"}, {"15010", "-21.00"}, {"47990", "0.29"}, {"80000", "-100.00"}}));
  EXPECT_EQ(mollie_balance, "0.00");

  // Once more from the top: nothing is stored or booked again.
  EXPECT_EQ(counted(sync(mollie_id_)), (std::pair{0, 1}));
  EXPECT_EQ(counted(sync(tink_id_)), (std::pair{0, 1}));
  EXPECT_EQ(match_payouts(), mollie_json({{"matched", 0}}));
  EXPECT_EQ(bookings(), 3);
  EXPECT_EQ(staging_lines(), 1);
  EXPECT_EQ(status_of("tr_12"), "confirmed");
  EXPECT_EQ(status_of("stl_1"), "confirmed");

  // The bank's statement holds the same payout: uploaded, it is kept beside
  // the feed line, and booking it is answered with the payout's booking as
  // its twin. Nothing is booked until the clerk insists.
  upload_twin_statement();
  EXPECT_EQ(staging_lines(), 2);
  const std::int64_t twin =
      count("SELECT id FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'",
            {std::string(kMollieCompany)});
  const mollie_json stopped = book_bank_line(twin, false);
  EXPECT_EQ(stopped["status"], "duplicate_warning") << stopped.dump();
  EXPECT_EQ(stopped["count"], 0) << stopped.dump();
  ASSERT_EQ(stopped["results"].size(), 1u) << stopped.dump();
  const mollie_json& result = stopped["results"][0];
  EXPECT_EQ(result["status"], "duplicate_warning");
  EXPECT_EQ(result["staging_line_id"], twin);
  ASSERT_EQ(result["candidates"].size(), 1u) << stopped.dump();
  EXPECT_EQ(result["candidates"][0]["id"], payout_booking);
  EXPECT_EQ(result["candidates"][0]["date"], "2025-05-20");
  EXPECT_EQ(bookings(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE id = ?1 AND status = 'unbooked'",
                  {twin}),
            1);
  EXPECT_EQ(balances("12000", mollie_balance).at("11000"), "120.71");

  // Forced, it is booked: the bank then counts the payout twice (241.42) and
  // the Mollie balance goes 120.71 below zero, which is why it was stopped.
  const mollie_json forced = book_bank_line(twin, true);
  EXPECT_EQ(forced["status"], "booked") << forced.dump();
  EXPECT_EQ(bookings(), 4);
  const auto after = balances("12000", mollie_balance);
  EXPECT_EQ(after.at("11000"), "241.42");
  EXPECT_EQ(mollie_balance, "-120.71");
}

TEST_F(ProviderMollieTest, AutoConfirmBooksPaymentAndPayoutAndAPersonConfirmsNothingMore) {
  link_mollie("green_only");
  link_tink();
  book_invoice();
  // The payout is on the bank feed before Mollie is read at all.
  tink_line_arrives();
  EXPECT_EQ(counted(sync(tink_id_)), (std::pair{1, 0}));
  mollie_.add_payment(
      mollie_payment("tr_12", "paid", "121.00", "Factuur 2024-0012", "2025-05-14", "120.71"));
  mollie_.add_settlement(
      mollie_settlement("stl_1", "paidout", "STL-2025-05", "120.71", "2025-05-20"));

  // One run: the payment is booked by itself; the settlement, paid out, meets
  // its line in the same run's re-check and is booked too.
  EXPECT_EQ(counted(sync(mollie_id_)), (std::pair{2, 0}));
  EXPECT_EQ(status_of("tr_12"), "auto_booked");
  EXPECT_EQ(status_of("stl_1"), "auto_booked");
  EXPECT_EQ(bookings(), 3);
  EXPECT_EQ(
      booked_lines("tr_12"),
      (std::vector<std::string>{"MEMO 2025-05-14", "12000 120.71 Debit DEB001 -",
                                "47990 0.29 Debit - -", "13000 121.00 Credit DEB001 2024-0012"}));
  EXPECT_EQ(booked_lines("stl_1"),
            (std::vector<std::string>{"MEMO 2025-05-20", "11000 120.71 Debit - -",
                                      "12000 120.71 Credit - -"}));
  EXPECT_EQ(open_invoices_of_debtor(), std::vector<std::string>{});
  EXPECT_EQ(waiting_lines(), std::vector<std::string>{});

  // A person confirming what was booked by itself books nothing.
  for (const std::string external_id : {"tr_12", "stl_1"}) {
    SCOPED_TRACE(external_id);
    EXPECT_EQ(confirm(clerk_, event_id_of(external_id)), 400);
  }
  EXPECT_EQ(counted(sync(mollie_id_)), (std::pair{0, 1}));
  EXPECT_EQ(bookings(), 3);

  std::string mollie_balance;
  EXPECT_EQ(
      balances("12000", mollie_balance),
      (std::map<std::string, std::string>{
          {"11000", "120.71"}, {"15010", "-21.00"}, {"47990", "0.29"}, {"80000", "-100.00"}}));
  EXPECT_EQ(mollie_balance, "0.00");
}

TEST_F(ProviderMollieTest, TwoSyncsAtOnceBookThePaymentOnce) {
  link_mollie("green_only");
  book_invoice();
  mollie_.add_payment(
      mollie_payment("tr_12", "paid", "121.00", "Factuur 2024-0012", "2025-05-14", "120.71"));

  // The first sync waits inside its request to Mollie while the second asks.
  mollie_.fake.hold();
  http::ClientResponse first;
  std::thread running([&] {
    first = as(boss_, "POST", "/api/v1/integrations/sync" + kMollieQuery + "&id=" + mollie_id_);
  });
  ASSERT_TRUE(mollie_.fake.wait_for_held());
  auto second = as(boss_, "POST", "/api/v1/integrations/sync" + kMollieQuery + "&id=" + mollie_id_);
  mollie_.fake.release();
  running.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(body_of(second).value("error_key", ""), "error.integrations.sync_in_progress");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(counted(body_of(first)), (std::pair{1, 0})) << first.body;

  EXPECT_EQ(status_of("tr_12"), "auto_booked");
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(counted(sync(mollie_id_)), (std::pair{0, 0}));
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id = "
                  "'12000'",
                  {std::string(kMollieCompany)}),
            1);
  EXPECT_EQ(open_invoices_of_debtor(), std::vector<std::string>{});
}

// One payout, its bank movement both on the Tink feed and on the uploaded
// statement: it reaches the ledger once whatever comes first.
TEST_F(ProviderMollieTest, APayoutWithATwinBookedFirstIsSettledByThatBooking) {
  payout_with_feed_and_statement_lines();
  upload_twin_statement();
  // The clerk books the feed line on the bank screen, against the balance.
  const mollie_json booked = book_bank_line(feed_line(), false);
  ASSERT_EQ(booked["status"], "booked") << booked.dump();
  const std::int64_t clerk = line_booking(feed_line());
  // Mollie's sync then finds the statement twin: the payout is in the ledger.
  sync(mollie_id_);
  expect_movement_booked_once(clerk, "bank_line_booked");
}

TEST_F(ProviderMollieTest, APayoutDraftWhoseTwinIsBookedMeanwhileIsNotBookedAgain) {
  link_mollie("never");
  link_tink();
  mollie_.add_settlement(
      mollie_settlement("stl_1", "paidout", "STL-2025-05", "120.71", "2025-05-20"));
  tink_line_arrives();
  sync(tink_id_);
  sync(mollie_id_);
  ASSERT_EQ(status_of("stl_1"), "pending_review");
  // The statement arrives and the clerk books its line while the draft waits.
  upload_twin_statement();
  const mollie_json booked = book_bank_line(statement_line(), false);
  ASSERT_EQ(booked["status"], "booked") << booked.dump();
  const std::int64_t clerk = line_booking(statement_line());
  auto refused = as(boss_, "POST",
                    "/api/v1/integrations/drafts/confirm" + kMollieQuery + "&id=" +
                        event_id_of("stl_1"),
                    "{}");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.integrations.bank_line_booked")
      << refused.body;
  expect_movement_booked_once(clerk, "bank_line_booked");
}

TEST_F(ProviderMollieTest, APayoutWithBothTwinsWaitingIsBookedByItselfOnce) {
  payout_with_feed_and_statement_lines();
  upload_twin_statement();
  sync(mollie_id_);
  // Booked against one twin, the other marked booked by the same booking.
  EXPECT_EQ(count("SELECT staging_line_id FROM settlement_line_claims WHERE company_id = ?1",
                  {std::string(kMollieCompany)}),
            feed_line());
  expect_movement_booked_once(booking_of("stl_1"), "auto_booked");
}

// The booking that held a payout's movement is deleted: the payout is not in
// the ledger any more, and it is booked again once, its twin with it. Either
// the clerk booked the feed line on the bank screen (the payout settled by
// that booking), or the payout's own draft was booked.
class PayoutBookingDeletedTest : public ProviderMollieTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(PayoutBookingDeletedTest, APayoutWhoseBookingIsDeletedIsBookedOnceAgain) {
  const bool clerk_books_the_line = GetParam();
  if (clerk_books_the_line) {
    payout_with_feed_and_statement_lines();  // booked automatically when drafted
    upload_twin_statement();
    ASSERT_EQ(book_bank_line(feed_line(), false)["status"], "booked");
    sync(mollie_id_);
    ASSERT_EQ(status_of("stl_1"), "bank_line_booked");
  } else {
    link_mollie("never");
    link_tink();
    mollie_.add_settlement(
        mollie_settlement("stl_1", "paidout", "STL-2025-05", "120.71", "2025-05-20"));
    tink_line_arrives();
    sync(tink_id_);
    upload_twin_statement();
    sync(mollie_id_);
    ASSERT_EQ(status_of("stl_1"), "pending_review");
    ASSERT_EQ(confirm(clerk_, event_id_of("stl_1")), 200);
    ASSERT_EQ(status_of("stl_1"), "confirmed");
  }
  const std::int64_t first = booking_of("stl_1");
  ASSERT_GT(first, 0);
  ASSERT_EQ(line_booking(feed_line()), first);
  ASSERT_EQ(line_booking(statement_line()), first);

  auto deleted = as(boss_, "DELETE",
                    "/api/v1/transactions/delete" + kMollieQuery + "&id=" + std::to_string(first));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(bookings(), 0);
  EXPECT_EQ(status_of("stl_1"), clerk_books_the_line ? "settlement_pending_bank" : "pending_review");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE company_id = ?1 AND "
                  "external_id = 'stl_1' AND transaction_id IS NULL",
                  {std::string(kMollieCompany)}),
            1);
  EXPECT_EQ(line_booking(feed_line()), -1);
  EXPECT_EQ(line_booking(statement_line()), -1);

  if (clerk_books_the_line) {
    // The re-check of the next sync claims the movement anew and books it.
    sync(mollie_id_);
  } else {
    ASSERT_EQ(confirm(clerk_, event_id_of("stl_1")), 200);
    EXPECT_EQ(confirm(clerk_, event_id_of("stl_1")), 400);
  }
  const std::int64_t again = booking_of("stl_1");
  ASSERT_GT(again, first);
  // By hand: 120.71 into the bank from the Mollie balance, once.
  expect_movement_booked_once(again, clerk_books_the_line ? "auto_booked" : "confirmed");
}

INSTANTIATE_TEST_SUITE_P(BankScreenOrDraft, PayoutBookingDeletedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SettledByTheBankScreen" : "BookedAsItsOwnDraft";
                         });

// The booking of a payment's own draft is deleted: the payment is not in the
// ledger any more and its invoice is open again. The draft waits for review
// again without a booking; it is booked once more, once, and a sync drafts
// nothing beside it.
TEST_F(ProviderMollieTest, APaymentWhoseBookingIsDeletedIsBookedOnceAgain) {
  link_mollie("never");
  book_invoice();
  mollie_.add_payment(
      mollie_payment("tr_12", "paid", "121.00", "Factuur 2024-0012", "2025-05-14", "120.71"));
  EXPECT_EQ(counted(sync(mollie_id_)), (std::pair{1, 0}));
  const std::string draft = event_id_of("tr_12");
  ASSERT_EQ(confirm(clerk_, draft), 200);
  const std::int64_t first = booking_of("tr_12");
  ASSERT_GT(first, 0);
  ASSERT_EQ(open_invoices_of_debtor(), std::vector<std::string>{});

  auto deleted = as(boss_, "DELETE",
                    "/api/v1/transactions/delete" + kMollieQuery + "&id=" + std::to_string(first));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(status_of("tr_12"), "pending_review");
  EXPECT_EQ(booking_of("tr_12"), -1);  // no booking held
  EXPECT_EQ(open_invoices_of_debtor(), std::vector<std::string>{"2024-0012 121.00"});
  EXPECT_EQ(listed_draft("tr_12").value("id", ""), draft);

  // A sync drafts nothing new: still one draft.
  EXPECT_EQ(counted(sync(mollie_id_)), (std::pair{0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE company_id = ?1",
                  {std::string(kMollieCompany)}),
            1);

  ASSERT_EQ(confirm(clerk_, draft), 200);
  EXPECT_EQ(confirm(boss_, draft), 400);
  EXPECT_EQ(bookings(), 2);
  EXPECT_GT(booking_of("tr_12"), first);
  EXPECT_EQ(
      booked_lines("tr_12"),
      (std::vector<std::string>{"MEMO 2025-05-14", "12000 120.71 Debit DEB001 -",
                                "47990 0.29 Debit - -", "13000 121.00 Credit DEB001 2024-0012"}));
  EXPECT_EQ(open_invoices_of_debtor(), std::vector<std::string>{});
  // By hand: the invoice's sales and VAT once, its receivable settled by the
  // payment into the Mollie balance less the fee.
  std::string mollie_balance;
  EXPECT_EQ(balances("12000", mollie_balance),
            (std::map<std::string, std::string>{
                {"12000", "120.71"}, {"15010", "-21.00"}, {"47990", "0.29"}, {"80000", "-100.00"}}));
}

}  // namespace
}  // namespace tallvane::api::testing
