// The Stripe connector against a stand-in for the Stripe API on loopback: the
// secret-key rule, the test request, the charges read newest first down to
// the stored cursor in pages of 100, each succeeded charge drafted with its
// fee, the payouts waiting for their bank line and drafted once a statement
// line carries them, and what a failing list leaves behind (and logs).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "banking/statement_upload.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/confirm.hpp"
#include "integrations/registry.hpp"
#include "integrations/settlement_matching.hpp"
#include "integrations/store.hpp"
#include "integrations/stripe/stripe_connector.hpp"
#include "integrations/stripe/stripe_objects.hpp"
#include "integrations/stripe/stripe_sync.hpp"
#include "integrations/suggested_booking.hpp"
#include "integrations/sync_run.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/stripe_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations::stripe {
namespace {

using core::json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using K = IntegrationError::Kind;

using testing::FakeStripe;
using testing::stripe_charge;
using testing::stripe_payout;

// A string_view, not a std::string, so the checks that concatenate it or search for it wrap it in
// std::string first.
constexpr std::string_view kTestKey = testing::kStripeTestKey;
// Unix seconds. The paging test adds an offset to it to give each charge its own creation time,
// and the payout re-checks turn it into the Timestamp they run at.
constexpr std::int64_t kMay1 = testing::kStripeMay1;

// The prefix is checked before the sandbox flag: a key with an unknown prefix gives
// InvalidCredentials whatever the flag says, and a known prefix of the wrong kind gives Config.
// Restricted rk_ keys follow the same rule as sk_ keys, and the match is case-sensitive, so
// SK_LIVE_ is refused.
TEST(StripeSecretKey, PrefixDecidesAndTheSandboxFlagPicksTheKind) {
  struct Case {
    std::string key;
    bool sandbox;
    // No value means the key is accepted for that sandbox setting; detail is then not compared.
    std::optional<K> kind;
    std::string detail;
  };
  const std::string must_start = "Stripe secret key must start with 'sk_test_' or 'sk_live_'";
  const std::string live_wants = "live-integratie verwacht sk_live_-key, kreeg sk_test_-key";
  const std::string sandbox_wants = "sandbox-integratie verwacht sk_test_-key, kreeg sk_live_-key";
  const std::vector<Case> cases = {
      {"sk_test_abc", true, std::nullopt, ""},
      {"sk_test_abc", false, K::Config, live_wants},
      {"rk_test_abc", true, std::nullopt, ""},
      {"rk_test_abc", false, K::Config, live_wants},
      {"sk_live_abc", false, std::nullopt, ""},
      {"rk_live_abc", false, std::nullopt, ""},
      {"sk_live_abc", true, K::Config, sandbox_wants},
      {"sk_test_", true, std::nullopt, ""},  // the prefix alone is 8 bytes
      {"SK_LIVE_abc", false, K::InvalidCredentials, must_start},
      {"pk_live_abc", false, K::InvalidCredentials, must_start},
      {"sk_test", true, K::InvalidCredentials, must_start},
      {"", true, K::InvalidCredentials, must_start},
      {"whsec_abcdef", true, K::InvalidCredentials, must_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + (c.sandbox ? " sandbox" : " live"));
    auto got = check_stripe_secret_key(c.key, c.sandbox);
    if (!c.kind) {
      EXPECT_TRUE(got) << got.error().detail;
      continue;
    }
    // Leaves the test when the key was accepted after all, because error() may not be read from a
    // result that holds a value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.kind);
    EXPECT_EQ(got.error().detail, c.detail);
  }
}

// The currency decides how many decimals the minor units have. 1500 is 15.00 in eur but 1500 in
// jpy, in upper or lower case alike, and an empty or unknown code such as "euro" falls back to two
// decimals.
TEST(StripeAmounts, MinorUnitsBecomeExactDecimalsByCurrency) {
  struct Case {
    std::int64_t minor;
    std::string currency;
    std::string want;
  };
  // The last two rows are the ends of the int64 range. INT64_MIN has no positive counterpart in 64
  // bits, so a conversion that negates first and then divides would overflow there; a conversion
  // through double would lose the final digits of both.
  const std::vector<Case> cases = {
      {1500, "eur", "15.00"},
      {1500, "EUR", "15.00"},
      {1425, "eur", "14.25"},
      {1500, "jpy", "1500"},
      {1500, "JPY", "1500"},
      {7, "krw", "7"},
      {-250, "usd", "-2.50"},
      {5, "", "0.05"},
      {12550, "euro", "125.50"},
      {0, "eur", "0.00"},
      {INT64_MAX, "eur", "92233720368547758.07"},
      {INT64_MIN, "eur", "-92233720368547758.08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripe_amount_to_decimal(c.minor, c.currency).to_string(), c.want)
        << c.minor << " " << c.currency;
  }
}

// An amount has to be a JSON integer that fits in int64. Anything else reads as absent instead of
// being rounded, parsed from text or wrapped.
TEST(StripeAmounts, OnlyJsonIntegersAreAmounts) {
  // The value of "big" is one more than INT64_MAX. The parser can hold it as an unsigned number,
  // and a plain cast would turn it into a negative amount. "bs" is a bare id where "bt" is an
  // object, so one path can meet either shape.
  const Json payload = Json::parse(
      R"({"a": 1500, "f": 15.0, "s": "1500", "big": 9223372036854775808, "neg": -3,
          "top": 9223372036854775807, "n": null, "bt": {"net": 1425}, "bs": "txn_1"})");
  EXPECT_EQ(stripe_integer_at(payload, "/a"), 1500);
  EXPECT_EQ(stripe_integer_at(payload, "/neg"), -3);
  EXPECT_EQ(stripe_integer_at(payload, "/top"), INT64_MAX);
  EXPECT_EQ(stripe_integer_at(payload, "/bt/net"), 1425);
  // The last two paths step into a string and into a number. They have to come back empty like a
  // missing key, not throw.
  for (const char* absent : {"/f", "/s", "/big", "/n", "/missing", "/bs/net", "/a/b"}) {
    EXPECT_EQ(stripe_integer_at(payload, absent), std::nullopt) << absent;
  }
  // The charge record: no currency counts as eur, `created` gives its time.
  const StripeChargeFacts charge =
      stripe_charge_facts("ch_1", Json::parse(R"({"amount": 1500, "created": 1714521600})"));
  EXPECT_EQ(charge.currency, "EUR");
  EXPECT_EQ(charge.amount.to_string(), "15.00");
  EXPECT_EQ(charge.created, "2024-05-01T00:00:00+00:00");
  // The payload tells nothing about a net amount or metadata. Both stay unset, which differs from
  // a net of zero: without a net amount no fee can be worked out.
  EXPECT_FALSE(charge.net_amount);
  EXPECT_FALSE(charge.metadata);
  const StripePayoutFacts payout = stripe_payout_facts(
      Json::parse(R"({"amount": 12550, "statement_descriptor": null, "arrival_date": "x"})"));
  // A null descriptor becomes an empty reference, and an arrival date that is no integer becomes
  // an empty date. Neither makes the payout unreadable.
  EXPECT_EQ(payout.reference, "");
  EXPECT_EQ(payout.amount.to_string(), "125.50");
  EXPECT_EQ(payout.arrival, "");
}

// Entries without a string id are dropped while the page is read, and the cursor for the next page
// is the id of the last entry kept. Here four entries go in, ch_2 and ch_1 remain, and paging goes
// on after ch_1.
TEST(StripeListPage, ItemsNeedAStringIdAndMoreNeedsAnItem) {
  const auto page = parse_stripe_list_page(Json::parse(
      R"({"data": [{"id": "ch_2", "status": "succeeded"}, {"id": 3}, {"status": "x"},
                   {"id": "ch_1"}], "has_more": true})"));
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].id, "ch_2");
  // ch_1 carries no status; the reader fills in "unknown" and keeps the entry.
  EXPECT_EQ(page.items[1].status, "unknown");
  EXPECT_EQ(page.next_cursor, std::optional<std::string>("ch_1"));
  // has_more is true, but no entry has a usable id, so there is no position to continue from.
  // Without a cursor the reading ends here, where it would otherwise ask for the first page again.
  EXPECT_FALSE(parse_stripe_list_page(Json::parse(R"({"data": [{"id": 1}], "has_more": true})"))
                   .next_cursor);
  // has_more must be the JSON boolean true; the text "yes" does not count as more.
  EXPECT_FALSE(parse_stripe_list_page(Json::parse(R"({"data": [{"id": "a"}], "has_more": "yes"})"))
                   .next_cursor);
  // An object where the array belongs gives an empty page, not an error.
  EXPECT_TRUE(parse_stripe_list_page(Json::parse(R"({"data": {"id": "a"}})")).items.empty());
}

TEST(StripeRegistry, TheProductRegistryHasTheConnector) {
  const ProviderRegistry registry = build_provider_registry();
  auto stripe = registry.get_provider("stripe");
  ASSERT_TRUE(stripe);
  EXPECT_EQ(stripe->api_version(), "v1");
  EXPECT_TRUE(stripe->supports_sandbox());
  EXPECT_EQ(stripe->label_key(), "integrations.provider.stripe");
  const auto credentials = stripe->credential_fields();
  // The sizes are asserted, not just expected, since the lines below index into the lists. The
  // fields are checked by position, so a change of their order fails here too.
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0].id, "secret_key");
  EXPECT_EQ(credentials[0].kind, FieldKind::Password);
  EXPECT_TRUE(credentials[0].required);
  EXPECT_EQ(credentials[1].id, "webhook_secret");
  EXPECT_FALSE(credentials[1].required);
  const auto config = stripe->config_fields();
  ASSERT_EQ(config.size(), 4u);
  EXPECT_EQ(config[0].id, "bank_stripe_account_id");
  EXPECT_TRUE(config[0].required);
  EXPECT_EQ(config[3].id, "default_revenue_account_id");
  EXPECT_FALSE(config[3].required);
}

// Each test gets a fresh ledger and its own fake Stripe. A sync can be driven in two ways: sync()
// takes the whole run with the stored credentials and cursor, while StripeProvider::sync with
// context() calls the connector directly, with the key, config and cursor the test hands over.
class StripeTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so this has to stop
    // here before db() and pool() are used.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // The balance and fee accounts that config() names; the drafts book on them.
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '1105', 'Stripe saldo', 'Balance'), "
        "('default', '4310', 'Stripe kosten', 'ProfitLoss')");
    ctx_.pool = pool();
    ctx_.master_key.fill(0x21);
    // The registry holds just the Stripe provider. A test that needs a lower page cap builds
    // another one and puts it in ctx_.registry before it syncs.
    auto registry = std::make_shared<ProviderRegistry>();
    registry->register_provider(std::make_shared<StripeProvider>(
        ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}));
    ctx_.registry = registry;
  }

  // A working config that points at the fake. Keys in extra replace the defaults one by one, so a
  // test names only what it changes: {"bank_account_id", 1100} puts a number where the default is
  // the text "1100".
  Json config(const Json& extra = Json::object()) {
    Json c = {{"mock_base_url", stripe_.base_url()},
              {"bank_stripe_account_id", "1105"},
              {"bank_account_id", "1100"},
              {"fee_account_id", "4310"},
              {"default_revenue_account_id", "8000"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }

  // Stores an integration and returns its id. The function returns a value, so it cannot use
  // ASSERT; on failure it records the error and returns an empty id, and the test runs on.
  std::string integration(const Json& cfg, bool sandbox = true,
                          const Json& credentials = Json{{"secret_key", kTestKey}}) {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "stripe";
    // The counter gives each integration in a test a different name, also when a test makes two.
    n.name = "Stripe " + std::to_string(++integrations_);
    n.sandbox = sandbox;
    n.config = cfg;
    n.credentials = credentials;
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << id.error().detail;
    return id.value_or("");
  }

  // Builds the context for calling the provider directly. Without a cursor the provider starts as
  // on a first run, even when the integration has one stored. The tests that expect no events to
  // be stored pass the made-up id "i-1".
  ProviderContext context(const std::string& id, const Json& cfg, bool sandbox = true,
                          const Json& credentials = Json{{"secret_key", kTestKey}},
                          std::optional<std::string> cursor = std::nullopt) {
    return ProviderContext{*pool(), id, "default", cfg, credentials, std::move(cursor), sandbox};
  }

  // Runs a complete manual sync that is expected to succeed. The cursor is read from and kept with
  // the integration, so successive calls continue from each other. After a failure it returns an
  // empty outcome, and the counts checked next then compare against that.
  SyncOutcome sync(const std::string& id) {
    auto done = run_integration_sync(ctx_, id, "default", kManualTrigger);
    EXPECT_TRUE(done) << (done ? "" : std::string(sync_failure_key(done.error())));
    return done.value_or(SyncOutcome{});
  }

  std::string cursor(const std::string& id) {
    return text("SELECT COALESCE(last_cursor, '<none>') FROM integrations WHERE id = ?1", {id});
  }

  // The event type is part of the lookup because one charge can have several events: a charge seen
  // pending and later succeeded has a charge.pending row and a charge.succeeded row. A payout
  // keeps the single type payout.paid in whatever status it is.
  SuggestedBooking draft_of(const std::string& id, const std::string& external_id,
                            const std::string& event_type) {
    auto booking = parse_suggested_booking(
        text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1 AND "
             "external_id = ?2 AND event_type = ?3",
             {id, external_id, event_type}));
    EXPECT_TRUE(booking) << external_id;
    return booking.value_or(SuggestedBooking{});
  }

  // Reads one column of one event, with NULL shown as <null>. The name is pasted into the SQL
  // because a bound parameter cannot stand for a column, so it must be a fixed column name and not
  // data.
  std::string column(const std::string& id, const std::string& external_id,
                     const std::string& event_type, const std::string& name) {
    return text("SELECT COALESCE(" + name +
                    ", '<null>') FROM integration_events WHERE "
                    "integration_id = ?1 AND external_id = ?2 AND event_type = ?3",
                {id, external_id, event_type});
  }

  // A bank statement line through the statement upload's own reader and
  // staging writer: money in (Credit) of `amount` ("125,50") with `text`.
  void stage_bank_line(const std::string& amount, const std::string& text,
                       const std::string& reference = "NONREF") {
    // Numbers each statement from 1, so that two lines staged in one test come from files with
    // different references and statement numbers.
    const std::string nr = std::to_string(++statements_);
    // One MT940 statement with one transaction. In the :61: field 240501 is the value date, 0501
    // the entry date and C marks a credit; the amount follows with a decimal comma, then the type
    // code NTRF and the reference. The :86: field carries the free text in which a payout's
    // descriptor can be found.
    const std::string mt940 = ":20:STMT" + nr + "\r\n:25:NL91ABNA0417164300\r\n:28C:" + nr +
                              "/1\r\n:60F:C240430EUR1000,00\r\n:61:2405010501C" + amount + "NTRF" +
                              reference + "\r\n:86:" + text + "\r\n:62F:C240501EUR1000,00\r\n";
    banking::ReaderChoice choice;
    choice.reader = banking::StatementReader::Mt940;
    auto staged = banking::stage_statement_file(db(), "default", choice, mt940, std::nullopt);
    // These assertions end this helper, not the test that called it; the failure is still recorded
    // against the test.
    ASSERT_TRUE(staged) << staged.error().display();
    // Makes sure the line really was stored. Otherwise a later check that a payout keeps waiting
    // could pass simply because no bank line was there.
    ASSERT_EQ(staged->counts.stored, 1);
  }

  IntegrationContext ctx_;
  // GoogleTest builds a new fixture for each test, so the recorded requests start at none and can
  // be counted exactly.
  FakeStripe stripe_;
  int integrations_ = 0;
  int statements_ = 0;
};

// Covers both the outcome and whether a request was made at all: a key that is missing, empty, not
// text or of the wrong kind has to be refused before anything goes over the network.
TEST_F(StripeTest, TestConnectionAsksBalanceAndNamesEachFailure) {
  // Longer than the 200 bytes of a reply that an error detail quotes, so the 403 case shows the
  // cut and the ellipsis after it.
  const std::string body_300 = std::string(300, 'b');
  struct Case {
    std::string name;
    std::optional<FakeReply> reply;  // none: the fake's own /balance
    Json credentials;
    bool sandbox;
    std::optional<K> kind;
    std::string detail;
    bool requested;
  };
  // A 200 passes whatever its body says, since the status alone decides. A 401 here means
  // InvalidCredentials, while other refusals such as 403 are Provider errors. A key stored as the
  // number 5 or as null is treated as missing and is not converted to text.
  const std::vector<Case> cases = {
      {"ok", std::nullopt, Json{{"secret_key", kTestKey}}, true, std::nullopt, "", true},
      {"200 not JSON", FakeReply::text(200, "<html>"), Json{{"secret_key", kTestKey}}, true,
       std::nullopt, "", true},
      {"refused key", std::nullopt, Json{{"secret_key", "sk_test_other"}}, true,
       K::InvalidCredentials, "Stripe wees de secret-key af (401)", true},
      {"403", FakeReply::text(403, body_300), Json{{"secret_key", kTestKey}}, true, K::Provider,
       "Stripe /balance returned 403 Forbidden: " + std::string(200, 'b') + "\xE2\x80\xA6", true},
      {"number key", std::nullopt, Json{{"secret_key", 5}}, true, K::InvalidCredentials,
       "secret_key missing", false},
      {"null key", std::nullopt, Json{{"secret_key", nullptr}}, true, K::InvalidCredentials,
       "secret_key missing", false},
      {"empty key", std::nullopt, Json{{"secret_key", ""}}, true, K::InvalidCredentials,
       "secret_key missing", false},
      {"test key, live integration", std::nullopt, Json{{"secret_key", kTestKey}}, false, K::Config,
       "live-integratie verwacht sk_live_-key, kreeg sk_test_-key", false},
  };
  const StripeProvider provider(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up over the cases, so each case compares with the count from before its own
    // call.
    const std::size_t before = stripe_.requests("/balance").size();
    // A scripted reply is used once; the case after it gets the fake's own answer again.
    if (c.reply) stripe_.provider().script("GET", "/balance", {}, *c.reply);
    auto got = provider.test_connection(context("i-1", config(), c.sandbox, c.credentials));
    EXPECT_EQ(stripe_.requests("/balance").size(), before + (c.requested ? 1 : 0));
    if (!c.kind) {
      EXPECT_TRUE(got) << got.error().detail;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.kind);
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
  const auto asked = stripe_.requests("/balance");
  ASSERT_FALSE(asked.empty());
  // The first recorded request belongs to the "ok" case, so it carries the valid test key, in the
  // header and not in the query.
  EXPECT_EQ(asked.front().header("Authorization"), "Bearer " + std::string(kTestKey));
  EXPECT_TRUE(asked.front().params.empty());

  // Nobody listening: Network.
  auto gone = provider.test_connection(
      context("i-1", Json{{"mock_base_url", FakeProvider::closed_port_url()}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, K::Network);
}

// The fee is the amount less the net: 1500 - 1425 = 75, so 0.75. The balance account is debited
// 14.25, the fee account 0.75, and revenue is credited the full 15.00.
TEST_F(StripeTest, ASucceededChargeIsDraftedWithItsFee) {
  stripe_.add_charge_on_top(stripe_charge("ch_fee", 1500, "succeeded", 1425));
  const std::string id = integration(config());
  const SyncOutcome outcome = sync(id);
  EXPECT_EQ(outcome.events_processed, 1u);

  const SuggestedBooking draft = draft_of(id, "ch_fee", "charge.succeeded");
  EXPECT_EQ(draft.date, "2024-05-01");
  // The bytes E2 80 94 are a dash in UTF-8. The space after \x94 matters: a hex escape swallows
  // every hex digit that follows it, and the B of Bestelling is one.
  EXPECT_EQ(draft.description, "Mollie ch_fee \xE2\x80\x94 Bestelling ch_fee");
  EXPECT_TRUE(draft.issues.empty());
  ASSERT_EQ(draft.lines.size(), 3u);
  EXPECT_EQ(draft.lines[0].account_id, "1105");
  EXPECT_EQ(draft.lines[0].debit.to_string(), "14.25");
  EXPECT_EQ(draft.lines[1].account_id, "4310");
  EXPECT_EQ(draft.lines[1].debit.to_string(), "0.75");
  EXPECT_EQ(draft.lines[1].description, "Mollie-fee ch_fee");
  EXPECT_EQ(draft.lines[2].account_id, "8000");
  EXPECT_EQ(draft.lines[2].credit.to_string(), "15.00");
  EXPECT_EQ(draft.lines[2].description, "Mollie payment ch_fee (geen factuur-match)");
  // No invoice matches, so the confidence is none. The draft is still made, against the default
  // revenue account, and waits for review instead of being booked by the run.
  EXPECT_EQ(column(id, "ch_fee", "charge.succeeded", "match_status"), "pending_review");
  EXPECT_EQ(column(id, "ch_fee", "charge.succeeded", "match_confidence"), "none");
  EXPECT_EQ(column(id, "ch_fee", "charge.succeeded", "match_reasons_json"),
            R"([{"i18n_key":"match.reason.no_match","detail":null}])");

  // Dated by its creation, the draft books: 14.25 + 0.75 against 15.00.
  const std::string event =
      text("SELECT id FROM integration_events WHERE integration_id = ?1 AND external_id = 'ch_fee'",
           {id});
  auto booked = confirm_integration_draft(*pool(), "default", event, std::nullopt, false);
  ASSERT_TRUE(booked) << booked.error().detail;
  // The three draft lines arrive in the ledger as three transaction lines.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "transaction_id = ?1",
                  {booked->transaction_id}),
            3);

  // With the fee booked apart, the balance takes the whole amount.
  const std::string apart = integration(config(Json{{"fee_pattern", "separate"}}));
  // The second integration has no cursor and no events of its own, so it reads the same ch_fee
  // again and drafts it under its own settings. The net of 14.25 is still in the payload but is
  // left out of the lines.
  sync(apart);
  const SuggestedBooking whole = draft_of(apart, "ch_fee", "charge.succeeded");
  ASSERT_EQ(whole.lines.size(), 2u);
  EXPECT_EQ(whole.lines[0].debit.to_string(), "15.00");
  EXPECT_EQ(whole.lines[1].credit.to_string(), "15.00");
}

// One run over five charges that each lack something or differ from the plain case. None of them
// may stop the run, and all five are stored, the failed one included.
TEST_F(StripeTest, ChargeEdgeCases) {
  Json undated = stripe_charge("ch_undated", 990);
  undated.erase("created");
  stripe_.add_charge_on_top(undated);
  stripe_.add_charge_on_top(stripe_charge("ch_usd", 2000, "succeeded", 1900, "usd"));
  // The yen charge has no net amount either, and its amount has no decimals. The currency check
  // comes out the same as for dollars.
  stripe_.add_charge_on_top(stripe_charge("ch_jpy", 1500, "succeeded", std::nullopt, "jpy"));
  stripe_.add_charge_on_top(stripe_charge("ch_failed", 700, "failed"));
  Json no_currency = stripe_charge("ch_plain", 1234);
  no_currency.erase("currency");
  stripe_.add_charge_on_top(no_currency);
  const std::string id = integration(config());
  EXPECT_EQ(sync(id).events_processed, 5u);

  // Another currency than the company's: no lines in euros, an issue.
  const SuggestedBooking usd = draft_of(id, "ch_usd", "charge.succeeded");
  EXPECT_TRUE(usd.lines.empty());
  EXPECT_EQ(usd.issues, std::vector<std::string>{"integrations.draft.issue.foreign_currency"});
  EXPECT_EQ(draft_of(id, "ch_jpy", "charge.succeeded").issues,
            std::vector<std::string>{"integrations.draft.issue.foreign_currency"});
  // Without a currency the charge counts as euros.
  const SuggestedBooking plain = draft_of(id, "ch_plain", "charge.succeeded");
  // Two lines and not three: the charge has no net amount, so there is no fee to split off.
  ASSERT_EQ(plain.lines.size(), 2u);
  EXPECT_EQ(plain.lines[0].debit.to_string(), "12.34");
  // No creation time: no date to book on, and the draft says so.
  const SuggestedBooking nodate = draft_of(id, "ch_undated", "charge.succeeded");
  EXPECT_EQ(nodate.date, "");
  EXPECT_EQ(nodate.issues, std::vector<std::string>{"integrations.draft.issue.date_missing"});
  // A failed charge is stored without anything to book.
  for (const char* name : {"match_status", "match_confidence", "match_reasons_json",
                           "suggested_lines_json", "matched_invoice_id"}) {
    EXPECT_EQ(column(id, "ch_failed", "charge.failed", name), "<null>") << name;
  }

  // A fee pattern that names nothing stops the sync before any request.
  const std::size_t before = stripe_.requests("/charges").size();
  // Uses the integration made above with a config that differs just in its fee pattern. The
  // unchanged request count below proves that the config is checked first.
  auto refused = StripeProvider().sync(context(id, config(Json{{"fee_pattern", "monthly"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Config);
  EXPECT_EQ(stripe_.requests("/charges").size(), before);
}

// The list runs from newest to oldest, and a run reads down from the top until it meets the stored
// cursor. With 230 charges that makes pages of 100, 100 and 30.
TEST_F(StripeTest, TwoHundredThirtyChargesInThreePagesThenOnlyTheNewOnes) {
  // ch_230 is the oldest, ch_001 the newest.
  for (int i = 230; i >= 1; --i) {
    char name[16];
    // Padded to three digits, so the names are all the same length; "ch_230" with its terminating
    // zero fits easily in the 16 bytes.
    std::snprintf(name, sizeof name, "ch_%03d", i);
    Json c = stripe_charge(name, 1000 + i);
    // The time rises as i falls: ch_230 is created at kMay1 itself and ch_001 229 seconds later,
    // in line with the order of the list.
    c["created"] = kMay1 + (230 - i);
    // Inserted oldest first on top, so the list ends newest first.
    stripe_.add_charge_on_top(c);
  }
  const std::string id = integration(config());
  const SyncOutcome first = sync(id);
  EXPECT_EQ(first.events_processed, 230u);
  EXPECT_EQ(first.events_skipped, 0u);
  const auto pages = stripe_.requests("/charges");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].param("limit"), "100");
  // Counts the parameter instead of reading it, to show that the first request leaves it out and
  // does not send it empty.
  EXPECT_EQ(pages[0].params.count("starting_after"), 0u);
  // With ch_001 on top, the hundredth entry is ch_100, and its id is the position after which the
  // next page starts.
  EXPECT_EQ(pages[1].param("starting_after"), "ch_100");
  EXPECT_EQ(pages[2].param("starting_after"), "ch_200");
  // The newest charge: the next run reads back to it.
  EXPECT_EQ(first.new_cursor, std::optional<std::string>("ch_001"));
  EXPECT_EQ(cursor(id), "ch_001");

  // Two charges made since: one request, two new events, nothing else read.
  stripe_.add_charge_on_top(stripe_charge("ch_new1", 500));
  stripe_.add_charge_on_top(stripe_charge("ch_new2", 600));
  const SyncOutcome second = sync(id);
  EXPECT_EQ(second.events_processed, 2u);
  // The cursor charge ch_001 ends the reading without being stored or counted again, so nothing is
  // skipped.
  EXPECT_EQ(second.events_skipped, 0u);
  EXPECT_EQ(stripe_.requests("/charges").size(), 4u);
  EXPECT_EQ(cursor(id), "ch_new2");

  // Nothing new: the cursor stays and nothing is stored twice.
  const SyncOutcome third = sync(id);
  EXPECT_EQ(third.events_processed, 0u);
  EXPECT_EQ(third.new_cursor, std::optional<std::string>("ch_new2"));
  // 230 from the first run and 2 from the second; the third adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 232);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
                  "match_status = 'pending_review'",
                  {id}),
            232);
}

// The cursor may not pass a charge that can still change. From the top the list is ch_top,
// ch_wait, ch_old, so the cursor stops at ch_old although ch_top was stored as well. At ch_top,
// the next run would end before it saw ch_wait again.
TEST_F(StripeTest, APendingChargeIsReadAgainUntilItSucceeds) {
  stripe_.add_charge_on_top(stripe_charge("ch_old", 100));
  stripe_.add_charge_on_top(stripe_charge("ch_wait", 200, "pending"));
  stripe_.add_charge_on_top(stripe_charge("ch_top", 300));
  const std::string id = integration(config());
  EXPECT_EQ(sync(id).events_processed, 3u);
  // Below the pending charge, so the next run sees it again.
  EXPECT_EQ(cursor(id), "ch_old");
  // A pending charge is stored as an event, but has no match status and so nothing to review yet.
  EXPECT_EQ(column(id, "ch_wait", "charge.pending", "match_status"), "<null>");

  stripe_.set_status("ch_wait", "succeeded");
  const SyncOutcome later = sync(id);
  EXPECT_EQ(later.events_processed, 1u);  // ch_wait succeeded
  EXPECT_EQ(later.events_skipped, 1u);    // ch_top, stored before
  EXPECT_EQ(column(id, "ch_wait", "charge.succeeded", "match_status"), "pending_review");
  EXPECT_EQ(draft_of(id, "ch_wait", "charge.succeeded").lines.size(), 2u);
  // With nothing pending any more, the cursor moves up to the newest charge.
  EXPECT_EQ(cursor(id), "ch_top");
}

TEST_F(StripeTest, PagingStopsAtARepeatedPositionOrThePageCap) {
  // A service that answers the first page for every position.
  const Json looping = {
      {"object", "list"},
      {"data", Json::array({stripe_charge("ch_a", 100), stripe_charge("ch_b", 200)})},
      {"has_more", true}};
  // A handler set with on() answers each request, where a scripted reply is used up. The page is
  // captured by value, so the handler does not depend on a local of this test.
  stripe_.provider().on("GET", "/charges", [looping](const testing::RecordedRequest&) {
    return FakeReply::json(looping);
  });
  const std::string id = integration(config());
  auto repeated = StripeProvider().sync(context(id, config()));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind, K::Provider);
  // The first page ends at ch_b and so does the second, so continuing would ask for the same
  // position for ever. The repeat ends the run with an error after two requests.
  EXPECT_EQ(repeated.error().detail, "Stripe /charges repeated a page position");
  EXPECT_EQ(stripe_.requests("/charges").size(), 2u);
  // The page read before the error stays stored, and its repeat adds no rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 2);

  // Three honest pages of payouts, but only two allowed: the run ends there,
  // a partial success that says so.
  FakeStripe many;
  // The payouts go on top one by one, so po_249 is the newest. The first page runs from po_249 to
  // po_150, the second to po_50, and 50 payouts remain.
  for (int i = 0; i < 250; ++i) {
    many.add_payout_on_top(stripe_payout("po_" + std::to_string(i), 100, "pending", nullptr));
  }
  Json cfg = config();
  // config() names the fixture's fake; this part reads from the second one, which holds just
  // payouts.
  cfg["mock_base_url"] = many.base_url();
  const std::string capped_id = integration(cfg);
  // The last argument is the most pages of one list that a run may read.
  const StripeProvider capped(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}, 2);
  auto capped_run = capped.sync(context(capped_id, cfg));
  ASSERT_TRUE(capped_run) << capped_run.error().display();
  EXPECT_EQ(capped_run->events_processed, 200u);
  // Reaching the cap is a success with a note, unlike the repeated position above. What was read
  // is stored, and the cursor tells where to go on.
  EXPECT_EQ(capped_run->note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(many.requests("/payouts").size(), 2u);
  // The next run goes on below the last payout stored and reads the older
  // ones; the run after it reads from the top again.
  auto rest = capped.sync(
      context(capped_id, cfg, true, Json{{"secret_key", kTestKey}}, capped_run->new_cursor));
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(rest->events_processed, 50u);
  EXPECT_FALSE(rest->note);
  const auto payout_pages = many.requests("/payouts");
  ASSERT_EQ(payout_pages.size(), 3u);
  EXPECT_FALSE(payout_pages[2].param("starting_after").empty());
  // Once the oldest payout is reached, the cursor drops its payout position. Left in, it would
  // make the next run start below the newest payouts and miss those added since.
  EXPECT_EQ(rest->new_cursor->find("payouts-from"), std::string::npos);
  auto again =
      capped.sync(context(capped_id, cfg, true, Json{{"secret_key", kTestKey}}, rest->new_cursor));
  ASSERT_TRUE(again) << again.error().display();
  // The run reads two pages from the top again, but these payouts are already stored and have not
  // changed, so none counts as processed.
  EXPECT_EQ(again->events_processed, 0u);
  EXPECT_EQ(many.requests("/payouts")[3].param("starting_after"), "");
  // A position the service no longer knows: the payouts are read from the top.
  many.provider().script("GET", "/payouts", {{"starting_after", "po_gone"}},
                         FakeReply::json({{"error", {{"type", "invalid_request_error"}}}}, 400));
  auto stale = capped.sync(
      context(capped_id, cfg, true, Json{{"secret_key", kTestKey}}, "ch_x|payouts-from:po_gone"));
  // The 400 on the stale position does not fail the run; the provider falls back to the start of
  // the list.
  ASSERT_TRUE(stale) << stale.error().display();
  const auto after_stale = many.requests("/payouts");
  // Three requests from the first two runs, two from the re-read, then the refused one and two
  // pages from the top: 3 + 2 + 3 = 8. So index 5 is the refused position and index 6 the fresh
  // start.
  ASSERT_EQ(after_stale.size(), 8u);
  EXPECT_EQ(after_stale[5].param("starting_after"), "po_gone");
  EXPECT_EQ(after_stale[6].param("starting_after"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {capped_id}),
            250);
}

// More charges than one run may read: each run stops at the cap as a partial
// success, the next goes on below the last charge stored, the payouts are
// read every time, and once through, the cursor is the newest charge.
TEST_F(StripeTest, AnAccountLargerThanTheCapIsReadOverSeveralRunsOnce) {
  // ch_450 is the oldest, ch_001 the newest; ch_120 still pending.
  for (int i = 450; i >= 1; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "ch_%03d", i);
    // ch_120 falls in the second page of the first run, two runs before the oldest charge is
    // reached. Its pending state has to be remembered across those runs.
    stripe_.add_charge_on_top(stripe_charge(name, 1000 + i, i == 120 ? "pending" : "succeeded"));
  }
  // Its bank line is not staged, so it stays waiting throughout and shows that payouts are read
  // even while charges remain.
  stripe_.add_payout_on_top(stripe_payout("po_1", 5000, "paid", "STRIPE-1"));
  auto registry = std::make_shared<ProviderRegistry>();
  registry->register_provider(std::make_shared<StripeProvider>(
      ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}, 2));
  // Replaces the registry from SetUp, so that sync() uses the provider with a cap of two pages. It
  // has to happen before the first sync.
  ctx_.registry = registry;
  const std::string id = integration(config());
  const auto events = [&] {
    return count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id});
  };

  const SyncOutcome first = sync(id);
  EXPECT_EQ(first.events_processed, 201u);  // two pages of charges and the payout
  EXPECT_EQ(first.note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(column(id, "po_1", "payout.paid", "match_status"), "settlement_pending_bank");
  EXPECT_EQ(text("SELECT last_sync_status FROM integrations WHERE id = ?1", {id}), "ok");

  const SyncOutcome second = sync(id);
  EXPECT_EQ(second.events_processed, 200u);
  EXPECT_EQ(second.note, std::optional<std::string>(kMoreToFetchNote));
  const auto charges = stripe_.requests("/charges");
  ASSERT_EQ(charges.size(), 4u);
  // The third request overall is the first of the second run. It starts below ch_200, the last
  // charge stored, and not at the top.
  EXPECT_EQ(charges[2].param("starting_after"), "ch_200");

  const SyncOutcome third = sync(id);
  // ch_401 to ch_450, the last 50 of the 450 charges.
  EXPECT_EQ(third.events_processed, 50u);
  EXPECT_EQ(third.events_skipped, 1u);  // the payout
  EXPECT_FALSE(third.note);
  // 450 charges and one payout, each stored once over three runs.
  EXPECT_EQ(events(), 451);
  // Below the pending charge, so the next run reads back to it.
  EXPECT_EQ(cursor(id), "ch_121");

  stripe_.set_status("ch_120", "succeeded");
  stripe_.add_charge_on_top(stripe_charge("ch_new", 700));
  const SyncOutcome fourth = sync(id);
  // Down to the cursor ch_121 lie ch_new and ch_001 to ch_120, 121 charges, so two pages are
  // enough and the cap is not hit. The 119 charges in between were stored before.
  EXPECT_EQ(fourth.events_processed, 2u);  // ch_new and ch_120 succeeded
  // Two rows more, not one: ch_120 keeps its charge.pending event and gets a charge.succeeded
  // event beside it.
  EXPECT_EQ(events(), 453);
  EXPECT_EQ(cursor(id), "ch_new");
  EXPECT_EQ(sync(id).events_processed, 0u);
  EXPECT_EQ(events(), 453);
}

// Each page is stored before the next is asked for, so a failure halfway loses nothing, and the
// saved position lets the next run resume there.
TEST_F(StripeTest, AFailedPageKeepsWhatCameBeforeAndLogsNoSecret) {
  // Runs downwards so that ch_1 ends up newest; the first page is then ch_1 to ch_100.
  for (int i = 150; i >= 1; --i)
    stripe_.add_charge_on_top(stripe_charge("ch_" + std::to_string(i), 100 + i));
  const std::string id = integration(config());
  // Answers just the request that continues after ch_100; the first page comes from the fake as
  // usual.
  stripe_.provider().script("GET", "/charges", {{"starting_after", "ch_100"}},
                            FakeReply::text(500, "oops"));
  // Set up before the first sync and at debug level, so the checks at the end also cover the most
  // detailed log lines.
  testing::LogCapture log("debug");
  // Called directly and not through sync(), because that helper counts a failure as an error of
  // the test.
  auto broken = run_integration_sync(ctx_, id, "default", kManualTrigger);
  ASSERT_FALSE(broken);
  EXPECT_EQ(sync_failure_key(broken.error()), "error.integrations.provider");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 100);
  // The failed run keeps its place: the next one asks the failed page again.
  EXPECT_EQ(cursor(id), "sweep:ch_1:ch_100:");

  // The direct error text names the list and the status, not the position.
  stripe_.provider().script("GET", "/charges", {{"starting_after", "ch_100"}},
                            FakeReply::text(500, "oops"));
  // context() passes no cursor here, so this call starts at the top, reads the first page again
  // and meets the scripted failure at the second.
  auto direct = StripeProvider().sync(context(id, config()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().detail, "Stripe /charges returned 500 Internal Server Error: oops");

  // A key Stripe refuses on a list is a Provider failure, not a key error.
  auto refused =
      StripeProvider().sync(context(id, config(), true, Json{{"secret_key", "sk_test_wrong"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Provider);
  // rfind with position 0 can match at the start alone, which makes this a prefix check. The rest
  // of the detail is the body the service sent.
  EXPECT_EQ(refused.error().detail.rfind("Stripe /charges returned 401 Unauthorized: ", 0), 0u);

  // The next run goes on from the failed page, stores the rest once and
  // reads none of the first hundred again.
  const std::size_t asked = stripe_.requests("/charges").size();
  const SyncOutcome done = sync(id);
  EXPECT_EQ(done.events_processed, 50u);
  EXPECT_EQ(done.events_skipped, 0u);
  const auto charges = stripe_.requests("/charges");
  ASSERT_GT(charges.size(), asked);
  EXPECT_EQ(charges[asked].param("starting_after"), "ch_100");
  EXPECT_EQ(cursor(id), "ch_1");

  const std::string logged = log.text();
  // Shows that the failure was logged at all; without it, the four checks below would also pass on
  // an empty log.
  EXPECT_NE(logged.find("Stripe /charges returned 500"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(std::string(kTestKey)), std::string::npos);
  EXPECT_EQ(logged.find("sk_test_wrong"), std::string::npos);
  // The query of a request stays out of the log as well, both the page position and the limit.
  EXPECT_EQ(logged.find("starting_after"), std::string::npos);
  EXPECT_EQ(logged.find("limit="), std::string::npos);
}

// Each case fails in the first step it reaches: the key, then the config, then the first request
// for charges. The payout accounts are checked up front too, so a wrong one stops the run before
// any charge is read.
TEST_F(StripeTest, SyncFailuresByKind) {
  struct Case {
    std::string name;
    std::optional<FakeReply> charges;  // the first /charges answer; none: the fake's list
    Json credentials;
    bool sandbox;
    // Laid over config(), so a case states just the setting it spoils. An account given as the
    // number 1105 is refused and not read as the text "1105".
    Json extra_config;
    K kind;
    std::string detail;  // exact; with `prefix` only its start
    // Set where the detail ends in text from the JSON library or the network. With an empty
    // detail, as in the case cut off mid-body, any text passes and the kind alone is checked.
    bool prefix;
    bool requested;
  };
  const Json key = {{"secret_key", kTestKey}};
  const std::vector<Case> cases = {
      {"missing key", std::nullopt, Json::object(), true, Json::object(), K::InvalidCredentials,
       "secret_key missing", false, false},
      {"live key, sandbox", std::nullopt, Json{{"secret_key", "sk_live_abc"}}, true, Json::object(),
       K::Config, "sandbox-integratie verwacht sk_test_-key, kreeg sk_live_-key", false, false},
      {"publishable key", std::nullopt, Json{{"secret_key", "pk_test_abc"}}, true, Json::object(),
       K::InvalidCredentials, "Stripe secret key must start with 'sk_test_' or 'sk_live_'", false,
       false},
      {"account as a number", std::nullopt, key, true, Json{{"bank_stripe_account_id", 1105}},
       K::Config, "StripeBookingConfig: ", true, false},
      {"payout account as a number", std::nullopt, key, true, Json{{"bank_account_id", 1100}},
       K::Config, "StripePayoutConfig: ", true, false},
      {"not JSON", FakeReply::text(200, "<html>sk</html>"), key, true, Json::object(), K::Provider,
       "parse JSON: ", true, true},
      {"429", FakeReply::text(429, std::string(250, 'z')), key, true, Json::object(), K::Provider,
       "Stripe /charges returned 429 Too Many Requests: " + std::string(200, 'z') + "\xE2\x80\xA6",
       false, true},
      // A service that quotes the request back: neither the key nor a key
      // of its kind reaches the detail, which goes to the log.
      {"500 quoting the key",
       FakeReply::text(500, "Invalid API Key provided: " + std::string(kTestKey) +
                                " (Authorization: Bearer " + std::string(kTestKey) +
                                "), also rk_live_51HxAbCdEfGh"),
       key, true, Json::object(), K::Provider,
       "Stripe /charges returned 500 Internal Server Error: Invalid API Key provided: *** "
       "(Authorization: Bearer ***), also ***",
       false, true},
      {"cut mid-body",
       FakeReply::text(200, R"({"data":[)" + std::string(4000, ' ') + "]}").cut_off(), key, true,
       Json::object(), K::Network, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = stripe_.requests("/charges").size();
    // Used up by the one request of this case, so it does not leak into the next one.
    if (c.charges) stripe_.provider().script("GET", "/charges", {}, *c.charges);
    auto got =
        StripeProvider().sync(context("i-1", config(c.extra_config), c.sandbox, c.credentials));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    if (c.prefix) {
      EXPECT_EQ(got.error().detail.rfind(c.detail, 0), 0u) << got.error().detail;
    } else {
      EXPECT_EQ(got.error().detail, c.detail);
    }
    // Checked for each case, also where just the prefix of the detail is compared.
    EXPECT_EQ(got.error().detail.find(std::string(kTestKey)), std::string::npos);
    EXPECT_EQ(stripe_.requests("/charges").size(), before + (c.requested ? 1 : 0));
  }
  // Nobody listening.
  auto gone = StripeProvider().sync(
      context("i-1", config(Json{{"mock_base_url", FakeProvider::closed_port_url()}})));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, K::Network);
}

// Both runs start without a cursor on the same integration and read the whole list at the same
// time. Whichever comes first stores an event, and the other must count it as skipped and not
// fail.
TEST_F(StripeTest, TwoSyncsAtOnceStoreEachChargeOnce) {
  // Runs upwards, unlike the paging tests, so ch_230 is the newest charge and the cursor both runs
  // end on.
  for (int i = 1; i <= 230; ++i)
    stripe_.add_charge_on_top(stripe_charge("ch_" + std::to_string(i), 100 + i));
  for (int i = 1; i <= 3; ++i) {
    stripe_.add_payout_on_top(
        stripe_payout("po_" + std::to_string(i), 1000 * i, "paid", "STRIPE-" + std::to_string(i)));
  }
  const std::string id = integration(config());
  const StripeProvider provider(ProviderClientFactory{std::chrono::seconds(10), std::nullopt, {}});
  const ProviderContext a = context(id, config());
  const ProviderContext b = context(id, config());
  // Starts as an error, so a thread that stored no result would fail the assertions below. Each
  // thread writes just its own result, and the results are read after both joins.
  IntegrationResult<SyncOutcome> first = std::unexpected(IntegrationError::storage("not run"));
  IntegrationResult<SyncOutcome> second = first;
  std::thread one([&] { first = provider.sync(a); });
  std::thread two([&] { second = provider.sync(b); });
  one.join();
  two.join();
  ASSERT_TRUE(first) << first.error().detail;
  ASSERT_TRUE(second) << second.error().detail;
  // Each of the 230 charges and 3 payouts is seen twice, 466 in all: 233 times stored and 233
  // times skipped. How these split between the runs depends on timing, so the sums are checked and
  // not the single counts.
  EXPECT_EQ(first->events_processed + second->events_processed, 233u);
  EXPECT_EQ(first->events_skipped + second->events_skipped, 233u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 233);
  EXPECT_EQ(first->new_cursor, std::optional<std::string>("ch_230"));
  EXPECT_EQ(second->new_cursor, std::optional<std::string>("ch_230"));
}

TEST_F(StripeTest, PayoutMatchedToItsBankLineBooksOnce) {
  // Staged before the sync, so the payout finds its line in the same run that fetches it. Both the
  // amount, 125,50 against 12550 cents, and the reference STRIPE-42 agree.
  stage_bank_line("125,50", "Uitbetaling STRIPE-42 Stripe Payments Europe");
  stripe_.add_payout_on_top(stripe_payout("po_42", 12550, "paid", "STRIPE-42"));
  // green_only lets the run itself book what matched with high confidence; the next test uses the
  // default config, and its drafts stay pending_review.
  const std::string id = integration(config(Json{{"auto_confirm_mode", "green_only"}}));
  const SyncOutcome first = sync(id);
  EXPECT_EQ(first.events_processed, 1u);

  EXPECT_EQ(column(id, "po_42", "payout.paid", "match_confidence"), "high");
  EXPECT_EQ(column(id, "po_42", "payout.paid", "match_reasons_json"),
            R"([{"i18n_key":"match.reason.settlement_bank_reference","detail":"STRIPE-42"}])");
  const SuggestedBooking draft = draft_of(id, "po_42", "payout.paid");
  EXPECT_EQ(draft.date, "2024-05-01");
  EXPECT_EQ(draft.description, "Mollie payout po_42 \xE2\x80\x94 Stripe payout STRIPE-42");
  ASSERT_EQ(draft.lines.size(), 2u);
  // A payout moves money from the Stripe balance to the bank: 1100 is debited and 1105 credited
  // for the same 125.50. No fee line, as the fees were taken from the charges.
  EXPECT_EQ(draft.lines[0].account_id, "1100");
  EXPECT_EQ(draft.lines[0].debit.to_string(), "125.50");
  EXPECT_EQ(draft.lines[1].account_id, "1105");
  EXPECT_EQ(draft.lines[1].credit.to_string(), "125.50");
  // High confidence with green_only: the run booked it, and the line with it.
  EXPECT_EQ(column(id, "po_42", "payout.paid", "match_status"), "auto_booked");
  EXPECT_EQ(text("SELECT status FROM bank_staging_lines WHERE company_id = 'default'"), "booked");
  // Taken after the first run as the number the second must leave unchanged.
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions");

  // A second sync stores nothing and books nothing again.
  const SyncOutcome second = sync(id);
  EXPECT_EQ(second.events_processed, 0u);
  EXPECT_EQ(second.events_skipped, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), bookings);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 1);
}

// A payout has one row that is updated in place as long as it has no draft. It goes from no match
// status while in transit, to settlement_pending_bank once paid, to pending_review when a bank
// line carries its reference.
TEST_F(StripeTest, APayoutWaitsForItsBankLineAndIsUpdatedWhileUndrafted) {
  stripe_.add_payout_on_top(stripe_payout("po_transit", 12550, "in_transit", "STRIPE-42"));
  stripe_.add_payout_on_top(stripe_payout("po_nodesc", 4000, "paid", nullptr));
  stripe_.add_payout_on_top(stripe_payout("po_usd", 9900, "paid", "STRIPE-USD", "usd"));
  const std::string id = integration(config());
  EXPECT_EQ(sync(id).events_processed, 3u);
  EXPECT_EQ(column(id, "po_transit", "payout.paid", "match_status"), "<null>");
  EXPECT_EQ(column(id, "po_nodesc", "payout.paid", "match_status"), "settlement_pending_bank");
  EXPECT_EQ(column(id, "po_usd", "payout.paid", "match_status"), "settlement_pending_bank");

  // Paid now, its bank line not there yet: it waits.
  stripe_.set_status("po_transit", "paid");
  // The payout changed, so its row is rewritten and counts as processed. The other two are
  // unchanged and do not.
  EXPECT_EQ(sync(id).events_processed, 1u);
  EXPECT_EQ(column(id, "po_transit", "payout.paid", "match_status"), "settlement_pending_bank");
  // The stored payload is the new one, which later re-checks read.
  EXPECT_NE(column(id, "po_transit", "payout.paid", "payload_json").find("\"paid\""),
            std::string::npos);

  // The bank lines arrive; a run that fetches nothing new drafts the payouts.
  stage_bank_line("125,50", "STRIPE-42 uitbetaling");
  stage_bank_line("99,00", "STRIPE-USD uitbetaling");
  const SyncOutcome matched = sync(id);
  // The payouts were fetched before, so nothing counts as processed; the match with the new bank
  // lines is made on the stored events.
  EXPECT_EQ(matched.events_processed, 0u);
  EXPECT_EQ(column(id, "po_transit", "payout.paid", "match_status"), "pending_review");
  EXPECT_EQ(draft_of(id, "po_transit", "payout.paid").lines.size(), 2u);
  // In dollars: a draft that says so, no amounts taken for euros.
  EXPECT_EQ(column(id, "po_usd", "payout.paid", "match_status"), "pending_review");
  const SuggestedBooking usd = draft_of(id, "po_usd", "payout.paid");
  EXPECT_TRUE(usd.lines.empty());
  EXPECT_EQ(usd.issues, std::vector<std::string>{"integrations.draft.issue.foreign_currency"});
  // Without a descriptor nothing can be found.
  EXPECT_EQ(column(id, "po_nodesc", "payout.paid", "match_status"), "settlement_pending_bank");

  // The re-check on its own, as the payout request runs it: nothing left.
  auto again = match_stripe_payouts(*pool(), "default", id, StripePayoutConfig{"1100", "1105"},
                                    core::Timestamp::from_unix(kMay1).value());
  ASSERT_TRUE(again) << again.error().detail;
  // The result counts the payouts turned into drafts by this call. Two already have one, and
  // po_nodesc has no reference to look for.
  EXPECT_EQ(*again, 0u);
}

// The events are written straight into the table, so the re-check meets rows that a normal sync of
// this fake would not have produced.
TEST_F(StripeTest, TheStripeReCheckTurnsPayoutsOnlyAndEachLineOnce) {
  const std::string id = integration(config());
  // Used as the day of the month behind a fixed zero, 2024-05-01, 2024-05-02 and on, so waiting()
  // can be called at most nine times before the dates go wrong.
  int stored = 0;  // processed_at in the order of the calls
  const auto waiting = [&](const std::string& event_id, const std::string& type,
                           const std::string& payload) {
    exec(
        "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
        "event_type, payload_json, processed_at, match_status) VALUES (?1, ?2, 'default', "
        "'stripe', ?1, ?3, ?4, ?5, 'settlement_pending_bank')",
        {event_id, id, type, payload, "2024-05-0" + std::to_string(++stored) + "T00:00:00+00:00"});
  };
  // A settlement-shaped event of the same integration is not a payout.
  waiting("stl_9", "settlement.paid", R"({"reference":"STRIPE-9","amount":{"value":"10.00"}})");
  // po_9a and po_9b agree in amount and reference, and both fit the one line of 10,00. Just their
  // age tells them apart: po_9a is stored with the earlier processed_at.
  waiting("po_9a", "payout.paid",
          R"({"amount":1000,"currency":"eur","statement_descriptor":"STRIPE-9"})");
  waiting("po_9b", "payout.paid",
          R"({"amount":1000,"currency":"eur","statement_descriptor":"STRIPE-9"})");
  // Another reference that merely begins the same way.
  waiting("po_90", "payout.paid", R"({"amount":1000,"statement_descriptor":"STRIPE-90"})");
  // A payload that cannot be parsed is left waiting; it must not end the re-check for the other
  // payouts.
  waiting("po_bad", "payout.paid", "not json");
  stage_bank_line("10,00", "Stripe STRIPE-9");

  auto turned = match_stripe_payouts(*pool(), "default", id, StripePayoutConfig{"1100", "1105"},
                                     core::Timestamp::from_unix(kMay1).value());
  ASSERT_TRUE(turned) << turned.error().detail;
  // One line pays one payout: the older of the two takes it.
  EXPECT_EQ(*turned, 1u);
  EXPECT_EQ(column(id, "po_9a", "payout.paid", "match_status"), "pending_review");
  EXPECT_EQ(column(id, "po_9b", "payout.paid", "match_status"), "settlement_pending_bank");
  // Its amount of 10.00 equals that of the bank line, so the reference alone keeps it out:
  // STRIPE-90 is not STRIPE-9.
  EXPECT_EQ(column(id, "po_90", "payout.paid", "match_status"), "settlement_pending_bank");
  EXPECT_EQ(column(id, "po_bad", "payout.paid", "match_status"), "settlement_pending_bank");
  EXPECT_EQ(column(id, "stl_9", "settlement.paid", "match_status"), "settlement_pending_bank");
  const SuggestedBooking draft = draft_of(id, "po_9a", "payout.paid");
  ASSERT_EQ(draft.lines.size(), 2u);
  EXPECT_EQ(draft.lines[0].debit.to_string(), "10.00");
  // The claim ties the bank line to po_9a, which is why po_9b cannot take the same line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settlement_line_claims WHERE event_id = 'po_9a'"), 1);
}

}  // namespace
}  // namespace tallvane::integrations::stripe
