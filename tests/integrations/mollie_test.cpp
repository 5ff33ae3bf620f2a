// The Mollie connector against a stand-in for Mollie on 127.0.0.1 that lists
// newest first and pages with next links: the key rule, the page readers,
// the test request, the sync's errors, the cursor, one draft per payment,
// settlements that wait for their bank line, and the figures of a paid
// invoice from payment to bank, booked once however often the sync runs.
#include "integrations/mollie/mollie_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "banking/open_items.hpp"
#include "banking/statement_upload.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/mollie/payment_matching.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "journal/journal_service.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/records.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/mollie_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations {

// Readable failures: the four fields.
void PrintTo(const SyncOutcome& o, std::ostream* out) {
  *out << "{" << o.events_processed << ", " << o.events_skipped << ", "
       << o.new_cursor.value_or("<none>") << ", " << o.note.value_or("<none>") << "}";
}

namespace {

using core::json::Json;
using testing::C;
using testing::D;
using testing::FakeMollie;
using testing::FakeProvider;
using testing::FakeReply;
using testing::mollie_payment;
using testing::mollie_settlement;

// A sandbox integration accepts this key because of its "test_" prefix. The fake is built with the
// same key, and the long run of one letter makes it easy to find when the tests below search error
// texts and log lines for it.
const std::string kTestKey = "test_" + std::string(30, 'k');

// The check has two stages. A key whose start is neither prefix is InvalidCredentials, whatever
// the sandbox flag says; a key with a known prefix that contradicts the flag is Config. The prefix
// is compared case-sensitively and at the very start, so "TEST_abc" and "sk_live_abc" both fail.
// "test_" with nothing behind it passes, while "test" without the underscore does not.
TEST(MollieApiKey, PrefixAgainstTheSandboxFlag) {
  struct Case {
    std::string key;
    bool sandbox;
    // Empty means the key is accepted; detail is then not compared.
    std::optional<IntegrationError::Kind> kind;
    std::string detail;
  };
  const std::string must_start = "Mollie API key must start with 'test_' or 'live_'";
  const std::vector<Case> cases = {
      {"test_abc", true, std::nullopt, ""},
      {"test_", true, std::nullopt, ""},
      {"live_abc", false, std::nullopt, ""},
      {"test_abc", false, IntegrationError::Kind::Config,
       "live-integratie verwacht live_-key, kreeg test_-key"},
      {"live_abc", true, IntegrationError::Kind::Config,
       "sandbox-integratie verwacht test_-key, kreeg live_-key"},
      {"test", true, IntegrationError::Kind::InvalidCredentials, must_start},
      {"TEST_abc", true, IntegrationError::Kind::InvalidCredentials, must_start},
      {"Test_abc", true, IntegrationError::Kind::InvalidCredentials, must_start},
      {"Live_abc", false, IntegrationError::Kind::InvalidCredentials, must_start},
      {"sk_live_abc", false, IntegrationError::Kind::InvalidCredentials, must_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + (c.sandbox ? " sandbox" : " live"));
    auto r = check_mollie_api_key(c.key, c.sandbox);
    // This has to be an ASSERT: the lines below read r.error(), which may not be touched when the
    // result holds a value.
    ASSERT_EQ(r.has_value(), !c.kind);
    if (!c.kind) continue;
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(MolliePages, NextLinksAndItems) {
  struct LinkCase {
    std::string url;
    std::optional<std::string> from;
  };
  // The parameter name must match as a whole and inside the query, so "xfrom=1" and a path segment
  // "from=1" give nothing. The value comes back still percent-encoded ("tr_%41"), and a present
  // but empty "from=" is the empty text, not the same as an absent one.
  const std::vector<LinkCase> links = {
      {"https://api.mollie.com/v2/payments?from=p1&limit=250", "p1"},
      {"https://api.mollie.com/v2/payments?limit=250&from=tr_%41", "tr_%41"},
      {"https://api.mollie.com/v2/payments?from=&limit=250", ""},
      {"https://api.mollie.com/v2/payments", std::nullopt},
      {"https://api.mollie.com/v2/payments?limit=250", std::nullopt},
      {"https://api.mollie.com/v2/payments?xfrom=1", std::nullopt},
      {"https://api.mollie.com/from=1/payments?limit=250", std::nullopt},
  };
  for (const LinkCase& c : links) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(next_link_from(c.url), c.from);
  }

  // Three entries go in and two come out: the one whose id is the number 7 is dropped without
  // failing the page. tr_1 has no status and is kept as "unknown". The count of 3 in the answer is
  // not held against the number of items read.
  const Json answer = Json::parse(R"({"count":3,"_embedded":{"payments":[
      {"id":"tr_3","status":"paid","amount":{"value":"1.00","currency":"EUR"}},
      {"id":7,"status":"paid"},
      {"id":"tr_1"}]},
      "_links":{"next":{"href":"https://x/v2/payments?from=tr_0&limit=250"}}})");
  const auto page = parse_mollie_payments_page(answer);
  ASSERT_EQ(page.items.size(), 2u);
  // The third field is the payment itself as compact JSON, with its keys in the order they arrived
  // and the amount still a text.
  EXPECT_EQ(page.items[0], (MolliePaymentItem{"tr_3", "paid",
                                              R"({"id":"tr_3","status":"paid","amount":)"
                                              R"({"value":"1.00","currency":"EUR"}})"}));
  EXPECT_EQ(page.items[1].status, "unknown");
  EXPECT_EQ(page.next, "tr_0");
  // A list of the wrong type, a missing list and a null next link each read as nothing found, not
  // as an error.
  EXPECT_TRUE(
      parse_mollie_payments_page(Json::parse(R"({"_embedded":{"payments":{}}})")).items.empty());
  EXPECT_TRUE(parse_mollie_payments_page(Json::parse(R"({"_embedded":{}})")).items.empty());
  EXPECT_FALSE(parse_mollie_payments_page(Json::parse(R"({"_links":{"next":null}})")).next);

  // A reference that is not a text (the number 5) reads as empty, just as a missing status reads
  // as "unknown".
  const auto settlements = parse_mollie_settlements_page(Json::parse(
      R"({"_embedded":{"settlements":[{"id":"stl_1","status":"paidout","reference":"STL-1"},
          {"id":"stl_2","reference":5}]}})"));
  ASSERT_EQ(settlements.items.size(), 2u);
  EXPECT_EQ(settlements.items[0].reference, "STL-1");
  EXPECT_EQ(settlements.items[1].reference, "");
  EXPECT_EQ(settlements.items[1].status, "unknown");
}

TEST(MollieDescriptor, FieldsAndRegistry) {
  const ProviderRegistry registry = build_provider_registry();
  auto mollie = registry.get_provider("mollie");
  ASSERT_TRUE(mollie);
  EXPECT_EQ(mollie->label_key(), "integrations.provider.mollie");
  EXPECT_EQ(mollie->description_key(), "integrations.provider.mollie.description");
  EXPECT_EQ(mollie->api_version(), "v2");
  EXPECT_TRUE(mollie->supports_sandbox());
  // The descriptors are compared as one serialized text, so a changed field order, key order or
  // extra property fails here as well as a changed value.
  EXPECT_EQ(core::json::dump(serialize_field_descriptors(mollie->credential_fields())),
            R"([{"id":"api_key","label_key":"integrations.mollie.field.api_key",)"
            R"("help_key":"integrations.mollie.help.api_key","kind":"password","required":true,)"
            R"("placeholder":"test_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}])");
  EXPECT_EQ(core::json::dump(serialize_field_descriptors(mollie->config_fields())),
            R"([{"id":"profile_id","label_key":"integrations.mollie.field.profile_id",)"
            R"("help_key":"integrations.mollie.help.profile_id","kind":"text","required":true,)"
            R"("placeholder":"pfl_xxxxxxxxxx"}])");
}

// GoogleTest makes a new fixture object for each test, so the fake's lists, its scripted replies
// and the integration counter start fresh. Most tests go through integrate(), then run() or
// failure(), and read the result back from the database with cursor(), event(), booked_lines() and
// balance(). Tests that need a page cap call use_provider() before they create the integration.
class MollieSyncTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A fatal failure in the base SetUp ends only that function, so without this check the code
    // below would go on with a ledger that was not set up.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // These two accounts are the ones config() names for the Mollie balance and the fee. The other
    // accounts the tests book on are not added here.
    for (const auto& [id, name, type] :
         {std::tuple{"1105", "Mollie saldo", storage::AccountType::Balance},
          std::tuple{"4310", "Transactiekosten", storage::AccountType::ProfitLoss}}) {
      auto r = storage::insert_ledger_account(
          db(), {"default", id, name, type, std::nullopt, std::nullopt});
      ASSERT_TRUE(r) << r.error().display();
    }
    ctx_.pool = pool();
    ctx_.master_key.fill(0x42);
    use_provider(std::make_shared<MollieProvider>(quick()));
  }
  static ProviderClientFactory quick() {
    return ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}};
  }
  // Puts a new registry holding just this provider in place of the previous one. Integrations are
  // found by the provider name in their row, so a test can change the page cap without touching
  // stored data.
  void use_provider(std::shared_ptr<const IntegrationProvider> provider) {
    auto registry = std::make_shared<ProviderRegistry>();
    registry->register_provider(std::move(provider));
    ctx_.registry = registry;
  }
  // mock_base_url sends the connector to the local fake. With the mode "never" drafts stay
  // pending_review, which is what the tests that count drafts rely on; "green_only" lets a
  // high-confidence match book itself, and "always" is used to show that some drafts are held back
  // even then.
  Json config(std::string_view auto_confirm = "never") const {
    return Json{{"mock_base_url", mollie.base()},       {"profile_id", "pfl_1234567890"},
                {"bank_mollie_account_id", "1105"},     {"fee_account_id", "4310"},
                {"default_revenue_account_id", "8000"}, {"bank_account_id", "1100"},
                {"auto_confirm_mode", auto_confirm}};
  }
  // Stores an integration the way the application does and returns its id, or the empty text after
  // a recorded failure. The name carries a running number because a test may create several
  // integrations, as the list failure test does for each of its cases.
  std::string integrate(Json cfg, std::string key = kTestKey, bool sandbox = true) {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "mollie";
    n.name = "Mollie " + std::to_string(++integrations_);
    n.sandbox = sandbox;
    n.config = std::move(cfg);
    n.credentials = Json{{"api_key", std::move(key)}};
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    // EXPECT is used here and in the other helpers that return a value, because the ASSERT macros
    // return without one and do not compile in such a function.
    EXPECT_TRUE(id) << id.error().detail;
    return id ? *id : "";
  }
  // Runs one complete sync as a manual trigger and expects it to succeed. On failure the test is
  // marked failed and goes on with an empty outcome.
  SyncOutcome run(const std::string& id) {
    auto r = run_integration_sync(ctx_, id, "default", kManualTrigger);
    EXPECT_TRUE(r) << sync_failure_key(r.error());
    return r ? *r : SyncOutcome{};
  }
  // The counterpart of run(): the sync has to fail. The error is a variant that can also say a
  // sync is already in progress, so its type is checked before std::get; another alternative comes
  // back as a default error for the caller's checks to compare.
  IntegrationError failure(const std::string& id) {
    auto r = run_integration_sync(ctx_, id, "default", kManualTrigger);
    EXPECT_FALSE(r);
    if (r || !std::holds_alternative<IntegrationError>(r.error())) return {};
    return std::get<IntegrationError>(r.error());
  }
  // Builds a provider context by hand, without a stored integration, so that credentials such as a
  // number or an empty object can be handed straight to the provider.
  ProviderContext context(const std::string& id, Json cfg, Json credentials, bool sandbox = true,
                          std::optional<std::string> cursor = std::nullopt) {
    return ProviderContext{
        *pool(), id, "default", std::move(cfg), std::move(credentials), std::move(cursor), sandbox};
  }
  // A cursor that is not set reads as "<null>", which the empty page test compares with.
  std::string cursor(const std::string& id) {
    return text("SELECT last_cursor FROM integrations WHERE id = ?1", {id});
  }
  // The column goes into the SQL as it stands, so callers can pass an expression such as
  // "event_type || ' ' || match_status" or COUNT(*). Without an aggregate the earliest processed
  // row answers; this matters for a payment that has one row for each status it was seen in.
  std::string event(const std::string& external_id, const std::string& column) {
    return text("SELECT " + column +
                    " FROM integration_events WHERE external_id = ?1 "
                    "ORDER BY processed_at LIMIT 1",
                {external_id});
  }
  // The ledger lines of the booking an event became: "account D|C amount" each.
  std::vector<std::string> booked_lines(const std::string& external_id) {
    // Each entry also ends with the relation and the invoice reference, "-" where there is none,
    // as in "1300 C 121.00 DEB001 2024-0012". An event without a transaction id joins to nothing
    // and gives an empty list.
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT l.account_id, l.debit_credit, l.amount, COALESCE(l.relation_id, '-'), "
        "COALESCE(l.invoice_ref, '-') FROM integration_events e JOIN transaction_lines l "
        "ON l.company_id = e.company_id AND l.transaction_id = CAST(e.transaction_id AS INTEGER) "
        "WHERE e.external_id = ?1 ORDER BY l.line_nr",
        {external_id});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const storage::Row& r : *rows) {
      out.push_back(r.str(0) + " " + r.str(1).substr(0, 1) + " " + r.str(2) + " " + r.str(3) + " " +
                    r.str(4));
    }
    return out;
  }
  // Debits minus credits over the whole ledger, so a balance account with money on it is positive.
  // The sum runs over floating point values and is rounded to two decimals by printf; an account
  // without lines gives "0.00".
  std::string balance(const std::string& account) {
    return text(
        "SELECT printf('%.2f', COALESCE(SUM(CASE debit_credit WHEN 'Debit' THEN CAST(amount AS "
        "REAL) ELSE -CAST(amount AS REAL) END), 0)) FROM transaction_lines WHERE account_id = ?1",
        {account});
  }
  // Books a sales invoice: the gross amount on the debtor DEB001, against revenue and VAT. The
  // caller passes amounts that add up, such as 100.00 + 21.00 = 121.00. The returned transaction
  // id is what a matched payment later carries as matched_invoice_id.
  std::int64_t invoice(const std::string& day, const std::string& ref, const std::string& gross,
                       const std::string& net, const std::string& vat) {
    storage::Transaction t =
        testing::booking("VERK", day, "Factuur " + ref,
                         {{"1300", gross, D, "DEB001"}, {"8000", net, C}, {"1520", vat, C}});
    t.lines[0].invoice_ref = ref;
    auto id = journal::create_transaction(db(), t);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  // A bank statement line staged as the statement upload stages it.
  void stage_bank_line(const std::string& day, const std::string& amount,
                       const std::string& description) {
    // Cuts the ISO date into the six digits MT940 uses: "2024-05-21" becomes "240521".
    std::string yymmdd = day.substr(2, 2) + day.substr(5, 2) + day.substr(8, 2);
    std::string comma = amount;
    // MT940 writes a decimal comma. The amount must contain a point, since replace() throws when
    // find() reports none.
    comma.replace(comma.find('.'), 1, ",");
    // A complete statement with a single credit line. The opening balance is 0,00 and the closing
    // balance equals the line's amount, so the statement adds up. In the :61: field the value date
    // is followed by the entry date without its year: 240521 and then 0521.
    const std::string mt940 = ":20:MOLLIE\r\n:25:NL91ABNA0417164300\r\n:28C:1/1\r\n:60F:C" +
                              yymmdd + "EUR0,00\r\n:61:" + yymmdd + yymmdd.substr(2) + "C" + comma +
                              "NTRFNONREF\r\n:86:" + description + "\r\n:62F:C" + yymmdd + "EUR" +
                              comma + "\r\n-\r\n";
    banking::ReaderChoice choice;
    choice.reader = banking::StatementReader::Mt940;
    auto staged = banking::stage_statement_file(db(), "default", choice, mt940, std::nullopt);
    ASSERT_TRUE(staged) << staged.error().display();
    // Exactly one line must be stored, so a line that was dropped or not recognised shows up here
    // and not later as a settlement that failed to match.
    ASSERT_EQ(staged->counts.stored, 1);
  }

  FakeMollie mollie{kTestKey};
  IntegrationContext ctx_;
  int integrations_ = 0;
};

// The provider is called directly, without a sync. A missing, empty or non-text key and a key that
// contradicts the sandbox flag must be refused before any request goes out, which asks_mollie
// checks by counting requests. A 204 without a body counts as success. A body of 300 characters is
// cut to 200 plus an ellipsis in the error text.
TEST_F(MollieSyncTest, TestConnectionAnswers) {
  struct Case {
    std::string name;
    Json credentials;
    bool sandbox;
    // Empty leaves the answer to the fake's own handling.
    std::optional<FakeReply> reply;
    std::optional<IntegrationError::Kind> kind;
    std::string detail;  // the start of it
    bool asks_mollie;
  };
  const std::vector<Case> cases = {
      {"200", {{"api_key", kTestKey}}, true, std::nullopt, std::nullopt, "", true},
      {"204", {{"api_key", kTestKey}}, true, FakeReply::text(204, ""), std::nullopt, "", true},
      {"401",
       {{"api_key", kTestKey}},
       true,
       FakeReply::text(401, "no"),
       IntegrationError::Kind::InvalidCredentials,
       "Mollie wees de API-key af (401)",
       true},
      {"500",
       {{"api_key", kTestKey}},
       true,
       FakeReply::text(500, std::string(300, 'e')),
       IntegrationError::Kind::Provider,
       "Mollie /methods returned 500 Internal Server Error: " + std::string(200, 'e') + "\u2026",
       true},
      {"number key",
       {{"api_key", 5}},
       true,
       std::nullopt,
       IntegrationError::Kind::InvalidCredentials,
       "api_key missing",
       false},
      {"empty key",
       {{"api_key", ""}},
       true,
       std::nullopt,
       IntegrationError::Kind::InvalidCredentials,
       "api_key missing",
       false},
      {"no key", Json::object(), true, std::nullopt, IntegrationError::Kind::InvalidCredentials,
       "api_key missing", false},
      {"test key, live integration",
       {{"api_key", kTestKey}},
       false,
       std::nullopt,
       IntegrationError::Kind::Config,
       "live-integratie",
       false},
  };
  const MollieProvider provider(quick());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps counting across the cases, so the difference is compared and not the total.
    const std::int64_t before = mollie.fake.request_count("/v2/methods");
    if (c.reply) mollie.fake.script("GET", "/v2/methods", {}, *c.reply);
    auto r = provider.test_connection(context("i-1", config(), c.credentials, c.sandbox));
    EXPECT_EQ(mollie.fake.request_count("/v2/methods") - before, c.asks_mollie ? 1 : 0);
    ASSERT_EQ(r.has_value(), !c.kind) << (r ? "" : r.error().detail);
    if (!c.kind) continue;
    EXPECT_EQ(r.error().kind, *c.kind);
    // substr stops at the end of a shorter text, so an error text that is too short fails the
    // comparison instead of throwing.
    EXPECT_EQ(r.error().detail.substr(0, c.detail.size()), c.detail);
  }
  Json closed = config();
  // Nothing listens on this port, so there is no HTTP answer to report: the kind is Network, where
  // an error status from Mollie gives Provider.
  closed["mock_base_url"] = FakeProvider::closed_port_url() + "/v2";
  auto r = provider.test_connection(context("i-1", closed, {{"api_key", kTestKey}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IntegrationError::Kind::Network);
}

// Each case fails a different way: an error status, a body that is no JSON, a connection cut in
// the middle of the body, and paging that does not advance. Whatever Mollie sends back may be
// quoted in the error, so a key inside the body has to come out as "***", both the integration's
// own and another one that looks like a key.
TEST_F(MollieSyncTest, ListFailuresEndTheSyncAndNoTextOrLogLineCarriesTheKeyOrAQuery) {
  struct Case {
    std::string name;
    std::string path;
    FakeReply reply;
    IntegrationError::Kind kind;
    std::string detail;  // the start of it
    std::size_t max_pages = kMollieMaxPages;
    // The page that points at itself needs two: the first request gets it from the top and is sent
    // on to tr_9, the second asks for tr_9 and is sent to tr_9 again. That repeat ends the sync at
    // once, long before the page cap would.
    int times = 1;  // requests the reply answers
  };
  const std::vector<Case> cases = {
      {"payments 401", "/v2/payments", FakeReply::text(401, "Unauthorized Request"),
       IntegrationError::Kind::Provider,
       "Mollie /payments returned 401 Unauthorized: Unauthorized Request"},
      {"payments 500 quoting the key", "/v2/payments",
       FakeReply::text(500, "{\"detail\":\"key " + kTestKey + " refused\",\"hint\":\"live_" +
                                std::string(30, 'q') + "\"}"),
       IntegrationError::Kind::Provider,
       "Mollie /payments returned 500 Internal Server Error: {\"detail\":\"key *** "
       "refused\",\"hint\":\"***\"}"},
      {"settlements 503", "/v2/settlements", FakeReply::text(503, ""),
       IntegrationError::Kind::Provider, "Mollie /settlements returned 503 Service Unavailable: "},
      {"payments not JSON", "/v2/payments", FakeReply::text(200, "<html>"),
       IntegrationError::Kind::Provider, "parse JSON: "},
      {"payments cut off", "/v2/payments",
       FakeReply::json(
           {{"_embedded", {{"payments", Json::array()}}}, {"pad", std::string(4000, 'x')}})
           .cut_off(),
       IntegrationError::Kind::Network, ""},
      {"payments page that points at itself", "/v2/payments",
       FakeReply::json({{"_embedded",
                         {{"payments", Json::array({mollie_payment("tr_9", "open", "1.00", "x",
                                                                   "2024-05-01")})}}},
                        {"_links", {{"next", {{"href", "https://x/v2/payments?from=tr_9"}}}}}}),
       IntegrationError::Kind::Provider, "Mollie /payments repeated a paging position",
       kMollieMaxPages, 2},
  };
  // One payment a page, so the payments take several requests with a position in the query. In the
  // settlements case they are read to the end first, before the scripted 503 is met.
  mollie.page_size = 1;
  for (int i = 1; i <= 3; ++i) {
    mollie.add_payment(mollie_payment("tr_" + std::to_string(i), "paid", "5.00", "Bestelling",
                                      "2024-05-0" + std::to_string(i)));
  }
  // The capture has to be in place before the first sync, since it is searched after the last
  // case.
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider and, below, a new integration for each case: no case starts from the cursor
    // or the status of the one before.
    use_provider(std::make_shared<MollieProvider>(quick(), c.max_pages));
    if (!c.path.empty()) mollie.fake.script("GET", c.path, {}, c.reply, c.times);
    const std::string id = integrate(config());
    const IntegrationError e = failure(id);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.detail.substr(0, c.detail.size()), c.detail) << e.detail;
    // "limit=" stands for the query string: the page requests carry it, so finding it in a text
    // means that a request URL was copied into it.
    EXPECT_EQ(e.detail.find("limit="), std::string::npos) << e.detail;
    EXPECT_EQ(e.detail.find(kTestKey), std::string::npos) << e.detail;
    // The failure is also kept on the integration's row, not just returned to the caller.
    EXPECT_EQ(text("SELECT last_sync_status FROM integrations WHERE id = ?1", {id}), "error");
  }
  // Shows that failures were logged at all. Without a captured line the loop below would pass with
  // nothing to check.
  EXPECT_FALSE(log.lines("failed").empty());
  for (const std::string& line : log.lines("")) {
    EXPECT_EQ(line.find(kTestKey), std::string::npos) << line;
    EXPECT_EQ(line.find("limit="), std::string::npos) << line;
    EXPECT_EQ(line.find("from="), std::string::npos) << line;
  }

  // A booking configuration that does not read stops the sync: nothing is
  // drafted to accounts nobody chose.
  Json broken = config();
  // A number where a text pattern is expected. The integration can still be created with it; the
  // error comes from the sync, as Config and with the name of the configuration in front.
  broken["fee_pattern"] = 3;
  const IntegrationError e = failure(integrate(broken));
  EXPECT_EQ(e.kind, IntegrationError::Kind::Config);
  EXPECT_EQ(e.detail.substr(0, 20), "MollieBookingConfig:");
}

// The fake lists newest first, so a run can stop as soon as it meets the payment its cursor names.
// Request counts show where it stops, event counts that nothing is read as new twice.
TEST_F(MollieSyncTest, TheCursorIsTheNewestPaymentSeenAndARunReadsBackToIt) {
  mollie.page_size = 2;
  for (int i = 1; i <= 3; ++i) {
    mollie.add_payment(mollie_payment("tr_" + std::to_string(i), "paid", "5.00", "Bestelling",
                                      "2024-05-0" + std::to_string(i)));
  }
  const std::string id = integrate(config());
  SyncOutcome first = run(id);
  EXPECT_EQ(first, (SyncOutcome{3, 0, "tr_3", std::nullopt}));
  EXPECT_EQ(cursor(id), "tr_3");
  // Two payments a page: [tr_3, tr_2], then [tr_1].
  EXPECT_EQ(mollie.list_requests("payments"), 2);

  mollie.add_payment(mollie_payment("tr_4", "paid", "6.00", "Bestelling", "2024-05-04"));
  mollie.add_payment(mollie_payment("tr_5", "paid", "7.00", "Bestelling", "2024-05-05"));
  SyncOutcome second = run(id);
  EXPECT_EQ(second, (SyncOutcome{2, 0, "tr_5", std::nullopt}));
  EXPECT_EQ(mollie.list_requests("payments"), 4);  // [tr_5, tr_4], then [tr_3: the cursor]

  SyncOutcome third = run(id);
  EXPECT_EQ(third, (SyncOutcome{0, 0, "tr_5", std::nullopt}));
  // The first page now opens with the cursor tr_5, so one request is enough.
  EXPECT_EQ(mollie.list_requests("payments"), 5);
  EXPECT_EQ(text("SELECT last_sync_status FROM integrations WHERE id = ?1", {id}), "no_changes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
                  "event_type = 'payment.paid' AND match_status = 'pending_review'",
                  {id}),
            5);
  // The page requests name the page size and the position, nothing else.
  for (const auto& r : mollie.fake.requests()) {
    if (r.path != "/v2/payments") continue;
    // The connector asks for 250 while the fake hands out two at a time. The end of the list must
    // therefore come from the missing next link and not from a page that is shorter than asked.
    EXPECT_EQ(r.param("limit"), "250");
  }
}

// More payments than one run may read: each run stops at the cap as a
// partial success (the settlements still read), the next goes on from the
// next page, and the run that reaches the end leaves the newest payment as
// the cursor. Nothing is stored twice.
TEST_F(MollieSyncTest, AnAccountLargerThanTheCapIsReadOverSeveralRunsOnce) {
  mollie.page_size = 1;
  for (int i = 1; i <= 5; ++i) {
    mollie.add_payment(mollie_payment("tr_" + std::to_string(i), "paid", "5.00", "Bestelling",
                                      "2024-05-0" + std::to_string(i)));
  }
  mollie.add_settlement(mollie_settlement("stl_1", "open", "STL-1", "20.00", "2024-05-06"));
  // One payment a page and at most two pages make two payments a run. The settlement still fits in
  // the first run, so the cap is counted for each list by itself.
  use_provider(std::make_shared<MollieProvider>(quick(), 2));
  const std::string id = integrate(config());
  const auto events = [&] {
    return count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id});
  };
  const SyncOutcome first = run(id);
  EXPECT_EQ(first.events_processed, 3u);  // tr_5, tr_4 and the settlement
  EXPECT_EQ(first.note, std::optional<std::string>(kMoreToFetchNote));
  const SyncOutcome second = run(id);
  EXPECT_EQ(second.events_processed, 2u);  // tr_3, tr_2
  EXPECT_EQ(second.note, std::optional<std::string>(kMoreToFetchNote));
  const SyncOutcome third = run(id);
  EXPECT_EQ(third.events_processed, 1u);  // tr_1
  EXPECT_FALSE(third.note);
  // The last run read just tr_1, the oldest. The newest payment has to be remembered from the
  // first run, or the next sync would start from tr_1 and read the other four again.
  EXPECT_EQ(cursor(id), "tr_5");
  // Five payments and one settlement, although the settlement was listed in each of the three
  // runs.
  EXPECT_EQ(events(), 6);

  mollie.add_payment(mollie_payment("tr_6", "paid", "6.00", "Bestelling", "2024-05-07"));
  // With the backlog done, runs work from the cursor again: tr_6 is new and tr_5 ends the reading,
  // within the two pages allowed.
  EXPECT_EQ(run(id).events_processed, 1u);
  EXPECT_EQ(cursor(id), "tr_6");
  EXPECT_EQ(run(id).events_processed, 0u);
  EXPECT_EQ(events(), 7);
}

// More settlements than one run may read: the run stops at the cap, the
// next goes on from the next page, and the one after reads from the top.
TEST_F(MollieSyncTest, SettlementsBeyondTheCapAreReadByTheNextRun) {
  mollie.page_size = 1;
  mollie.add_payment(mollie_payment("tr_1", "paid", "5.00", "Bestelling", "2024-05-01"));
  for (int i = 1; i <= 3; ++i) {
    mollie.add_settlement(mollie_settlement("stl_" + std::to_string(i), "open",
                                            "STL-" + std::to_string(i), "20.00", "2024-05-06"));
  }
  // Payments take one page and settlements two, three events in all in the first run. stl_3 and
  // stl_2 are read and stl_1 is left over.
  use_provider(std::make_shared<MollieProvider>(quick(), 2));
  const std::string id = integrate(config());
  const auto settlements = [&] {
    return count(
        "SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
        "external_id LIKE 'stl_%'",
        {id});
  };
  const SyncOutcome first = run(id);
  EXPECT_EQ(first.events_processed, 3u);  // tr_1 and two settlements
  EXPECT_EQ(first.note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(settlements(), 2);
  const SyncOutcome second = run(id);
  // Continuing at the saved position reads stl_1 alone; stl_3 and stl_2 are not requested again.
  EXPECT_EQ(second.events_processed, 1u);
  EXPECT_FALSE(second.note);
  EXPECT_EQ(settlements(), 3);
  EXPECT_EQ(cursor(id), "tr_1");
  // Settlements have no newest-seen cursor like payments. Once the end was reached the list is
  // read from the top again, so the cap is hit again and the note returns although nothing new was
  // stored.
  const SyncOutcome third = run(id);
  EXPECT_EQ(third.events_processed, 0u);
  EXPECT_EQ(third.note, std::optional<std::string>(kMoreToFetchNote));  // from the top again
  EXPECT_EQ(settlements(), 3);
}

// A settlements page that fails (429: Mollie is busy) fails the run but keeps
// the position: the next run asks that page again and goes on from there,
// and the integration says more is to fetch. Only a position Mollie says it
// does not know is read again from the top.
TEST_F(MollieSyncTest, AFailedSettlementsPageKeepsItsPositionForTheNextRun) {
  mollie.page_size = 1;
  mollie.add_payment(mollie_payment("tr_1", "paid", "5.00", "Bestelling", "2024-05-01"));
  for (int i = 1; i <= 6; ++i) {  // listed newest first: stl_6 ... stl_1
    mollie.add_settlement(mollie_settlement("stl_" + std::to_string(i), "open",
                                            "STL-" + std::to_string(i), "20.00", "2024-05-06"));
  }
  use_provider(std::make_shared<MollieProvider>(quick(), 2));
  const std::string id = integrate(config());
  const auto settlements = [&] {
    return count(
        "SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
        "external_id LIKE 'stl_%'",
        {id});
  };
  // Counts the settlement requests without a position. Each one is a read that began at the newest
  // settlement, so the number tells a resumed run from a restarted one.
  const auto from_the_top = [&] {
    std::int64_t n = 0;
    for (const auto& r : mollie.fake.requests()) {
      if (r.path == "/v2/settlements" && r.param("from").empty()) ++n;
    }
    return n;
  };
  // Reads the integration back from the store for each call, so the checks see what the last run
  // saved. The result is an expected around an optional: both the query and the row have to be
  // there.
  const auto status = [&] {
    auto loaded = get_integration(*pool(), id, "default");
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? serialize_integration(**loaded) : Json();
  };
  const FakeReply busy = FakeReply::json({{"status", 429}, {"title", "Too Many Requests"}}, 429);

  EXPECT_EQ(run(id).note, std::optional<std::string>(kMoreToFetchNote));  // stl_6, stl_5
  // The cursor holds two positions: the newest payment, and behind "|settlements-from:" the
  // settlement page to ask for next. stl_6 and stl_5 were read, so that is stl_4.
  EXPECT_EQ(cursor(id), "tr_1|settlements-from:stl_4");
  EXPECT_EQ(status()["more_to_fetch"], true);

  // The resumed read's first page meets a 429: nothing is read from the top.
  mollie.fake.script("GET", "/v2/settlements", {{"from", "stl_4"}}, busy);
  EXPECT_EQ(failure(id).kind, IntegrationError::Kind::Provider);
  EXPECT_EQ(cursor(id), "tr_1|settlements-from:stl_4");
  // The one request is from the first run. A fallback to the top after the 429 would make it two.
  EXPECT_EQ(from_the_top(), 1);
  EXPECT_EQ(status()["last_sync_status"], "error");
  // An error and work left to do are shown side by side; the failure does not clear the saved
  // position.
  EXPECT_EQ(status()["more_to_fetch"], true);

  // The next run goes on from there; its second page fails: that page is
  // the position now.
  mollie.fake.script("GET", "/v2/settlements", {{"from", "stl_3"}}, busy);
  EXPECT_EQ(failure(id).kind, IntegrationError::Kind::Provider);
  // stl_4 was read before the second page failed and stays stored, next to stl_6 and stl_5. What a
  // failed run has read is kept, and its position moves past it to stl_3.
  EXPECT_EQ(settlements(), 3);
  EXPECT_EQ(cursor(id), "tr_1|settlements-from:stl_3");

  const SyncOutcome on = run(id);  // stl_3, stl_2, then the cap
  EXPECT_EQ(on.events_processed, 2u);
  EXPECT_EQ(on.note, std::optional<std::string>(kMoreToFetchNote));
  const SyncOutcome last = run(id);  // stl_1
  EXPECT_EQ(last.events_processed, 1u);
  EXPECT_FALSE(last.note);
  // With the last page read the settlement part disappears and the plain payment cursor is left.
  EXPECT_EQ(cursor(id), "tr_1");
  EXPECT_EQ(status()["more_to_fetch"], false);
  EXPECT_EQ(settlements(), 6);
  EXPECT_EQ(from_the_top(), 1);

  // A position Mollie does not know (400): read from the top.
  exec("UPDATE integrations SET last_cursor = 'tr_1|settlements-from:stl_gone' WHERE id = ?1",
       {id});
  // A 400 for a saved position is treated differently from a 429: waiting would not help, so the
  // same run starts over from the top and succeeds.
  mollie.fake.script("GET", "/v2/settlements", {{"from", "stl_gone"}},
                     FakeReply::json({{"status", 400}, {"title", "Bad Request"}}, 400));
  const SyncOutcome again = run(id);
  // Both settlements were stored before, so they count as skipped and the total stays six. The
  // saved position is replaced by one that Mollie does know.
  EXPECT_EQ(again.events_skipped, 2u);  // stl_6, stl_5, then the cap
  EXPECT_EQ(from_the_top(), 2);
  EXPECT_EQ(cursor(id), "tr_1|settlements-from:stl_4");
  EXPECT_EQ(settlements(), 6);
}

// A payment that can still change must be read again later, so the cursor may not pass it. The
// price is that finished payments newer than it are listed again, and those must not be drafted a
// second time.
TEST_F(MollieSyncTest, AnUnfinishedPaymentHoldsTheCursorAndIsDraftedOnce) {
  mollie.page_size = 2;
  mollie.add_payment(mollie_payment("tr_1", "paid", "5.00", "Bestelling", "2024-05-01"));
  mollie.add_payment(mollie_payment("tr_2", "authorized", "8.00", "Klarna", "2024-05-02"));
  mollie.add_payment(mollie_payment("tr_3", "open", "9.00", "Overboeking", "2024-05-03"));
  mollie.add_payment(mollie_payment("tr_4", "paid", "4.00", "Bestelling", "2024-05-04"));
  const std::string id = integrate(config());

  // tr_2 (authorized) is the oldest that may still change: the cursor stays
  // at tr_1, just older than it.
  EXPECT_EQ(run(id), (SyncOutcome{4, 0, "tr_1", std::nullopt}));
  // An authorized payment gets its draft at once, while an open one is stored with neither a
  // status nor a draft, because it may never be paid.
  EXPECT_EQ(event("tr_2", "event_type || ' ' || match_status"),
            "payment.authorized pending_review");
  EXPECT_EQ(event("tr_3",
                  "COALESCE(match_status, '-') || ' ' || COALESCE(suggested_lines_json, "
                  "'-')"),
            "- -");

  mollie.update("tr_2", {{"status", "paid"}, {"paidAt", "2024-05-06T10:00:00+00:00"}});
  mollie.update("tr_3", {{"status", "paid"}, {"paidAt", "2024-05-06T11:00:00+00:00"}});
  // Reading goes back to tr_1 and meets three payments: tr_2 and tr_3 with their new status count
  // as processed, tr_4 was seen before and is skipped. With nothing unfinished left the cursor
  // moves to tr_4.
  EXPECT_EQ(run(id), (SyncOutcome{2, 1, "tr_4", std::nullopt}));
  // tr_2: one draft, the one made when it was authorized.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'tr_2'"), 2);
  // The change to paid is stored as a second event without a draft of its own. A second draft
  // would let the same money be booked twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'tr_2' AND "
                  "suggested_lines_json IS NOT NULL"),
            1);
  // tr_3, open before, is drafted now that it is paid.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'tr_3' AND "
                  "event_type = 'payment.paid' AND match_status = 'pending_review'"),
            1);
  // The cursor now names the newest payment, so the run stops before reading anything, and nothing
  // counts as skipped either.
  EXPECT_EQ(run(id), (SyncOutcome{0, 0, "tr_4", std::nullopt}));
}

TEST_F(MollieSyncTest, AnEmptyPageEndsThePaymentsAndTheSettlementsAreStillRead) {
  mollie.add_payment(mollie_payment("tr_1", "open", "5.00", "Bestelling", "2024-05-01"));
  mollie.add_settlement(mollie_settlement("stl_1", "open", "STL-1", "5.00", "2024-05-02"));
  // An empty page that still has a next link. The reader has to take it as the end of the payments
  // and not follow the link, and then go on with the settlements.
  mollie.fake.script(
      "GET", "/v2/payments", {},
      FakeReply::json({{"_embedded", {{"payments", Json::array()}}},
                       {"_links", {{"next", {{"href", mollie.base() + "/payments?from=tr_1"}}}}}}));
  const std::string id = integrate(config());
  // The one event is the settlement. No payment was seen, so there is no cursor.
  EXPECT_EQ(run(id), (SyncOutcome{1, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(mollie.list_requests("payments"), 1);
  // The event type does not follow Mollie's status: this settlement is still open.
  EXPECT_EQ(event("stl_1", "event_type"), "settlement.paid");
  // Its only payment still open: no cursor yet, so the next run reads it again.
  EXPECT_EQ(run(id), (SyncOutcome{1, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(cursor(id), "<null>");
  mollie.update("tr_1", {{"status", "paid"}, {"paidAt", "2024-05-03T10:00:00+00:00"}});
  // The payment is new in its paid state, the settlement was seen before, and the cursor can now
  // be set.
  EXPECT_EQ(run(id), (SyncOutcome{1, 1, "tr_1", std::nullopt}));
  // One row for the open payment and one for the paid one. COUNT(*) turns the query into an
  // aggregate, so both are counted despite the LIMIT.
  EXPECT_EQ(event("tr_1", "COUNT(*)"), "2");
}

// Each payment here has one field that cannot be used as it is. They are read with the mode
// "always", so what stays unbooked is held back by the draft itself and not by the setting.
TEST_F(MollieSyncTest, PaymentFieldsAndAnotherCurrency) {
  Json no_amount = mollie_payment("tr_1", "paid", "1.00", "", "2024-05-01");
  no_amount.erase("amount");
  no_amount.erase("description");
  // The amount is replaced by a JSON number; the draft must end up with zero and not with 121.
  Json numeric = mollie_payment("tr_2", "paid", "1.00", "Numeriek", "2024-05-02", "0.90");
  numeric["amount"] = {{"value", 121.0}, {"currency", "EUR"}};
  // Reference and figure both fit the invoice booked below. The currency alone has to keep this
  // payment from being booked: 121.00 dollars would otherwise settle 121.00 euros.
  Json dollars = mollie_payment("tr_3", "paid", "121.00", "Factuur 2024-0012", "2024-05-03", "110");
  dollars["amount"]["currency"] = "USD";
  Json null_paid = mollie_payment("tr_4", "paid", "3.00", "Zonder datum", "2024-05-04");
  null_paid["paidAt"] = nullptr;
  for (const Json& p : {no_amount, numeric, dollars, null_paid}) mollie.add_payment(p);
  invoice("2024-05-01", "2024-0012", "121.00", "100.00", "21.00");
  const std::string id = integrate(config("always"));
  run(id);

  const auto draft = [&](const std::string& external_id) {
    auto parsed = parse_suggested_booking(event(external_id, "suggested_lines_json"));
    EXPECT_TRUE(parsed) << external_id;
    return parsed ? *parsed : SuggestedBooking{};
  };
  // No amount and no description: 0 and the empty text; such a draft is
  // refused by the booking and stays for review.
  EXPECT_EQ(draft("tr_1").description, "Mollie tr_1 \u2014 ");
  // at() throws when the draft has no lines, so a missing line fails the test instead of reading
  // past the end.
  EXPECT_EQ(draft("tr_1").lines.at(0).debit, core::Decimal());
  // An amount given as a JSON number is not read through a double.
  EXPECT_EQ(draft("tr_2").lines.at(0).debit, core::Decimal());
  // Dollars: matched, but proposed without amounts and not booked.
  EXPECT_TRUE(draft("tr_3").lines.empty());
  EXPECT_EQ(draft("tr_3").issues, std::vector<std::string>{std::string(kIssueForeignCurrency)});
  EXPECT_EQ(event("tr_3", "match_status"), "pending_review");
  // paidAt present as null: no date at all.
  EXPECT_EQ(draft("tr_4").date, "");
  // Covers all four: two drafts with a zero amount, one in another currency and one without a
  // date.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'auto_booked'"), 0);
}

// Follows one payment through the ledger: the invoice is owed by the debtor, the payment moves it
// to the Mollie balance less the fee, and the payout moves that balance to the bank. After each
// step one run is made and the outcome compared, so the order of the steps is part of the test.
TEST_F(MollieSyncTest, APaidInvoiceIsBookedThroughTheMollieBalanceToTheBankOnce) {
  const std::int64_t inv = invoice("2024-05-10", "2024-0012", "121.00", "100.00", "21.00");
  mollie.add_payment(
      mollie_payment("tr_12", "paid", "121.00", "Factuur 2024-0012", "2024-05-14", "120.71"));
  // The payout equals what the payment leaves after its fee, 121.00 - 0.29 = 120.71, so the Mollie
  // balance can return to exactly zero.
  mollie.add_settlement(mollie_settlement("stl_1", "open", "STL-2024-05", "120.71", "2024-05-15"));
  const std::string id = integrate(config("green_only"));
  testing::LogCapture log;

  // The payment: matched by its description, booked by itself (high).
  EXPECT_EQ(run(id), (SyncOutcome{2, 0, "tr_12", std::nullopt}));
  EXPECT_EQ(event("tr_12",
                  "match_confidence || ' ' || matched_invoice_id || ' ' || "
                  "matched_relation_id || ' ' || match_status"),
            "high " + std::to_string(inv) + " DEB001 auto_booked");
  // 120.71 and 0.29 on the debit side make up the 121.00 credited to the debtor. The credit line
  // carries the relation and the invoice reference; that is what closes the open item checked
  // below.
  EXPECT_EQ(booked_lines("tr_12"),
            (std::vector<std::string>{"1105 D 120.71 DEB001 -", "4310 D 0.29 - -",
                                      "1300 C 121.00 DEB001 2024-0012"}));
  // The invoice is settled: no longer an open item of the debtor.
  banking::OpenItemsFilter filter;
  filter.relation_id = "DEB001";
  auto open = banking::list_open_items(db(), "default", filter);
  ASSERT_TRUE(open) << open.error().display();
  for (const banking::OpenItem& item : open->items) EXPECT_NE(item.invoice_ref, "2024-0012");
  EXPECT_EQ(balance("1105"), "120.71");
  // The settlement is still open at Mollie: stored without a status.
  EXPECT_EQ(event("stl_1", "COALESCE(match_status, '-')"), "-");

  // Paid out now; the bank line is not there yet: it waits.
  mollie.update("stl_1", {{"status", "paidout"}, {"settledAt", "2024-05-20T08:00:00+00:00"}});
  // A settlement whose status changed counts as processed again. The payment cursor stays where it
  // was.
  EXPECT_EQ(run(id), (SyncOutcome{1, 0, "tr_12", std::nullopt}));
  EXPECT_EQ(event("stl_1", "match_status"), "settlement_pending_bank");
  // event() reads the earliest row, so finding the new status there shows that the stored
  // settlement was updated in place. A payment gets a second row for a new status instead.
  EXPECT_NE(event("stl_1", "payload_json").find("paidout"), std::string::npos);

  // The bank line with its reference arrives; the next run drafts and books
  // the payout: bank debit, Mollie balance credit.
  stage_bank_line("2024-05-21", "120.71", "MOLLIE B.V. Uitbetaling STL-2024-05");
  // The settlement itself did not change and counts as skipped, yet this run books it: waiting
  // settlements are held against the bank lines on each run, not just when Mollie reports
  // something new.
  EXPECT_EQ(run(id), (SyncOutcome{0, 1, "tr_12", std::nullopt}));
  EXPECT_EQ(event("stl_1", "match_confidence || ' ' || match_status"), "high auto_booked");
  EXPECT_EQ(booked_lines("stl_1"),
            (std::vector<std::string>{"1100 D 120.71 - -", "1105 C 120.71 - -"}));
  EXPECT_EQ(balance("1105"), "0.00");
  // The bank line is marked as booked together with the payout, so it is no longer there for
  // another settlement or for a manual booking.
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines"), "booked");

  // Run again: nothing is booked twice.
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");
  // The settlement is listed again and skipped. The number of transactions and the balance prove
  // that being listed leads to no second booking.
  EXPECT_EQ(run(id), (SyncOutcome{0, 1, "tr_12", std::nullopt}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings);
  EXPECT_EQ(balance("1105"), "0.00");

  for (const std::string& line : log.lines("")) {
    EXPECT_EQ(line.find(kTestKey), std::string::npos) << line;
    EXPECT_EQ(line.find("limit="), std::string::npos) << line;
  }
}

// The first sync is stopped in the middle of a request to the fake while the second one is
// started. The second must be turned away at once, and the first must finish as if it had been
// alone.
TEST_F(MollieSyncTest, TwoSyncsAtOnceBookOnce) {
  const std::int64_t inv = invoice("2024-05-10", "2024-0012", "121.00", "100.00", "21.00");
  // The description names no invoice; the match comes from the invoice_id in the payment's
  // metadata.
  mollie.add_payment(mollie_payment("tr_12", "paid", "121.00", "Betaling", "2024-05-14", "120.71",
                                    Json{{"invoice_id", std::to_string(inv)}}));
  const std::string id = integrate(config("green_only"));
  mollie.fake.hold();
  // Starts as a failure, so the check below cannot pass unless the thread has really stored a
  // result.
  SyncRunResult first = std::unexpected(SyncRunFailure{SyncInProgress{}});
  std::thread running([&] { first = run_integration_sync(ctx_, id, "default", kManualTrigger); });
  // Only when a request is held is it certain that the first sync is under way. Without this wait
  // the second call could come first and be the one that runs.
  ASSERT_TRUE(mollie.fake.wait_for_held());
  // The fake still holds its requests here, so this call can return only because it is refused
  // before it asks Mollie anything.
  auto second = run_integration_sync(ctx_, id, "default", kManualTrigger);
  mollie.fake.release();
  // The join comes before the ASSERTs below, since leaving the test with a running thread would
  // end the whole program. It also makes it safe to read first, which the thread writes.
  running.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<SyncInProgress>(second.error()));
  ASSERT_TRUE(first) << sync_failure_key(first.error());
  EXPECT_EQ(first->events_processed, 1u);
  // A later sync is let in again and finds the payment already stored.
  EXPECT_EQ(run(id).events_processed, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'auto_booked'"), 1);
  // One line on the Mollie balance means one booking: the payment debits that account once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE account_id = '1105'"), 1);
}

// A bank line is accepted when its amount is equal to the cent and its description contains the
// settlement's reference. stl_1 has a line with its exact amount but no reference to look for, and
// stl_2 has its reference on a line of 60.01 instead of 60.00. Both wait. stl_3 matches although
// the bank wrote the reference in lower case.
TEST_F(MollieSyncTest, SettlementsWaitForAnUnbookedLineWithTheirReference) {
  mollie.add_settlement(mollie_settlement("stl_1", "paidout", "", "50.00", "2024-05-15"));
  mollie.add_settlement(mollie_settlement("stl_2", "paidout", "STL-2", "60.00", "2024-05-16"));
  mollie.add_settlement(mollie_settlement("stl_3", "paidout", "STL-3", "70.00", "2024-05-17"));
  stage_bank_line("2024-05-18", "50.00", "Mollie uitbetaling");
  stage_bank_line("2024-05-18", "60.01", "Mollie STL-2");
  stage_bank_line("2024-05-18", "70.00", "mollie stl-3");
  Json no_bank = config();
  // The match can still be made without a bank account, but the draft then has an account it
  // cannot fill in, and it reports that as an issue.
  no_bank.erase("bank_account_id");
  const std::string id = integrate(no_bank);
  run(id);
  // No reference: never matched. A cent off: waits. The other: a draft,
  // which without a bank account names what is missing.
  EXPECT_EQ(event("stl_1", "match_status"), "settlement_pending_bank");
  EXPECT_EQ(event("stl_2", "match_status"), "settlement_pending_bank");
  EXPECT_EQ(event("stl_3", "match_status"), "pending_review");
  auto draft = parse_suggested_booking(event("stl_3", "suggested_lines_json"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->issues, std::vector<std::string>{std::string(kIssueBankAccountMissing)});
  // The draft takes the date of the settlement, not the 18th on which the bank line was entered.
  EXPECT_EQ(draft->date, "2024-05-17");
}

}  // namespace
}  // namespace tallvane::integrations
