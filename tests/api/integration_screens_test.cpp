// The integration screens through the real server, on a company whose chart
// comes from a built-in template: the builders' drafts of a payment, an order
// and a payout, stored as a connector stores them and confirmed through the
// review route, land in the trial balance as worked out by hand; and the one
// table of refusals: a client, a read-only user and an API key of a user
// without `integration.manage` are refused on every integrations and drafts
// route (the public consent callback excepted) and a refused call changes
// nothing.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/event_writer.hpp"
#include "integrations/store.hpp"
#include "storage/companies.hpp"
#include "support/booking_body.hpp"
#include "support/fake_integration_connector.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using screens_json = nlohmann::ordered_json;

// As in the drafts tests, the query string is already open, so ids follow as "&id=..." and route
// paths are put in front of it.
constexpr const char* kScreensCompany = "winkel";
const std::string kScreensQuery = std::string("?company_id=") + kScreensCompany;

// Amounts are read from text, so 120.71 is held as exact decimals and never passes through a
// binary fraction. Meant for literals that are known to parse, as there is no handling for one
// that does not.
core::Decimal screens_amount(const char* text) { return core::Decimal::parse(text).value(); }

// Sets up a company with one user per group that the tests compare, a fake connector in place of
// the real provider, and an integration created through the route as a user would do it.
class IntegrationScreensTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone; without this check
    // the code below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // Key and registry are fixture fields filled in before start(). The refusal test uses the same
    // key again to store its bank integration directly, so both ways of creating one work with one
    // key.
    integration_master_key_.fill(0x5a);
    integration_registry_ = tallvane::testing::fake_integration_registry({mollie_});
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kScreensCompany, "Winkel", 2025, std::nullopt));
    add_user("boss", {{kScreensCompany, "Admin"}}, {kScreensCompany});
    add_user("klant", {{kScreensCompany, "Klant"}}, {kScreensCompany});
    add_user("reader", {{kScreensCompany, "Readonly"}}, {kScreensCompany});
    add_user("robot", {{kScreensCompany, "Api"}}, {kScreensCompany});
    boss_ = add_session("boss");
    start();
    // The template is applied through a route, so the server must be running. It has to succeed
    // before anything is booked, because the drafts post to accounts of this chart.
    auto applied =
        as(boss_, "POST", "/api/v1/coa-templates/apply" + kScreensQuery,
           screens_json{{"company_id", kScreensCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Bank 11000, the provider's balance 12000.
    config_ = screens_json{{"mock_base_url", "http://127.0.0.1:9"},
                           {"bank_account_id", "11000"},
                           {"bank_mollie_account_id", "12000"}};
    auto made = as(boss_, "POST", "/api/v1/integrations" + kScreensQuery,
                   screens_json{{"provider", "mollie"},
                                {"name", "Webshop"},
                                {"credentials", {{"api_key", "good"}}},
                                {"config", config_},
                                {"sync_journal_id", "MEMO"}}
                       .dump());
    ASSERT_EQ(made.status, 200) << made.body;
    // The id is given out by the server, so it is read from the answer; the tests put it in their
    // routes and rows.
    integration_id_ = screens_json::parse(made.body).value("id", "");
  }

  // Stores `rows` as the connector's page writer does; returns the event ids
  // by external id.
  std::map<std::string, std::string> store_drafts(const std::vector<integrations::EventRow>& rows) {
    // The config goes through text because the test's ordered_json and core::json::Json are
    // handled as separate types.
    integrations::ProviderContext ctx{*pool_,
                                      integration_id_,
                                      kScreensCompany,
                                      core::json::Json::parse(config_.dump()),
                                      {},
                                      std::nullopt,
                                      false};
    auto written = integrations::write_event_page(ctx, "mollie", rows);
    // The streamed part of a gtest check runs only when the check fails, so error() is not touched
    // on a successful write.
    EXPECT_TRUE(written) << written.error().display();
    std::map<std::string, std::string> ids;
    for (const integrations::EventRow& r : rows) {
      auto row = db().query_one("SELECT id FROM integration_events WHERE external_id = ?1",
                                {r.external_id});
      // Two questions in one: whether the query worked, and whether it found a row.
      EXPECT_TRUE(row && *row) << r.external_id;
      if (row && *row) ids[r.external_id] = (*row)->str(0);
    }
    return ids;
  }

  // Shared with the registry, so the test can ask the same connector afterwards which calls
  // reached it. It is made by its initializer, before SetUp() needs it.
  std::shared_ptr<tallvane::testing::FakeIntegrationConnector> mollie_ =
      std::make_shared<tallvane::testing::FakeIntegrationConnector>("mollie");
  std::string boss_;
  std::string integration_id_;
  screens_json config_;
};

// Books an invoice by hand, then confirms three built drafts on top of it. The amounts overlap on
// purpose in accounts 12000, 13000, 15010 and 80000, so a wrong sign or account in one draft shows
// up in the totals.
TEST_F(IntegrationScreensTest, PaymentOrderAndPayoutConfirmedByHandGiveTheHandTrialBalance) {
  using Line = tallvane::testing::BookingLine;
  // Balanced as 121.00 = 100.00 + 21.00, with the receivable on 13000 left open for the payment
  // draft to settle.
  const screens_json invoice = tallvane::testing::booking_body(
      {kScreensCompany, "MEMO", "2025-03-02", 2025, 3, "Factuur 2025-0042"},
      {Line{"13000", "121.00", "Debit"}, Line{"80000", "100.00", "Credit"},
       Line{"15010", "21.00", "Credit"}});
  auto booked =
      as(boss_, "POST", "/api/v1/journals/book" + kScreensQuery + "&force=true", invoice.dump());
  ASSERT_EQ(booked.status, 200) << booked.body;
  const std::int64_t invoice_tx = screens_json::parse(booked.body).value("id", std::int64_t{0});
  ASSERT_NE(invoice_tx, 0) << booked.body;

  integrations::PaymentDraftSource payment;
  payment.id = "tr_hand1";
  payment.description = "Factuur 2025-0042";
  payment.paid_at = "2025-03-05T10:15:00+00:00";
  payment.amount = screens_amount("121.00");
  // The gap between gross and net is the provider's fee: 121.00 - 120.71 = 0.29, which lands on
  // fee account 47990, while 12000 receives the net amount.
  payment.net_amount = screens_amount("120.71");
  integrations::MatchResult match;
  // The invoice is pointed to by the id of its booking, written as text. Together with the
  // receivable account this lets the payment draft credit 13000 for the full 121.00.
  match.matched_invoice_id = std::to_string(invoice_tx);
  match.matched_receivable_account_id = "13000";
  match.confidence = integrations::MatchConfidence::High;
  integrations::MollieBookingConfig mollie;
  mollie.bank_mollie_account_id = "12000";
  mollie.fee_account_id = "47990";

  // The total includes tax, so revenue is what remains: 121.00 - 21.00 = 100.00 on 80000, and
  // 21.00 on 15010.
  integrations::OrderDraftSource order;
  order.order_number = "#1001";
  order.created_at = "2025-03-06T08:00:00+01:00";
  order.customer_name = "Jansen B.V.";
  order.total = screens_amount("121.00");
  order.total_tax = screens_amount("21.00");

  // Only the payment carries a match. The order and the payout use no_match_result(), since their
  // accounts come from the config structs passed to the builders.
  const std::vector<integrations::EventRow> rows = {
      integrations::draft_event("tr_hand1", "payment.paid", "{}", match,
                                integrations::build_mollie_payment_draft(payment, match, mollie)),
      integrations::draft_event(
          "#1001", "order.paid", "{}", integrations::no_match_result(),
          integrations::build_webshop_order_draft(
              order, integrations::WebshopBookingConfig{"12000", "80000", "15010"})),
      integrations::draft_event(
          "stl_hand1", "payout.paid", "{}", integrations::no_match_result(),
          integrations::build_mollie_payout_draft(
              "stl_hand1", "ref 1234567.2503.01", screens_amount("250.00"), "2025-03-09T06:00:00Z",
              integrations::payout_accounts(
                  integrations::MollieSettlementConfig{"11000", "12000"}))),
  };
  const std::map<std::string, std::string> stored = store_drafts(rows);
  // Stops here if a row was not stored; otherwise the loop would skip it silently and the trial
  // balance would be off without a clear reason.
  ASSERT_EQ(stored.size(), rows.size());
  // The map runs by external id, so the order goes first, then the payout, then the payment. That
  // is fine because balances are sums. The URL takes the stored event id; an external id such as
  // "#1001" would begin a URL fragment.
  for (const auto& [external, id] : stored) {
    auto confirmed = as(boss_, "POST",
                        "/api/v1/integrations/drafts/confirm" + kScreensQuery + "&id=" + id, "{}");
    EXPECT_EQ(confirmed.status, 200) << external << ": " << confirmed.body;
  }

  // Debit minus credit per account. Invoice: 13000 +121.00, 80000 -100.00,
  // 15010 -21.00. Payment: 12000 +120.71, 47990 +0.29, 13000 -121.00.
  // Order: 12000 +121.00, 80000 -100.00, 15010 -21.00. Payout: 11000
  // +250.00, 12000 -250.00. So 12000 = 120.71 + 121.00 - 250.00 = -8.29 and
  // the invoice's 13000 is settled to nothing.
  const std::map<std::string, std::string> hand = {{"11000", "250.00"},
                                                   {"12000", "-8.29"},
                                                   {"15010", "-42.00"},
                                                   {"47990", "0.29"},
                                                   {"80000", "-200.00"}};
  auto report =
      as(boss_, "GET", "/api/v1/reports/trial-balance" + kScreensQuery + "&fiscal_year=2025");
  ASSERT_EQ(report.status, 200) << report.body;
  std::map<std::string, std::string> balances;
  const screens_json trial = screens_json::parse(report.body, nullptr, false);
  for (const auto& l : trial["lines"]) {
    const std::string balance = l.value("balance", "");
    // Zero balances are dropped, so the settled 13000 may be listed as 0.00 or left out. The whole
    // map is compared, so an unexpected account with a balance fails the test too.
    if (balance != "0.00") balances[l.value("account_id", "")] = balance;
  }
  EXPECT_EQ(balances, hand) << report.body;
}

// Runs a table of callers against a table of routes and compares the stored state before and
// after. It ends with calls that are allowed, which show that the refusals came from the caller
// and not from broken data.
TEST_F(IntegrationScreensTest, CallersWithoutTheKeyAreRefusedEverywhereAndChangeNothing) {
  // Something on every route to read or change: a draft in review, a payout
  // waiting for its bank line (which is there), a bank consent integration.
  exec(
      "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
      "event_type, payload_json, processed_at, match_status, suggested_lines_json) VALUES "
      "('evt_review', ?1, ?2, 'mollie', 'tr_1', 'payment.paid', '{}', "
      "'2025-05-20T09:00:00+00:00', 'pending_review', "
      "'{\"date\":\"2025-05-20\",\"description\":\"geheim\",\"lines\":[],\"issues\":[]}'), "
      "('evt_wait', ?1, ?2, 'mollie', 'stl_1', 'settlement.paid', "
      "'{\"id\":\"stl_1\",\"reference\":\"STL-1\",\"amount\":{\"value\":\"75.00\",\"currency\":"
      "\"EUR\"},\"settledAt\":\"2025-05-20T08:00:00+00:00\"}', "
      "'2025-05-20T09:00:00+00:00', 'settlement_pending_bank', NULL)",
      {integration_id_, std::string(kScreensCompany)});
  exec(
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
      "description, dedup_hash) VALUES (?1, '2025-05-21', '75.00', 'Credit', 'Mollie STL-1', "
      "'h1')",
      {std::string(kScreensCompany)});
  integrations::IntegrationContext ctx;
  ctx.pool = pool_;
  ctx.master_key = integration_master_key_;
  integrations::NewIntegration bank;
  bank.company_id = kScreensCompany;
  bank.provider = "tink";
  bank.name = "Bank";
  bank.config = core::json::Json{{"redirect_uri", "https://boeken.example.nl/cb"}};
  bank.credentials = core::json::Json{{"client_id", "cid"}, {"client_secret", "csecret"}};
  // Stored directly through the integrations store with the fixture's pool and key, not through
  // the create route. Its id is needed for the consent request in the table, hence the ASSERT
  // before it is dereferenced.
  auto bank_id = integrations::create_integration(ctx, bank);
  ASSERT_TRUE(bank_id) << bank_id.error().display();

  const std::string id = "&id=" + integration_id_;
  const std::string update =
      screens_json{{"name", "Overgenomen"}, {"credentials", {{"api_key", "good"}}}}.dump();
  const std::string create = screens_json{
      {"provider", "mollie"},
      {"name", "Tweede"},
      {"credentials",
       {{"api_key", "good"}}}}.dump();
  // `path` is what follows "/api/v1/integrations", query included, so an entry that starts with
  // the query is the collection itself. A new integrations or drafts route belongs in this table,
  // with `review` set when it asks for the confirm key.
  struct Route {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    bool review = false;  // the drafts queue: asks `integration.confirm`
  };
  const Route routes[] = {
      {"GET", kScreensQuery, std::nullopt},
      {"GET", "/get" + kScreensQuery + id, std::nullopt},
      {"POST", kScreensQuery, create},
      {"POST", "/update" + kScreensQuery + id, update},
      {"POST", "/delete" + kScreensQuery + id, std::nullopt},
      {"POST", "/test" + kScreensQuery + id, std::nullopt},
      {"POST", "/sync" + kScreensQuery + id, std::nullopt},
      {"GET", "/runs" + kScreensQuery + id, std::nullopt},
      {"GET", "/providers" + kScreensQuery, std::nullopt},
      {"GET", "/catalog" + kScreensQuery, std::nullopt},
      {"POST", "/match-payouts" + kScreensQuery + id, std::nullopt},
      {"POST", "/psd2/start-consent" + kScreensQuery,
       screens_json{{"company_id", kScreensCompany}, {"id", *bank_id}, {"bank_id", "NL-1"}}.dump()},
      {"GET", "/drafts" + kScreensQuery, std::nullopt, true},
      {"GET", "/drafts/count" + kScreensQuery, std::nullopt, true},
      {"GET", "/drafts/get" + kScreensQuery + "&id=evt_review", std::nullopt, true},
      {"POST", "/drafts/confirm" + kScreensQuery + "&id=evt_review", "{}", true},
      {"POST", "/drafts/reject" + kScreensQuery + "&id=evt_review", std::nullopt, true},
      {"POST", "/drafts/update" + kScreensQuery + "&id=evt_review",
       R"({"matched_relation_id":"R9"})", true},
  };
  // The two flags choose the expected refusal: `read_only` turns its POSTs into a 403, and
  // `reviews` leaves out the drafts routes, which that caller may use.
  struct Caller {
    std::string label;
    http::Headers headers;
    bool read_only;  // its writes stop at the frame before the key is asked
    bool reviews;    // holds `integration.confirm`, not `integration.manage`
  };
  // The Api group reviews drafts by design (a shop's machine confirms its own
  // bookings), so its key is refused everywhere else; a client's key nowhere.
  const Caller callers[] = {
      {"Klant session", session_headers(add_session("klant")), false, false},
      {"Readonly session", session_headers(add_session("reader")), true, false},
      {"API key of a Klant user", key_headers(add_api_key("klant", kScreensCompany)), false, false},
      {"API key of an Api-group user", key_headers(add_api_key("robot", kScreensCompany)), false,
       true},
  };

  // Prints whole rows, so a change in any column of these tables shows. NULL is written as a word
  // to tell it from an empty text. The counts of bookings and of integration audit records catch
  // side effects outside the tables.
  auto dump = [this] {
    std::string out;
    for (const char* table : {"integrations", "integration_events", "integration_runs",
                              "psd2_consents", "settlement_line_claims", "bank_staging_lines"}) {
      auto rows = db().query(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      EXPECT_TRUE(rows) << table;
      if (!rows) continue;
      out += std::string(table) + ":\n";
      for (const storage::Row& r : *rows) {
        for (std::size_t i = 0; i < r.size(); ++i) out += r.text(i).value_or("NULL") + "|";
        out += "\n";
      }
    }
    out += std::to_string(count("SELECT COUNT(*) FROM transactions")) + " bookings, ";
    out += std::to_string(count("SELECT COUNT(*) FROM audit_log WHERE entity_type LIKE "
                                "'integration%' OR entity_type LIKE 'psd2%'")) +
           " audit records";
    return out;
  };
  // Audit records can arrive after the answer, so those of the setup are waited for first; one
  // landing after the snapshot would look like a change made by a refused caller.
  wait_for_audit();
  const std::string before = dump();
  for (const Caller& c : callers) {
    for (const Route& r : routes) {
      if (r.review && c.reviews) continue;
      const std::string target = "/api/v1/integrations" + r.path;
      // Names the caller and route in each failure, since the same checks run for every pair in
      // the two tables.
      SCOPED_TRACE(c.label + ": " + r.method + " " + target);
      auto answer = send(r.method, target, c.headers, r.body);
      // Two refusals are told apart. The read-only user's POSTs get 403, but its GETs pass that
      // point and are refused for the missing key like everyone else's, with 400 and the coded
      // error.
      if (c.read_only && r.method == "POST") {
        EXPECT_EQ(answer.status, 403) << answer.body;
      } else {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(screens_json::parse(answer.body, nullptr, false).value("error_key", ""),
                  "error.permission_denied")
            << answer.body;
      }
      // The words come from stored data: the draft's description, a config field and the name of
      // the shop integration, and a config field of the bank one. Finding one would mean a refusal
      // gave away what it refused.
      for (const char* secret : {"geheim", "mock_base_url", "Webshop", "redirect_uri"}) {
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
      }
    }
    // The consent callback is public: the bank's redirect carries no
    // session, and one that does is not refused for it.
    auto callback =
        send("GET", "/api/v1/integrations/psd2/callback?state=unknown&code=x", c.headers);
    EXPECT_EQ(callback.status, 303) << c.label << ": " << callback.body;
    EXPECT_EQ(callback.headers.get("Location").value_or(""),
              "/integraties.html?psd2=error.psd2.unknown_state")
        << c.label;
  }
  // Waits again, so that a late audit record of a refused call is counted in the comparison
  // instead of missed.
  wait_for_audit();
  EXPECT_EQ(dump(), before);
  // SetUp created the integration through the server and the list is still empty, so an entry here
  // would mean that a later call, such as a test or sync, got as far as the connector.
  EXPECT_TRUE(mollie_->seen().empty());

  // A key acts with its user's keys: an administrator's key reads, and the
  // payout the refused callers could not match is there to match.
  auto admin_key = send("GET", "/api/v1/integrations/get" + kScreensQuery + id,
                        key_headers(add_api_key("boss", kScreensCompany)));
  EXPECT_EQ(admin_key.status, 200) << admin_key.body;
  auto matched = as(boss_, "POST", "/api/v1/integrations/match-payouts" + kScreensQuery + id);
  // One match: the 75.00 payout with the STL-1 line. Had a refused caller matched it earlier, this
  // would be 0.
  EXPECT_EQ(matched.body, R"({"matched":1})");
}

}  // namespace
}  // namespace tallvane::api::testing
