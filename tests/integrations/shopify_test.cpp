// The Shopify connector against a fake shop on 127.0.0.1: the shop address
// (a bare host under the installation's shop-hosting domain, refused hosts),
// the `Link` paging, orders as events with one draft per order, the update
// time cursor, the error ladder, and a run through `shop_domain` itself over
// TLS with a test authority and a fixed name answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"
#include "core/json_write.hpp"
#include "core/timestamp.hpp"
#include "integrations/confirm.hpp"
#include "integrations/registry.hpp"
#include "integrations/shopify/shopify_provider.hpp"
#include "integrations/store.hpp"
#include "integrations/suggested_booking.hpp"
#include "integrations/sync_run.hpp"
#include "integrations/webshop/webshop_order.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/self_signed_cert.hpp"
#include "support/webshop_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedRequest;

using testing::FakeShopifyShop;
using testing::kShopifyOrdersPath;
using testing::kShopifyToken;
using testing::shopify_order_json;

// Tests take one of two routes. add_integration with run_integration_sync goes through the stored
// row, its cursor and its status columns; context() with provider.sync hands the provider its
// config, token and cursor directly. The direct route stores events under the id shop-int, so
// those tests call add_context_integration first.
class ShopifyTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would go on with a database that may not be there.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    // The test shops live under myshopify.test, so this setting has to be in place before any
    // shop_domain can be accepted.
    set_hosting("https://myshopify.test");
    auto registry = std::make_shared<ProviderRegistry>();
    // The factory's second member is a certificate to trust and its third a list of fixed name
    // answers. Both stay empty for plain HTTP to the fake; the TLS test fills them in.
    registry->register_provider(std::make_shared<ShopifyProvider>(
        ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}));
    ctx_.pool = pool();
    // create_integration and run_integration_sync get the same context, so the credentials are
    // stored and used under one key.
    ctx_.master_key.fill(0x3c);
    ctx_.registry = registry;
  }

  void set_hosting(const std::optional<std::string>& address) {
    // Deleting first lets a test call this again with another address without leaving two rows;
    // called with nullopt it simply leaves the setting absent.
    exec("DELETE FROM settings WHERE key = 'integration_base_url_shopify'");
    if (address) {
      exec(
          "INSERT INTO settings (company_id, key, value) VALUES ('default', "
          "'integration_base_url_shopify', ?1)",
          {storage::Value(*address)});
    }
  }

  // In a paid order's draft 1100 takes the debit of the whole total, 8000 the credit for revenue
  // and 1520 the credit for VAT.
  static Json accounts() {
    return Json{{"bank_webshop_account_id", "1100"},
                {"default_revenue_account_id", "8000"},
                {"vat_account_id", "1520"}};
  }

  std::string add_integration(Json config, std::string token = std::string(kShopifyToken)) {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "shopify";
    // The counter gives each integration of a test its own name.
    n.name = "winkel " + std::to_string(++integrations_);
    n.config = std::move(config);
    n.credentials = Json{{"access_token", std::move(token)}};
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the empty id makes the caller's later checks fail too.
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : "";
  }
  Json mocked() const {
    Json config = accounts();
    // mock_base_url replaces the whole base including the API path, which is why this config
    // carries no shop_domain.
    config["mock_base_url"] = fake_.base_url() + "/admin/api/2024-07";
    return config;
  }

  // The cursor is whatever the test passes: on this route nothing is taken from the row's
  // last_cursor column.
  ProviderContext context(Json config, std::optional<std::string> cursor = std::nullopt,
                          Json credentials = Json{{"access_token", std::string(kShopifyToken)}}) {
    return ProviderContext{
        *pool(),           "shop-int", "default", std::move(config), std::move(credentials),
        std::move(cursor), false};
  }
  // The token comes from context(), so a single byte is enough for the credentials column of this
  // row.
  void add_context_integration() {
    exec(
        "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, "
        "created_at, updated_at) VALUES ('shop-int', 'default', 'shopify', 'direct', x'00', "
        "'2024-01-01', '2024-01-01')");
  }

  std::string column(std::string_view name, const std::string& id) {
    // A column name cannot be bound as a parameter and is formatted into the statement, so pass
    // literals only. NULL comes back as the text <null>.
    return text(fmt::format("SELECT COALESCE({}, '<null>') FROM integrations WHERE id = ?1", name),
                {storage::Value(id)});
  }
  std::int64_t rows(const std::string& integration) {
    return count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1",
                 {storage::Value(integration)});
  }
  // An order gets a row for each status it is seen in, so this counts the rows that carry a draft,
  // not all rows of the order.
  std::int64_t drafts(const std::string& integration, const std::string& external_id) {
    return count(
        "SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
        "external_id = ?2 AND suggested_lines_json IS NOT NULL",
        {storage::Value(integration), storage::Value(external_id)});
  }
  // The event type picks the row. Use it only where the integration has one row of that type,
  // since nothing here orders or limits the result.
  SuggestedBooking draft_of(const std::string& integration, const std::string& event_type) {
    auto parsed = parse_suggested_booking(
        text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1 AND "
             "event_type = ?2",
             {storage::Value(integration), storage::Value(event_type)}));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : SuggestedBooking{};
  }
  // The list covers the whole test, so counts add up over several syncs, and calls to shop.json
  // are left out.
  std::vector<RecordedRequest> order_requests() {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == kShopifyOrdersPath) out.push_back(r);
    }
    return out;
  }

  FakeProvider fake_;
  IntegrationContext ctx_;
  int integrations_ = 0;
  SyncRunOptions options_;
};

TEST_F(ShopifyTest, DescribesItselfAndIsRegistered) {
  // This is the registry the program builds, not the one from SetUp, so the test also fails if the
  // provider is no longer registered.
  const auto registry = build_provider_registry();
  const auto provider = registry.get_provider("shopify");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->label_key(), "integrations.provider.shopify");
  EXPECT_EQ(provider->api_version(), "2024-07");
  EXPECT_FALSE(provider->supports_sandbox());
  const auto creds = provider->credential_fields();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].id, "access_token");
  EXPECT_EQ(creds[0].kind, FieldKind::Password);
  // Only the length is compared; a missing placeholder counts as length 0 and fails.
  EXPECT_EQ(creds[0].placeholder.value_or("").size(), 9u);
  std::vector<std::string> ids;
  for (const auto& f : provider->config_fields()) {
    ids.push_back(f.id);
    EXPECT_TRUE(f.required) << f.id;
  }
  // Comparing whole vectors fixes the order of the fields as well as their names.
  EXPECT_EQ(ids, (std::vector<std::string>{"shop_domain", "bank_webshop_account_id",
                                           "default_revenue_account_id", "vat_account_id"}));
}

// The shop's address: written forms that name the same shop, hosts refused
// (outside the shop-hosting domain, with a port, user info, path or query,
// a scheme in capitals left in front), and what counts as missing.
TEST_F(ShopifyTest, ShopAddressIsABareHostUnderTheShopHostingDomain) {
  struct Case {
    Json config;
    std::string expected;  // the base, or the Config text
    bool ok;
  };
  const std::string good = "https://winkel.myshopify.test/admin/api/2024-07";
  // The text names the domain from the settings and not the host that was entered.
  const std::string refused = "shop_domain refused: not a shop host under myshopify.test";
  const std::vector<Case> cases = {
      {{{"shop_domain", "winkel.myshopify.test"}}, good, true},
      {{{"shop_domain", "https://winkel.myshopify.test/"}}, good, true},
      {{{"shop_domain", "http://winkel.myshopify.test//"}}, good, true},
      {{{"shop_domain", "https://https://Winkel.MyShopify.test"}}, good, true},
      {{{"shop_domain", "winkel.myshopify.test"}, {"mock_base_url", ""}}, good, true},
      {{{"shop_domain", "evil.example"}}, refused, false},
      {{{"shop_domain", "myshopify.test"}}, refused, false},
      {{{"shop_domain", "winkelmyshopify.test"}}, refused, false},
      {{{"shop_domain", "winkel.myshopify.test.evil.example"}}, refused, false},
      {{{"shop_domain", "winkel.myshopify.test:8443"}}, refused, false},
      {{{"shop_domain", "user:pw@winkel.myshopify.test"}}, refused, false},
      {{{"shop_domain", "evil.example/x.myshopify.test"}}, refused, false},
      {{{"shop_domain", "winkel.myshopify.test/admin?x=1"}}, refused, false},
      {{{"shop_domain", "HTTPS://winkel.myshopify.test"}}, refused, false},
      {{{"shop_domain", "https://"}}, refused, false},
      {{{"shop_domain", "127.0.0.1"}}, refused, false},
      {{{"shop_domain", "winkel..myshopify.test"}}, refused, false},
      {{{"shop_domain", "-winkel.myshopify.test"}}, refused, false},
      {{{"shop_domain", " winkel.myshopify.test"}}, refused, false},
      {Json::object(), "shop_domain missing", false},
      {{{"shop_domain", ""}}, "shop_domain missing", false},
      {{{"shop_domain", 5}}, "shop_domain missing", false},
      {{{"shop_domain", "winkel.myshopify.test"}, {"mock_base_url", 5}},
       "shop_domain missing",
       false},
      {{{"mock_base_url", "http://127.0.0.1:9/admin/api/2024-07/"}},
       "http://127.0.0.1:9/admin/api/2024-07",
       true},
      {{{"mock_base_url", "http://10.0.0.1/admin"}},
       "base address refused: address must use https, or http to a loopback host",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto base = shopify_base_url(db(), c.config);
    if (c.ok) {
      ASSERT_TRUE(base) << base.error().display();
      EXPECT_EQ(*base, c.expected);
    } else {
      ASSERT_FALSE(base) << *base;
      // Every refusal is of kind Config, so a wrong address is told apart from a shop that cannot
      // be reached.
      EXPECT_EQ(base.error().kind, IntegrationError::Kind::Config);
      EXPECT_EQ(base.error().detail, c.expected);
    }
  }
  // Without the installation's shop-hosting domain no shop is reached.
  set_hosting(std::nullopt);
  // This comes after the table because every shop_domain row above needs the setting. The same
  // host was accepted in the first row.
  auto base = shopify_base_url(db(), Json{{"shop_domain", "winkel.myshopify.test"}});
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().detail, "no base address for shopify");
}

TEST_F(ShopifyTest, NextPageInfoReadsTheNextEntryOfTheLinkHeader) {
  const std::string prefix = "https://winkel.myshopify.test/admin/api/2024-07/orders.json";
  struct Case {
    std::string link;
    std::optional<std::string> next;
  };
  // The value is returned as it stands in the address, so x%3D1 keeps its percent encoding. The
  // place of page_info among the parameters does not matter, but the address must stand between <
  // and > in that order.
  const std::vector<Case> cases = {
      {"<" + prefix + "?limit=100&page_info=abc>; rel=\"previous\", <" + prefix +
           "?limit=100&page_info=def>; rel=\"next\"",
       "def"},
      {"<" + prefix + "?page_info=x%3D1&limit=100>; rel=\"next\"", "x%3D1"},
      {"\t <" + prefix + "?limit=100&page_info=abc>; rel=\"previous\"", std::nullopt},
      {prefix + "?limit=100&page_info=def>; rel=\"next\"", std::nullopt},
      {">" + prefix + "?limit=100&page_info=def<; rel=\"next\"", std::nullopt},
      {"<" + prefix + ">; rel=\"next\"", std::nullopt},
      // An entry without page_info gives way to a later next entry.
      {"<" + prefix + "?limit=100>; rel=\"next\", <" + prefix + "?page_info=ghi>; rel=\"next\"",
       "ghi"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty optional tells the sync that there is no further page, so a header that cannot be
    // read ends the paging and raises no error.
    EXPECT_EQ(shopify_next_page_info(c.link), c.next) << c.link;
  }
}

TEST_F(ShopifyTest, OrderFieldsAreReadAsTheTableSays) {
  struct Case {
    std::string json;
    std::optional<std::string> summary;  // id|number|status|currency|customer|total|tax|readable
  };
  // The number is the name, else # with order_number, else the bare id, as in the rows for 7 and
  // 8. An absent currency becomes EUR but an empty one stays empty, and blank name parts are
  // trimmed away. The id 9007199254740993 is 2^53 + 1, which a double cannot hold;
  // 9223372036854775808 is one above the largest signed 64-bit integer and is refused, like an id
  // that is a string or a fraction.
  const std::vector<Case> cases = {
      {R"({"id":5,"order_number":1001,"financial_status":"pending","total_price":"12.10"})",
       "5|#1001|pending|EUR|-|12.10|0|1"},
      {R"({"id":9007199254740993,"name":"#1002","financial_status":"PAID","currency":"USD",)"
       R"("total_price":"121.00","total_tax":"21.00","customer":{"first_name":" Jan","last_name":""}})",
       "9007199254740993|#1002|PAID|USD|Jan|121.00|21.00|1"},
      // Numbers are taken as written, never through a binary float.
      {R"({"id":7,"total_price":0.30000000000000004,"total_tax":"x","customer":{}})",
       "7|7||EUR|-|0.30000000000000004|0|0"},
      {R"({"id":8,"currency":"","customer":{"first_name":"","last_name":""}})", "8|8|||-|0|0|0"},
      {R"({"id":"5","financial_status":"paid"})", std::nullopt},
      {R"({"id":5.5})", std::nullopt},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"name":"#1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto doc = core::json::Document::parse(c.json);
    const auto order = shopify_order(doc.root());
    // No summary means the order must be refused as a whole. An unreadable amount is milder: the
    // tax "x" becomes 0 and the last column turns to 0, but the order is still returned.
    if (!c.summary) {
      EXPECT_FALSE(order) << c.json;
      continue;
    }
    ASSERT_TRUE(order) << c.json;
    EXPECT_EQ(
        fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", order->external_id, order->number, order->status,
                    order->currency, order->customer_name.value_or("-"), order->total.to_string(),
                    order->tax.to_string(), order->amounts_readable ? 1 : 0),
        *c.summary)
        << c.json;
  }
}

// Order #1001 of 121.00 with 21.00 tax: the draft books the whole total to
// the bank and splits it into revenue and VAT; confirmed, it is that booking.
TEST_F(ShopifyTest, PaidOrderBecomesADraftOfBankRevenueAndVat) {
  FakeShopifyShop shop(fake_, 100);
  // Written by hand: blanks between tokens, and a number the payload must
  // keep as written (a binary float would make it 1.5).
  const std::string body =
      "{\"orders\": [ {\"id\": 450789469, \"name\": \"#1001\", \"created_at\": "
      "\"2024-05-02T09:15:00+02:00\", \"updated_at\": \"2024-05-02T09:20:00+02:00\", "
      "\"currency\": \"EUR\", \"financial_status\": \"paid\", \"total_price\": \"121.00\", "
      "\"total_tax\": \"21.00\", \"total_weight\": 1.50, \"note\": \"a b\\\" c\", "
      "\"customer\": {\"first_name\": \"Jan\", \"last_name\": \"Jansen\"}} ]}";
  // A scripted reply goes before the shop's own answer and is used once by default, after which
  // the shop answers again.
  fake_.script("GET", std::string(kShopifyOrdersPath), {}, FakeReply::text(200, body));
  const std::string id = add_integration(mocked());
  auto result = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_TRUE(result) << sync_failure_key(result.error());
  EXPECT_EQ(result->events_processed, 1u);
  // The cursor is updated_at, five minutes later than created_at in this order.
  EXPECT_EQ(result->new_cursor, "2024-05-02T09:20:00+02:00");

  const SuggestedBooking draft = draft_of(id, "order.paid");
  EXPECT_EQ(draft.date, "2024-05-02");
  EXPECT_EQ(draft.description, "Webshop order #1001 \u2014 Jan Jansen");
  EXPECT_TRUE(draft.issues.empty());
  ASSERT_EQ(draft.lines.size(), 3u);
  EXPECT_EQ(draft.lines[0].account_id, "1100");
  // The debit is the full 121.00; the credits are 121.00 - 21.00 = 100.00 for revenue and 21.00
  // for VAT, so the draft balances.
  EXPECT_EQ(draft.lines[0].debit.to_string(), "121.00");
  EXPECT_EQ(draft.lines[1].account_id, "8000");
  EXPECT_EQ(draft.lines[1].credit.to_string(), "100.00");
  EXPECT_EQ(draft.lines[2].account_id, "1520");
  EXPECT_EQ(draft.lines[2].credit.to_string(), "21.00");
  // A draft waits as pending_review and has no match confidence, which the query shows as a dash.
  EXPECT_EQ(text("SELECT provider || '|' || external_id || '|' || match_status || '|' || "
                 "COALESCE(match_confidence, '-') FROM integration_events WHERE "
                 "integration_id = ?1",
                 {storage::Value(id)}),
            "shopify|450789469|pending_review|-");
  const std::string payload =
      text("SELECT payload_json FROM integration_events WHERE integration_id = ?1",
           {storage::Value(id)});
  // The payload is the order object alone, without the surrounding orders array. Blanks between
  // tokens are gone, but those inside the note remain, as do the member order, the escaped quote
  // and 1.50.
  EXPECT_EQ(payload, R"({"id":450789469,"name":"#1001","created_at":"2024-05-02T09:15:00+02:00",)"
                     R"("updated_at":"2024-05-02T09:20:00+02:00","currency":"EUR",)"
                     R"("financial_status":"paid","total_price":"121.00","total_tax":"21.00",)"
                     R"("total_weight":1.50,"note":"a b\" c","customer":{"first_name":"Jan",)"
                     R"("last_name":"Jansen"}})");

  const std::string draft_id =
      text("SELECT id FROM integration_events WHERE integration_id = ?1", {storage::Value(id)});
  // The draft is confirmed through its event row, and the transaction it returns is then read from
  // the ledger tables themselves.
  auto confirmed = confirm_integration_draft(*pool(), "default", draft_id, std::nullopt, false);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  // The inner query sorts by line number so that the joined text follows the order of the draft's
  // lines.
  EXPECT_EQ(text("SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, ', ') "
                 "FROM (SELECT account_id, debit_credit, amount FROM transaction_lines WHERE "
                 "company_id = 'default' AND transaction_id = ?1 ORDER BY line_nr)",
                 {storage::Value(confirmed->transaction_id)}),
            "1100 Debit 121.00, 8000 Credit 100.00, 1520 Credit 21.00");
}

// An order first fetched unpaid changes when it is paid: the cursor follows
// the update time, so the next run fetches it again and stores the paid row
// with the only draft. A run over unchanged orders books nothing.
TEST_F(ShopifyTest, PendingThenPaidIsFetchedAgainAndDraftedOnce) {
  FakeShopifyShop shop(fake_, 100);
  // Putting an order with an id the shop already has replaces it, which is how the later steps
  // change the status of #1001.
  shop.put(
      shopify_order_json(1001, "#1001", "pending", "121.00", "21.00", "2024-05-02T09:15:00+02:00"));
  const std::string id = add_integration(mocked());
  ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "manual", options_));
  EXPECT_EQ(column("last_cursor", id), "2024-05-02T09:15:00+02:00");
  EXPECT_EQ(drafts(id, "1001"), 0);
  // An unpaid order is stored for the record only: it has no draft and a NULL match_status, so it
  // is not offered for review.
  EXPECT_EQ(text("SELECT event_type || '|' || COALESCE(match_status, '<null>') FROM "
                 "integration_events WHERE integration_id = ?1",
                 {storage::Value(id)}),
            "order.pending|<null>");

  shop.put(
      shopify_order_json(1001, "#1001", "paid", "121.00", "21.00", "2024-05-03T11:00:00+02:00"));
  auto second = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_TRUE(second);
  // The order id is known already, but order.paid is a new event type for it, so this counts as
  // processed and adds a second row.
  EXPECT_EQ(second->events_processed, 1u);
  // The request begins at the cursor the first run stored, with the offset written as the shop
  // gave it.
  EXPECT_EQ(order_requests().back().param("updated_at_min"), "2024-05-02T09:15:00+02:00");
  EXPECT_EQ(rows(id), 2);
  EXPECT_EQ(drafts(id, "1001"), 1);
  EXPECT_EQ(draft_of(id, "order.paid").lines.size(), 3u);
  EXPECT_EQ(column("last_cursor", id), "2024-05-03T11:00:00+02:00");

  // Refunded later: a row of its own, never a second draft.
  shop.put(shopify_order_json(1001, "#1001", "refunded", "121.00", "21.00",
                              "2024-05-04T08:00:00+02:00"));
  ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "manual", options_));
  // The refund brings the third row, and that row carries no draft.
  EXPECT_EQ(drafts(id, "1001"), 1);

  // Two rounds show that a run without changes leaves a state from which the following one behaves
  // the same.
  for (int run = 0; run < 2; ++run) {
    auto again = run_integration_sync(ctx_, id, "default", "manual", options_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->events_processed, 0u);
    EXPECT_EQ(again->events_skipped, 1u);  // the boundary order comes once more
    EXPECT_EQ(column("last_sync_status", id), "no_changes");
    EXPECT_EQ(column("last_cursor", id), "2024-05-04T08:00:00+02:00");
  }
  // The three rows are pending, paid and refunded; the repeated runs added none.
  EXPECT_EQ(rows(id), 3);
}

// An order read unpaid on the first page and paid while the run reads the
// next: the next run starts from before the first run began, so the paid
// order comes again and is drafted.
TEST_F(ShopifyTest, AnOrderPaidDuringARunIsDraftedByTheNext) {
  // The times are taken relative to the real clock because the sync compares its own starting
  // moment with the orders' update times; fixed dates would not fall around the run.
  const auto at = [](std::int64_t seconds_from_now) {
    const core::Timestamp now = core::system_clock().now();
    return core::Timestamp::from_unix(now.unix_seconds() + seconds_from_now)->to_rfc3339();
  };
  // With one order to a page the two orders need two requests, which leaves a moment between them
  // for the change.
  FakeShopifyShop shop(fake_, 1);
  shop.put(shopify_order_json(3001, "#3001", "pending", "121.00", "21.00", at(-3600)));
  shop.put(shopify_order_json(3002, "#3002", "pending", "60.50", "10.50", at(-3000)));
  bool paid = false;
  // The hook runs before each page. It ignores the first, which has no page_info, and the flag
  // keeps it from acting again in the later runs.
  shop.before_each_page([&](const RecordedRequest& r) {
    if (r.param("page_info").empty() || paid) return;
    paid = true;  // #3001 is paid, and #3002 changed after it, while page 2 is asked
    shop.put(shopify_order_json(3001, "#3001", "paid", "121.00", "21.00", at(0)));
    // #3002 gets a time one second after #3001. A cursor taken from the newest update time read
    // would then lie past #3001's payment, and the next run would miss it.
    shop.put(shopify_order_json(3002, "#3002", "pending", "60.50", "10.50", at(1)));
  });
  const std::string id = add_integration(mocked());
  auto first = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_TRUE(first);
  // Both orders were read as pending, so two rows are stored and neither has a draft.
  EXPECT_EQ(first->events_processed, 2u);
  EXPECT_EQ(drafts(id, "3001"), 0);

  auto second = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_TRUE(second);
  // #3001 is new as a paid event; #3002 may come again but is still pending and already stored, so
  // it does not count.
  EXPECT_EQ(second->events_processed, 1u);
  EXPECT_EQ(drafts(id, "3001"), 1);
  // Read again, nothing is stored twice.
  auto third = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->events_processed, 0u);
  // The rows are #3001 pending, #3002 pending and #3001 paid.
  EXPECT_EQ(rows(id), 3);
}

// Pages follow the `Link` header; a following page carries only limit and
// page_info; a second sync over the same orders stores nothing.
TEST_F(ShopifyTest, FollowsLinkPagesAndASecondSyncStoresNothing) {
  // Five orders at two to a page make three pages: 2, 2 and 1.
  FakeShopifyShop shop(fake_, 2);
  for (int i = 1; i <= 5; ++i) {
    // Each order is updated one day after the one before, so the fifth sets the cursor. The third
    // is pending and gets no draft.
    shop.put(shopify_order_json(2000 + i, fmt::format("#{}", 2000 + i), i == 3 ? "pending" : "paid",
                                "60.50", "10.50", fmt::format("2024-06-0{}T10:00:00+02:00", i)));
  }
  add_context_integration();
  const ShopifyProvider provider(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}});
  auto first = provider.sync(context(mocked()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->events_processed, 5u);
  EXPECT_EQ(first->events_skipped, 0u);
  EXPECT_EQ(first->new_cursor, "2024-06-05T10:00:00+02:00");
  const auto requests = order_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].param("status"), "any");
  EXPECT_EQ(requests[0].param("limit"), "100");
  // Without a cursor the filter is left out altogether and the whole history is asked for.
  EXPECT_TRUE(requests[0].params.count("updated_at_min") == 0);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // The exact count shows that neither status nor updated_at_min is repeated on a following
    // page.
    EXPECT_EQ(requests[i].params.size(), 2u);
    EXPECT_EQ(requests[i].param("limit"), "100");
    EXPECT_FALSE(requests[i].param("page_info").empty());
  }
  // Four of the five orders are paid, and only those wait for review.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = 'shop-int' "
                  "AND match_status = 'pending_review'"),
            4);

  // This context has no cursor, so all five orders are fetched again. It is the stored rows that
  // keep them from being added twice, not the date filter.
  auto second = provider.sync(context(mocked()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->events_processed, 0u);
  EXPECT_EQ(second->events_skipped, 5u);
  EXPECT_EQ(rows("shop-int"), 5);

  // From a cursor: the filter is encoded and sent on the first page only.
  auto third = provider.sync(context(mocked(), "2024-06-04T10:00:00+02:00"));
  ASSERT_TRUE(third);
  // The filter includes its own moment, so the orders of 4 and 5 June both come back and are
  // skipped as already stored.
  EXPECT_EQ(third->events_skipped, 2u);
  // Read back decoded: an unencoded "+" would have come back as a blank.
  EXPECT_EQ(order_requests().back().param("updated_at_min"), "2024-06-04T10:00:00+02:00");
}

// A shop that names the same next page again, or an empty page that still
// names a next one.
TEST_F(ShopifyTest, RepeatedPageInfoFailsAsProviderAndAnEmptyPageEndsTheRun) {
  add_context_integration();
  const ShopifyProvider provider(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}});
  const std::string link =
      "<https://winkel.myshopify.test/admin/api/2024-07/orders.json?limit=100&page_info=same>; "
      "rel=\"next\"";
  FakeReply page =
      FakeReply::json({{"orders", Json::array({shopify_order_json(1, "#1", "paid", "12.10", "2.10",
                                                                  "2024-06-01T10:00:00+02:00")})}});
  page.headers.emplace_back("Link", link);
  // Three copies are queued but the failing run uses only two. The third stays in the queue and is
  // served as the first page of the next sync.
  fake_.script("GET", std::string(kShopifyOrdersPath), {}, page, 3);
  auto looped = provider.sync(context(mocked()));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, IntegrationError::Kind::Provider);
  EXPECT_EQ(looped.error().detail, "Shopify /orders.json: a page_info came twice");
  // The first request has no page_info and the second asks for "same"; when that reply names
  // "same" again the run stops before a third request.
  EXPECT_EQ(order_requests().size(), 2u);
  // Both replies carried order 1, so there is one row.
  EXPECT_EQ(rows("shop-int"), 1);  // stored before the failure, kept

  FakeReply empty = FakeReply::json({{"orders", Json::array()}});
  empty.headers.emplace_back("Link", link);
  fake_.script("GET", std::string(kShopifyOrdersPath), {}, empty, 1);
  auto ended = provider.sync(context(mocked()));
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(ended->events_processed, 0u);
  // Two requests came from the failed run. The next used the left-over page, whose order was
  // already stored, and then the empty page, which ended the run although its header names a
  // further one.
  EXPECT_EQ(order_requests().size(), 4u);
}

// A shop that names a new next page for ever meets the page cap: each run
// ends there as a partial success and the next goes on from the page after.
TEST_F(ShopifyTest, PageCapEndsARunAsAPartialSuccessThatTheNextGoesOnFrom) {
  add_context_integration();
  // The count numbers both the order and the page it names next: reply n holds order n and points
  // to page_info pn, so no page or order ever repeats.
  int served = 0;
  std::vector<std::string> asked;
  // The handler holds references to served and asked, and it stays in use through both syncs, so
  // they are declared ahead of it.
  fake_.on("GET", std::string(kShopifyOrdersPath), [&](const RecordedRequest& r) {
    ++served;
    asked.push_back(r.param("page_info"));
    FakeReply page = FakeReply::json(
        {{"orders", Json::array({shopify_order_json(served, "#x", "pending", "1.00", "0.00",
                                                    "2024-06-01T10:00:00+02:00")})}});
    page.headers.emplace_back(
        "Link", fmt::format("<https://winkel.myshopify.test{}?limit=100&page_info=p{}>; "
                            "rel=\"next\"",
                            kShopifyOrdersPath, served));
    return page;
  });
  // The last argument caps a run at three pages; the other tests leave it at its default.
  const ShopifyProvider provider(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}},
                                 3);
  auto first = provider.sync(context(mocked()));
  ASSERT_TRUE(first) << first.error().display();
  // A capped run is a success with a note, and the note is how a caller learns that more is
  // waiting.
  EXPECT_EQ(first->note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(first->events_processed, 3u);
  EXPECT_EQ(served, 3);
  EXPECT_EQ(rows("shop-int"), 3);
  // The cursor of a capped run carries the place to go on from, so it has to be passed to the next
  // run unchanged.
  ASSERT_TRUE(first->new_cursor);
  auto second = provider.sync(context(mocked(), first->new_cursor));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(second->events_processed, 3u);
  EXPECT_EQ(rows("shop-int"), 6);
  // The first run asks for "", p1 and p2, and its last reply names p3. The second run starts at p3
  // and does not ask for the first page again.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "p1", "p2", "p3", "p4", "p5"}));
}

TEST_F(ShopifyTest, FailuresFollowTheLadder) {
  add_context_integration();
  const ShopifyProvider provider(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}});
  using K = IntegrationError::Kind;
  // Each row drives both test_connection and sync. Without a scripted reply the fake shop answers
  // in its usual way, so a row can let one of the two succeed while the other fails.
  struct Case {
    std::string name;
    std::optional<FakeReply> shop_reply;
    std::optional<FakeReply> orders_reply;
    Json credentials;
    bool closed_port;
    K test_kind;
    std::string test_detail;  // "" when the test succeeds
    K sync_kind;
    std::string sync_detail;  // prefix
  };
  const Json good{{"access_token", std::string(kShopifyToken)}};
  // A token that is absent, empty or not a string counts as missing in both calls. A 401 differs
  // by call: the connection test reports InvalidCredentials, the sync reports Provider. Error
  // texts give the path and the status but not the body, so the 300 letters of the 500 reply do
  // not show up.
  const std::vector<Case> cases = {
      {"no token", std::nullopt, std::nullopt, Json::object(), false, K::InvalidCredentials,
       "access_token missing", K::InvalidCredentials, "access_token missing"},
      {"empty token", std::nullopt, std::nullopt, Json{{"access_token", ""}}, false,
       K::InvalidCredentials, "access_token missing", K::InvalidCredentials,
       "access_token missing"},
      {"token a number", std::nullopt, std::nullopt, Json{{"access_token", 7}}, false,
       K::InvalidCredentials, "access_token missing", K::InvalidCredentials,
       "access_token missing"},
      {"refused", FakeReply::json({{"errors", "x"}}, 401), FakeReply::json({{"errors", "x"}}, 401),
       good, false, K::InvalidCredentials, "Shopify wees het access-token af (401)", K::Provider,
       "Shopify /orders.json returned 401 Unauthorized"},
      {"server error", FakeReply::text(500, std::string(300, 'x')), FakeReply::text(503, "down"),
       good, false, K::Provider, "Shopify /shop.json returned 500 Internal Server Error",
       K::Provider, "Shopify /orders.json returned 503 Service Unavailable"},
      {"not json", std::nullopt, FakeReply::text(200, "<html>"), good, false, K::InvalidCredentials,
       "", K::Provider, "parse JSON: "},
      {"no orders member", std::nullopt, FakeReply::json({{"order", 1}}), good, false,
       K::InvalidCredentials, "", K::Provider, ""},
      {"closed port", std::nullopt, std::nullopt, good, true, K::Network, "", K::Network, ""},
  };
  // One shop without orders serves every row. Scripted replies are used up within their own row,
  // since a row that scripts one also makes the call that takes it.
  FakeShopifyShop shop(fake_, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shop_reply) fake_.script("GET", "/admin/api/2024-07/shop.json", {}, *c.shop_reply);
    if (c.orders_reply) fake_.script("GET", std::string(kShopifyOrdersPath), {}, *c.orders_reply);
    Json config = mocked();
    // Here the config points to a port where nothing listens, so the failure comes from the
    // connection and not from an HTTP status.
    if (c.closed_port) config["mock_base_url"] = FakeProvider::closed_port_url();
    const auto ctx = context(config, std::nullopt, c.credentials);
    auto tested = provider.test_connection(ctx);
    // An empty detail means that the connection test must succeed, except for the Network row,
    // which must fail but whose text is left unchecked.
    if (c.test_detail.empty() && c.test_kind != K::Network) {
      EXPECT_TRUE(tested) << tested.error().display();
    } else {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, c.test_kind);
      if (!c.test_detail.empty()) {
        EXPECT_EQ(tested.error().detail, c.test_detail);
      }
    }
    auto synced = provider.sync(ctx);
    // A valid JSON reply without an orders member counts as an empty page, so this row leaves the
    // loop body before the failure checks.
    if (c.name == "no orders member") {
      ASSERT_TRUE(synced) << synced.error().display();  // no orders: the run ends
      EXPECT_EQ(synced->events_processed, 0u);
      continue;
    }
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind, c.sync_kind);
    // Only the start is compared, because the parser's own wording follows "parse JSON: ".
    EXPECT_TRUE(synced.error().detail.starts_with(c.sync_detail)) << synced.error().detail;
    // Nothing of the request's address or token is quoted.
    EXPECT_EQ(synced.error().detail.find(kShopifyToken), std::string::npos);
    EXPECT_EQ(synced.error().detail.find("limit="), std::string::npos);
  }
}

// Another currency than the company's gets a draft that cannot be booked:
// its figures are never taken for the company's own; nor is an unreadable total.
TEST_F(ShopifyTest, ForeignCurrencyOrUnreadableTotalGivesADraftIssueWithoutLines) {
  FakeShopifyShop shop(fake_, 100);
  Json dollars =
      shopify_order_json(31, "#31", "paid", "121.00", "21.00", "2024-06-01T10:00:00+02:00");
  dollars["currency"] = "USD";
  shop.put(dollars);
  // The total is written with a comma, as 12,10, which is not read as a decimal.
  Json garbled =
      shopify_order_json(32, "#32", "paid", "12,10", "2.10", "2024-06-01T10:00:00+02:00");
  shop.put(garbled);
  Json euros = shopify_order_json(33, "#33", "paid", "12.10", "2.10", "2024-06-01T10:00:00+02:00");
  euros["currency"] = "eur";
  shop.put(euros);
  const std::string id = add_integration(mocked());
  ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "manual", options_));
  // All three orders are stored as order.paid, so draft_of could not tell them apart and the
  // lookup goes by external id.
  const auto booking = [&](const std::string& external_id) {
    auto parsed = parse_suggested_booking(
        text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1 AND "
             "external_id = ?2",
             {storage::Value(id), storage::Value(external_id)}));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : SuggestedBooking{};
  };
  EXPECT_TRUE(booking("31").lines.empty());
  // The draft is still stored, with the reason as an issue and no lines, so the order remains
  // visible without any figures to book.
  EXPECT_EQ(booking("31").issues, std::vector<std::string>{std::string(kIssueForeignCurrency)});
  EXPECT_TRUE(booking("32").lines.empty());
  EXPECT_EQ(booking("32").issues, std::vector<std::string>{std::string(kIssueAmountUnreadable)});
  EXPECT_EQ(booking("33").lines.size(), 3u);  // the code compared without case

  // A company whose books are in dollars takes the dollar order.
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', "
      "'base_currency', 'USD')");
  // shop-int is a second integration of the same company with rows of its own, so order 31 is
  // stored afresh here and is judged against the new base currency.
  add_context_integration();
  const ShopifyProvider provider(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}});
  ASSERT_TRUE(provider.sync(context(mocked())));
  auto parsed = parse_suggested_booking(
      text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = "
           "'shop-int' AND external_id = '31'"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->issues.empty());
  // The same dollar order that had no lines above now gets its bank, revenue and VAT lines.
  EXPECT_EQ(parsed->lines.size(), 3u);
}

// A failed run logs its reason, never the token or a request's query.
TEST_F(ShopifyTest, LoggedFailuresCarryNoTokenAndNoQuery) {
  // One order to a page forces a second request, and that is the one that fails.
  FakeShopifyShop shop(fake_, 1);
  shop.put(shopify_order_json(41, "#41", "paid", "12.10", "2.10", "2024-06-01T10:00:00+02:00"));
  shop.put(shopify_order_json(42, "#42", "paid", "12.10", "2.10", "2024-06-02T10:00:00+02:00"));
  const std::string id = add_integration(mocked());
  // A cursor set beforehand puts updated_at_min into the first request. Without it the checks on
  // the log and on the kept filter would have nothing to find.
  exec("UPDATE integrations SET last_cursor = '2024-05-01T00:00:00+02:00' WHERE id = ?1",
       {storage::Value(id)});
  // The reply body itself contains the token, so an error that quoted the body would show up in
  // the log check.
  FakeReply fail = FakeReply::text(500, std::string("token ") + std::string(kShopifyToken));
  // The second page (it has page_info) fails.
  testing::LogCapture log("debug");
  // The page_info must be the one the fake shop hands out for its second page; otherwise the
  // scripted failure is never reached and the run succeeds.
  fake_.script("GET", std::string(kShopifyOrdersPath), {{"page_info", "eyJsYXN0X2lkIjo1"}}, fail);
  auto result = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_FALSE(result);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Shopify /orders.json returned 500 Internal Server Error"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(kShopifyToken), std::string::npos) << logged;
  EXPECT_EQ(logged.find("page_info"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("updated_at_min"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("?limit"), std::string::npos) << logged;
  // The stored first page stays, and the failed run keeps its place: the
  // failed page, under the filter the read began with.
  EXPECT_EQ(rows(id), 1);
  // last_cursor holds either a plain update time or a resume record with a position and a filter.
  // After a failure part way through it is the latter.
  const auto kept = read_webshop_resume(column("last_cursor", id));
  ASSERT_TRUE(kept) << column("last_cursor", id);
  EXPECT_EQ(kept->position, "eyJsYXN0X2lkIjo1");
  EXPECT_EQ(kept->filter, std::optional<std::string>("2024-05-01T00:00:00+02:00"));

  // The next run asks that page again and finishes the read.
  ASSERT_TRUE(run_integration_sync(ctx_, id, "default", "manual", options_));
  // The scripted failure is spent, so the shop now serves the second page and its order becomes
  // the second row.
  EXPECT_EQ(rows(id), 2);
  // Once the read is complete the column no longer parses as a resume record, so a later run
  // starts from a filter again.
  EXPECT_FALSE(read_webshop_resume(column("last_cursor", id)));
}

// Through `shop_domain` itself: https to the shop's own host name, answered
// on loopback by a fake with the suite's certificate, trusted as a test CA.
TEST_F(ShopifyTest, SyncsThroughTheShopDomainOverTls) {
  // The certificate names the shop's host, so the client can check the name although the
  // connection goes to a loopback address.
  const testing::SelfSignedCert tls("winkel.myshopify.test", "DNS:winkel.myshopify.test");
  ASSERT_TRUE(tls.ok()) << "openssl could not make a certificate";
  // The address has no port: the shop is served on 443 of a loopback
  // address, the first one no other test program on the machine holds.
  std::string address;
  std::unique_ptr<FakeProvider> served;
  for (int i = 1; i <= 32 && !served; ++i) {
    address = "127.0.47." + std::to_string(i);
    served = std::make_unique<FakeProvider>(tls.cert().string(), tls.key().string(), address, 443);
    // Dropping a fake that could not bind keeps the loop going and leaves the pointer empty if
    // every address fails.
    if (!served->listening()) served.reset();
  }
  // Binding port 443 can need rights the test process lacks, so that outcome skips the test and
  // does not fail it.
  if (!served) GTEST_SKIP() << "port 443 of no 127.0.47.x address can be bound here";
  FakeProvider& secure = *served;
  FakeShopifyShop shop(secure, 100);
  shop.put(
      shopify_order_json(1001, "#1001", "paid", "121.00", "21.00", "2024-05-02T09:20:00+02:00"));

  // The entry has the form host:port:address and sends the shop's name to the fake without a DNS
  // lookup. The self-signed certificate is passed as the one to trust.
  const ProviderClientFactory pinned{
      std::chrono::seconds(5), tls.cert().string(), {"winkel.myshopify.test:443:" + address}};
  add_context_integration();
  // There is no mock_base_url here, so the base really comes from shop_domain, with its scheme and
  // trailing slash removed.
  Json config = accounts();
  config["shop_domain"] = "https://winkel.myshopify.test/";
  const ShopifyProvider provider(pinned);
  testing::LogCapture log("debug");
  ASSERT_TRUE(provider.test_connection(context(config))) << "shop.json";
  auto synced = provider.sync(context(config));
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(synced->events_processed, 1u);
  EXPECT_EQ(draft_of("shop-int", "order.paid").lines.size(), 3u);
  const auto requests = secure.requests();
  // The connection test makes the first request and the sync the second; one page holds the only
  // order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, kShopifyOrdersPath);
  EXPECT_EQ(requests[1].header("X-Shopify-Access-Token"), kShopifyToken);
  // The Host header carries the name and not the loopback address, and no port because 443 is the
  // default for https.
  EXPECT_EQ(requests[1].header("Host"), "winkel.myshopify.test");

  // The same shop without the test authority: TLS fails as Network.
  const ShopifyProvider untrusted(ProviderClientFactory{
      std::chrono::seconds(5), std::nullopt, {"winkel.myshopify.test:443:" + address}});
  // The name answer is the same as before and only the certificate is left out, so it is the trust
  // check that fails and not the connection.
  auto refused = untrusted.sync(context(config));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IntegrationError::Kind::Network);
  EXPECT_EQ(refused.error().detail.find(kShopifyToken), std::string::npos);
  // The capture began before the first call, so this covers the successful calls as well as the
  // refused one.
  EXPECT_FALSE(log.contains(kShopifyToken));
}

}  // namespace
}  // namespace tallvane::integrations
