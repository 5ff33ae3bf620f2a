// The WooCommerce connector against a fake shop on 127.0.0.1: the shop
// address (no user info, query or fragment; refused hosts), HTTP Basic with
// the consumer key and secret, paging by page number and X-WP-TotalPages,
// orders as events with one draft per order (processing, then completed),
// the update-time cursor, and the error ladder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"
#include "core/json_write.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/suggested_booking.hpp"
#include "integrations/sync_run.hpp"
#include "integrations/woocommerce/woocommerce_provider.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/webshop_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordedRequest;

using testing::FakeWooShop;
using testing::kWooKey;
using testing::kWooOrdersPath;
using testing::kWooSecret;
using testing::woo_order_json;

class WooCommerceTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // The base SetUp may have stopped on a fatal failure, and the pool and database used below
    // would then not be ready.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    auto registry = std::make_shared<ProviderRegistry>();
    registry->register_provider(std::make_shared<WooCommerceProvider>(
        ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}));
    ctx_.pool = pool();
    // A fixed key, shared by storing an integration and running it, since both take ctx_.
    ctx_.master_key.fill(0x4d);
    ctx_.registry = registry;
    // Events from direct syncs are stored under this id, so the row must exist before such a sync
    // writes.
    exec(
        "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, "
        "created_at, updated_at) VALUES ('woo-int', 'default', 'woocommerce', 'direct', x'00', "
        "'2024-01-01', '2024-01-01')");
  }

  static Json credentials() {
    return Json{{"consumer_key", std::string(kWooKey)},
                {"consumer_secret", std::string(kWooSecret)}};
  }
  // The shop's own address: plain http is allowed to loopback only.
  Json shop_config() const {
    // The slash at the end is deliberate: the connector has to drop it before it adds the API
    // path, or the fake would see a different path.
    return Json{{"shop_url", fake_.base_url() + "/"},
                {"bank_webshop_account_id", "1100"},
                {"default_revenue_account_id", "8000"},
                {"vat_account_id", "1520"}};
  }
  // Stores an integration through the normal route and returns its id. On failure it records the
  // error and returns an empty id, so the test goes on and fails at its first run.
  std::string add_integration() {
    NewIntegration n;
    n.company_id = "default";
    n.provider = "woocommerce";
    n.name = "woo";
    n.config = shop_config();
    n.credentials = credentials();
    n.sync_journal_id = "BANK";
    auto id = create_integration(ctx_, n);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : "";
  }
  // Without a cursor the context describes a first run, which reads all orders. Credentials can be
  // replaced to test a missing one.
  ProviderContext context(Json config, std::optional<std::string> cursor = std::nullopt,
                          Json creds = credentials()) {
    return ProviderContext{*pool(),          "woo-int",         "default", std::move(config),
                           std::move(creds), std::move(cursor), false};
  }
  // Keeps the requests for the orders list in the order they came, leaving out others such as the
  // status check, so a test can index them as pages.
  std::vector<RecordedRequest> order_requests() {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.path == kWooOrdersPath) out.push_back(r);
    }
    return out;
  }
  // A column name can't be a bound parameter, so it is put into the text, while the id is bound.
  // NULL reads as '<null>' to keep it apart from an empty string.
  std::string column(std::string_view name, const std::string& id) {
    return text(fmt::format("SELECT COALESCE({}, '<null>') FROM integrations WHERE id = ?1", name),
                {storage::Value(id)});
  }
  // Counts events that carry suggested lines, over all statuses of one order. That is how a second
  // draft for the same order would be noticed.
  std::int64_t drafts(const std::string& integration, const std::string& external_id) {
    return count(
        "SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND "
        "external_id = ?2 AND suggested_lines_json IS NOT NULL",
        {storage::Value(integration), storage::Value(external_id)});
  }

  FakeProvider fake_;
  IntegrationContext ctx_;
  SyncRunOptions options_;
  // Used for direct syncs; the registry holds a separate provider of the same type for the
  // framework runs.
  const WooCommerceProvider provider_{
      ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}}};
};

TEST_F(WooCommerceTest, DescribesItselfAndIsRegistered) {
  // The application's own registry, not the one built in SetUp, so this also proves that the
  // connector is registered there.
  const auto registry = build_provider_registry();
  const auto provider = registry.get_provider("woocommerce");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->api_version(), "v3");
  EXPECT_EQ(provider->description_key(), "integrations.provider.woocommerce.description");
  const auto creds = provider->credential_fields();
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0].id, "consumer_key");
  EXPECT_EQ(creds[1].id, "consumer_secret");
  EXPECT_EQ(creds[1].placeholder.value_or("").size(), 6u);
  const auto config = provider->config_fields();
  // Fatal before the indexing below, which checks the first and the last of the four fields.
  ASSERT_EQ(config.size(), 4u);
  EXPECT_EQ(config[0].id, "shop_url");
  EXPECT_EQ(config[0].kind, FieldKind::Url);
  EXPECT_EQ(config[3].id, "vat_account_id");
}

// The shop's address: trailing slashes dropped, a path kept; user info, a
// query, a fragment, no scheme, plain http to a host that is not loopback and
// internal addresses refused; what counts as missing.
TEST_F(WooCommerceTest, ShopAddressCarriesNoUserInfoQueryOrFragment) {
  // For a good row, expected is the whole base address; for a refused one it is the start of the
  // error text.
  struct Case {
    Json config;
    std::string expected;
    bool ok;
  };
  const std::string plain = "shop_url refused: user info, query or fragment";
  // In the row with "@evil.example" the real host is what follows the at sign and the shop's name
  // is only user info, which is why user info is refused. An empty mock_base_url is ignored and a
  // valid one is used as it stands, with no API path added. One that is not a string fails as
  // "shop_url missing", even beside a good shop_url.
  const std::vector<Case> cases = {
      {{{"shop_url", "https://winkel.example.nl//"}},
       "https://winkel.example.nl/wp-json/wc/v3",
       true},
      {{{"shop_url", "https://winkel.example.nl/shop/"}},
       "https://winkel.example.nl/shop/wp-json/wc/v3",
       true},
      {{{"shop_url", "http://127.0.0.1:8080"}}, "http://127.0.0.1:8080/wp-json/wc/v3", true},
      {{{"shop_url", "https://winkel.example.nl"}, {"mock_base_url", ""}},
       "https://winkel.example.nl/wp-json/wc/v3",
       true},
      {{{"shop_url", "https://ck:cs@winkel.example.nl"}}, plain, false},
      {{{"shop_url", "https://winkel.example.nl@evil.example/"}}, plain, false},
      {{{"shop_url", "https://winkel.example.nl/?consumer_key=ck_1"}}, plain, false},
      {{{"shop_url", "https://winkel.example.nl/#top"}}, plain, false},
      {{{"shop_url", "winkel.example.nl"}}, "shop_url refused: invalid URL", false},
      {{{"shop_url", "http://winkel.example.nl"}},
       "shop_url refused: address must use https, or http to a loopback host",
       false},
      {{{"shop_url", "https://192.168.1.20"}},
       "shop_url refused: address must not be a loopback, private or link-local address",
       false},
      {{{"shop_url", "https://localhost/"}},
       "shop_url refused: address must not be a loopback, private or link-local address",
       false},
      {Json::object(), "shop_url missing", false},
      {{{"shop_url", ""}}, "shop_url missing", false},
      {{{"shop_url", 5}}, "shop_url missing", false},
      {{{"shop_url", "https://winkel.example.nl"}, {"mock_base_url", 5}},
       "shop_url missing",
       false},
      {{{"mock_base_url", "http://127.0.0.1:9/wp-json/wc/v3"}},
       "http://127.0.0.1:9/wp-json/wc/v3",
       true},
  };
  // Only the address is worked out here; no request is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto base = woocommerce_base_url(db(), c.config);
    if (c.ok) {
      ASSERT_TRUE(base) << base.error().display();
      EXPECT_EQ(*base, c.expected);
    } else {
      ASSERT_FALSE(base) << *base;
      // Each refusal is a Config error, also when the field is simply missing.
      EXPECT_EQ(base.error().kind, IntegrationError::Kind::Config);
      EXPECT_TRUE(base.error().detail.starts_with(c.expected)) << base.error().detail;
    }
  }
}

TEST_F(WooCommerceTest, CredentialsAndBasicAuthHeader) {
  struct Case {
    Json credentials;
    std::string outcome;  // the header, or the refusal
  };
  // The header is the base64 of key, colon and secret. The three good rows give 9, 10 and 11
  // bytes, so the text ends with no, two and one padding sign. An empty value or a number counts
  // as missing, and the key is checked before the secret, so an empty object names the key.
  const std::vector<Case> cases = {
      {Json{{"consumer_key", "ck_1"}, {"consumer_secret", "cs_2"}}, "Basic Y2tfMTpjc18y"},
      {Json{{"consumer_key", "ck_12"}, {"consumer_secret", "cs_3"}}, "Basic Y2tfMTI6Y3NfMw=="},
      {Json{{"consumer_key", "ck_12"}, {"consumer_secret", "cs_34"}}, "Basic Y2tfMTI6Y3NfMzQ="},
      {Json::object(), "consumer_key missing"},
      {Json{{"consumer_secret", "cs_2"}}, "consumer_key missing"},
      {Json{{"consumer_key", ""}, {"consumer_secret", "cs_2"}}, "consumer_key missing"},
      {Json{{"consumer_key", "ck_1"}}, "consumer_secret missing"},
      {Json{{"consumer_key", "ck_1"}, {"consumer_secret", 12}}, "consumer_secret missing"},
      {Json::array(), "consumer_key missing"},
  };
  for (const Case& c : cases) {
    auto creds = read_woocommerce_credentials(c.credentials);
    if (!creds) {
      EXPECT_EQ(creds.error().kind, IntegrationError::Kind::InvalidCredentials);
      EXPECT_EQ(creds.error().detail, c.outcome) << c.credentials.dump();
      // A refused row has no key and secret to build a header from.
      continue;
    }
    EXPECT_EQ(woocommerce_basic_auth(creds->consumer_key, creds->consumer_secret), c.outcome);
  }
}

TEST_F(WooCommerceTest, OrderFieldsAreReadAsTheTableSays) {
  struct Case {
    std::string json;
    std::optional<std::string> summary;  // id|number|date|status|customer|total|tax|updated
  };
  // The number falls back to the id. A date_created_gmt that is absent falls back to date_created,
  // as in the third row, but one that is null gives an empty date, as in the second. A total
  // written as the number 12.10 keeps its last zero. An id may be a string or a whole number; 1.5,
  // null or none at all refuses the order.
  const std::vector<Case> cases = {
      {R"({"id":"A-17","status":"processing","total":"60.50","total_tax":"10.50",)"
       R"("date_created_gmt":"2024-05-01T08:00:00","date_modified":"2024-05-01T10:30:00"})",
       "A-17|A-17|2024-05-01T08:00:00|processing|-|60.50|10.50|2024-05-01T10:30:00"},
      {R"({"id":3,"number":"W-3","date_created_gmt":null,"date_created":"2024-05-01T10:00:00",)"
       R"("billing":{"first_name":"  ","last_name":""},"total":12.10})",
       "3|W-3|||(empty)|12.10|0|"},
      {R"({"id":4,"date_created":"2024-05-01T10:00:00","billing":{"first_name":"Petra",)"
       R"("last_name":7},"date_modified_gmt":"2024-05-02T00:00:00"})",
       "4|4|2024-05-01T10:00:00||Petra|0|0|2024-05-02T00:00:00"},
      {R"({"status":"completed"})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto doc = core::json::Document::parse(c.json);
    const auto order = woocommerce_order(doc.root());
    if (!c.summary) {
      EXPECT_FALSE(order) << c.json;
      continue;
    }
    ASSERT_TRUE(order) << c.json;
    // No customer and an empty name are different results: without billing there is none, while
    // billing with blank names gives an empty one. The summary writes them differently so that a
    // mix-up shows.
    const std::string customer = !order->customer_name           ? "-"
                                 : order->customer_name->empty() ? "(empty)"
                                                                 : *order->customer_name;
    EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", order->external_id, order->number, order->date,
                          order->status, customer, order->total.to_string(), order->tax.to_string(),
                          order->updated_at),
              *c.summary)
        << c.json;
  }
}

// Processing, then completed: the order changed, so the next run fetches it
// again (modified_after, in GMT), and the page writer keeps the first draft
// the only one. A run over unchanged orders books nothing.
TEST_F(WooCommerceTest, ProcessingThenCompletedIsOneDraftAndReplaysBookNothing) {
  // Answers the orders path from the orders put into it. Putting the same id again replaces the
  // order, which is how a change in the shop is played here.
  FakeWooShop shop(fake_);
  shop.put(woo_order_json(501, "processing", "121.00", "21.00", "2024-05-02T09:20:00"));
  shop.put(woo_order_json(502, "pending", "30.25", "5.25", "2024-05-02T09:30:00"));
  const std::string id = add_integration();
  auto first = run_integration_sync(ctx_, id, "default", "manual", options_);
  // Fatal, as the result is read in the next line.
  ASSERT_TRUE(first) << sync_failure_key(first.error());
  EXPECT_EQ(first->events_processed, 2u);
  // The later of the two update times, 09:20 and 09:30, becomes the cursor.
  EXPECT_EQ(column("last_cursor", id), "2024-05-02T09:30:00");
  // With no cursor yet, the filter is left out altogether and not sent empty.
  EXPECT_EQ(order_requests()[0].params.count("modified_after"), 0u);
  auto draft = parse_suggested_booking(
      text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = ?1 AND "
           "event_type = 'order.processing'",
           {storage::Value(id)}));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->date, "2024-05-02");
  EXPECT_EQ(draft->description, "Webshop order 501 \u2014 Petra de Vries");
  // The total of 121.00 is one debit, set against 100.00 revenue and 21.00 VAT as credits, so the
  // lines balance.
  ASSERT_EQ(draft->lines.size(), 3u);
  EXPECT_EQ(draft->lines[0].debit.to_string(), "121.00");
  EXPECT_EQ(draft->lines[1].credit.to_string(), "100.00");
  EXPECT_EQ(draft->lines[2].credit.to_string(), "21.00");
  // A pending order is stored as an event but gets no draft.
  EXPECT_EQ(drafts(id, "502"), 0);

  // Both orders move on to a new status and a later update time, so both pass the filter of the
  // second run.
  shop.put(woo_order_json(501, "completed", "121.00", "21.00", "2024-05-03T14:00:00"));
  shop.put(woo_order_json(502, "processing", "30.25", "5.25", "2024-05-03T15:00:00"));
  auto second = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->events_processed, 2u);
  const auto asked = order_requests().back();
  // The cursor stored by the first run is sent back as it is, and dates_are_gmt tells the shop to
  // read it as GMT and not in its own time zone.
  EXPECT_EQ(asked.param("modified_after"), "2024-05-02T09:30:00");
  EXPECT_EQ(asked.param("dates_are_gmt"), "true");
  EXPECT_EQ(drafts(id, "501"), 1);  // completed after processing: no second draft
  EXPECT_EQ(drafts(id, "502"), 1);  // pending, then processing: its first draft
  // The completed event is kept, but without a match status, so it does not offer a second booking
  // for order 501.
  EXPECT_EQ(text("SELECT COALESCE(match_status, '<null>') FROM integration_events WHERE "
                 "integration_id = ?1 AND event_type = 'order.completed'",
                 {storage::Value(id)}),
            "<null>");
  EXPECT_EQ(column("last_cursor", id), "2024-05-03T15:00:00");

  // Nothing has changed in the shop, so the runs process no events and report "no_changes".
  // Running twice shows that the first of them left nothing behind that alters the next.
  for (int run = 0; run < 2; ++run) {
    auto again = run_integration_sync(ctx_, id, "default", "manual", options_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->events_processed, 0u);
    EXPECT_EQ(column("last_sync_status", id), "no_changes");
  }
  // Two orders with two statuses each make four events, and the repeated runs added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1",
                  {storage::Value(id)}),
            4);
  // Two runs at once store each order once.
  shop.put(woo_order_json(503, "completed", "12.10", "2.10", "2024-05-04T10:00:00"));
  // Both runs start from the same cursor, so only order 503, updated after it, is new to them.
  // They write under 'woo-int', apart from the integration used above.
  const auto ctx = context(shop_config(), "2024-05-03T15:00:00");
  auto a = std::async(std::launch::async, [&] { return provider_.sync(ctx); });
  auto b = std::async(std::launch::async, [&] { return provider_.sync(ctx); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Which run stores it depends on timing, so the sum is checked: the one that comes second must
  // not count it as processed.
  EXPECT_EQ(ra->events_processed + rb->events_processed, 1u);
  EXPECT_EQ(drafts("woo-int", "503"), 1);
}

// Page by page: a full page of 100 asks for the next unless X-WP-TotalPages
// says it was the last; a short page ends the run; every page carries the
// cursor the run started with.
TEST_F(WooCommerceTest, PagesByNumberUntilAShortPageOrTheLastPage) {
  FakeWooShop shop(fake_);
  // 201 orders make pages of 100, 100 and 1. The update times run one second apart, so order 201
  // has 10:03:21, since 201 is 3 times 60 plus 21; that is the cursor expected below.
  for (int i = 1; i <= 201; ++i) {
    shop.put(woo_order_json(1000 + i, "completed", "10.00", "0.00",
                            fmt::format("2024-06-01T10:{:02}:{:02}", i / 60, i % 60)));
  }
  auto synced = provider_.sync(context(shop_config(), "2024-01-01T00:00:00"));
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(synced->events_processed, 201u);
  EXPECT_EQ(synced->new_cursor, "2024-06-01T10:03:21");
  auto requests = order_requests();
  ASSERT_EQ(requests.size(), 3u);
  // The filter must stay the same on each page. If it moved with the orders already read, page 2
  // would be counted within a shorter list and orders would be passed over.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].param("page"), std::to_string(i + 1));
    EXPECT_EQ(requests[i].param("per_page"), "100");
    EXPECT_EQ(requests[i].param("orderby"), "date");
    EXPECT_EQ(requests[i].param("order"), "asc");
    EXPECT_EQ(requests[i].param("modified_after"), "2024-01-01T00:00:00");
  }

  // Exactly 100 orders: the count names one page, so no empty page is asked.
  FakeProvider other;
  // A second fake, so that its request count starts at zero and the 201 orders above are not in
  // its list.
  FakeWooShop hundred(other);
  for (int i = 1; i <= 100; ++i) {
    hundred.put(woo_order_json(i, "pending", "1.00", "0.00", "2024-06-01T10:00:00"));
  }
  Json config = shop_config();
  config["shop_url"] = other.base_url();
  auto full = provider_.sync(context(config));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->events_processed, 100u);
  EXPECT_EQ(other.request_count(std::string(kWooOrdersPath)), 1);

  // Without the count, a full page is followed by the next, here empty.
  FakeProvider bare;
  // These orders have no update time, and the scripted replies name no page count, so only the
  // size of the page can tell the connector to go on.
  Json page = Json::array();
  for (int i = 1; i <= 100; ++i) page.push_back(woo_order_json(9000 + i, "x", "1", "0", ""));
  bare.script("GET", std::string(kWooOrdersPath), {{"page", "1"}}, FakeReply::json(page));
  bare.script("GET", std::string(kWooOrdersPath), {{"page", "2"}}, FakeReply::json(Json::array()));
  config["shop_url"] = bare.base_url();
  auto counted = provider_.sync(context(config));
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(counted->events_processed, 100u);
  // The second request is needed: a full page alone can't show whether it was the last.
  EXPECT_EQ(bare.request_count(std::string(kWooOrdersPath)), 2);
}

// A shop that ignores the page number answers the same full page for ever.
TEST_F(WooCommerceTest, ARepeatedPageFailsAsProvider) {
  Json page = Json::array();
  for (int i = 1; i <= 100; ++i) {
    page.push_back(woo_order_json(i, "completed", "1.00", "0.00", "2024-06-01T10:00:00"));
  }
  // The same full page is ready ten times and for any page number, so the run is stopped by the
  // connector's check and not by the fake running out of replies.
  fake_.script("GET", std::string(kWooOrdersPath), {}, FakeReply::json(page), 10);
  auto looped = provider_.sync(context(shop_config()));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, IntegrationError::Kind::Provider);
  EXPECT_EQ(looped.error().detail, "WooCommerce /orders: page 2 repeats the page before it");
  // The repeat is noticed as soon as page 2 arrives, and no third page is asked for.
  EXPECT_EQ(order_requests().size(), 2u);
  // The run fails, but the 100 orders from page 1 stay stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = 'woo-int'"), 100);
}

TEST_F(WooCommerceTest, PageCapEndsARunAsAPartialSuccessThatTheNextGoesOnFrom) {
  FakeWooShop shop(fake_);
  // All 250 orders have the same update time, so a cursor made of the time alone could not say
  // where the first run stopped.
  for (int i = 1; i <= 250; ++i) {
    shop.put(woo_order_json(i, "pending", "1.00", "0.00", "2024-06-01T10:00:00"));
  }
  // The second argument caps a run at two pages, so the first run ends after 200 of the 250
  // orders.
  const WooCommerceProvider capped(ProviderClientFactory{std::chrono::seconds(5), std::nullopt, {}},
                                   2);
  auto first = capped.sync(context(shop_config()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->note, std::optional<std::string>(kMoreToFetchNote));
  EXPECT_EQ(first->events_processed, 200u);
  EXPECT_EQ(order_requests().size(), 2u);
  // The cursor goes back in exactly as the first run returned it. It carries the page position,
  // which is why the third request asks for page 3.
  auto second = capped.sync(context(shop_config(), first->new_cursor));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_FALSE(second->note);
  EXPECT_EQ(second->events_processed, 50u);
  const auto asked = order_requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].param("page"), "3");
  // Once the list has been read to the end, the cursor is a plain update time again, ready for the
  // next filter.
  EXPECT_EQ(second->new_cursor, std::optional<std::string>("2024-06-01T10:00:00"));
  // Together the two runs stored each order once: 200 and 50.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = 'woo-int'"), 250);
}

TEST_F(WooCommerceTest, FailuresFollowTheLadderAndQuoteNoCredential) {
  using K = IntegrationError::Kind;
  // A reply that is not set leaves the fake shop's normal answer. A kind that is not set means
  // success, and an empty test detail means that the text is not compared.
  struct Case {
    std::string name;
    std::optional<FakeReply> status_reply;
    std::optional<FakeReply> orders_reply;
    bool closed_port;
    std::optional<K> test_kind;  // none: success
    std::string test_detail;
    std::optional<K> sync_kind;
    std::string sync_detail;  // prefix
  };
  // The same 401 is judged by the call: the connection test reports InvalidCredentials, a sync
  // reports Provider. The 502 body quotes the secret, and the expected detail leaves the body out.
  // An answer that is an object where a list belongs counts as no orders and not as an error.
  const std::vector<Case> cases = {
      {"refused", FakeReply::json({{"code", "x"}}, 401), FakeReply::json({{"code", "x"}}, 401),
       false, K::InvalidCredentials, "WooCommerce wees de consumer key/secret af (401)",
       K::Provider, "WooCommerce /orders returned 401 Unauthorized"},
      {"server error", FakeReply::text(502, "gateway " + std::string(kWooSecret)),
       FakeReply::text(500, "x"), false, K::Provider,
       "WooCommerce /system_status returned 502 Bad Gateway", K::Provider,
       "WooCommerce /orders returned 500 Internal Server Error"},
      {"not json", std::nullopt, FakeReply::text(200, "[{\"id\":1,"), false, std::nullopt, "",
       K::Provider, "parse JSON: "},
      {"an object, not a list", std::nullopt, FakeReply::json({{"orders", 1}}), false, std::nullopt,
       "", std::nullopt, ""},
      {"closed port", std::nullopt, std::nullopt, true, K::Network, "", K::Network, ""},
  };
  FakeWooShop shop(fake_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted replies come before the fake shop's own, so each row changes only the calls it
    // names.
    if (c.status_reply) fake_.script("GET", "/wp-json/wc/v3/system_status", {}, *c.status_reply);
    if (c.orders_reply) fake_.script("GET", std::string(kWooOrdersPath), {}, *c.orders_reply);
    Json config = shop_config();
    if (c.closed_port) config["shop_url"] = FakeProvider::closed_port_url();
    // The cursor puts modified_after in the query, so the check that error texts don't contain it
    // has something to find.
    const auto ctx = context(config, "2024-05-01T10:00:00");
    auto tested = provider_.test_connection(ctx);
    if (!c.test_kind) {
      EXPECT_TRUE(tested) << tested.error().display();
    } else {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, *c.test_kind);
      if (!c.test_detail.empty()) {
        EXPECT_EQ(tested.error().detail, c.test_detail);
      }
    }
    auto synced = provider_.sync(ctx);
    // A run that read no orders returns the cursor it was given, so the next run filters from the
    // same time.
    if (!c.sync_kind) {
      ASSERT_TRUE(synced) << synced.error().display();
      EXPECT_EQ(synced->events_processed, 0u);
      EXPECT_EQ(synced->new_cursor, "2024-05-01T10:00:00");
      continue;
    }
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().kind, *c.sync_kind);
    EXPECT_TRUE(synced.error().detail.starts_with(c.sync_detail)) << synced.error().detail;
    // Both error texts are searched for the secret and for two query parameter names; a text with
    // the full request address would hold the latter.
    for (const auto& detail : {synced.error().detail, tested ? "" : tested.error().detail}) {
      EXPECT_EQ(detail.find(kWooSecret), std::string::npos);
      EXPECT_EQ(detail.find("modified_after"), std::string::npos);
      EXPECT_EQ(detail.find("per_page"), std::string::npos);
    }
  }
  // A missing credential stops both before any request.
  const auto before = fake_.request_count();
  auto tested = provider_.test_connection(
      context(shop_config(), std::nullopt, Json{{"consumer_key", std::string(kWooKey)}}));
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().detail, "consumer_secret missing");
  auto synced = provider_.sync(context(shop_config(), std::nullopt, Json::object()));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().detail, "consumer_key missing");
  // The count has not moved, so both calls gave up on the credentials without contacting the shop.
  EXPECT_EQ(fake_.request_count(), before);
}

// A failed run logs its reason; no line holds the secret, the Basic header
// or a request's query.
TEST_F(WooCommerceTest, LoggedFailuresCarryNoCredentialAndNoQuery) {
  FakeWooShop shop(fake_);
  const std::string id = add_integration();
  // Gives the run a cursor, so its request carries modified_after and a logged query would be
  // recognised by it. It also lets the last check see whether a failed run moves the cursor.
  exec("UPDATE integrations SET last_cursor = '2024-05-01T10:00:00' WHERE id = ?1",
       {storage::Value(id)});
  fake_.script("GET", std::string(kWooOrdersPath), {},
               FakeReply::text(500, "secret " + std::string(kWooSecret)));
  // Captures from debug level up, so the more detailed lines are searched as well as the error.
  testing::LogCapture log("debug");
  auto result = run_integration_sync(ctx_, id, "default", "manual", options_);
  ASSERT_FALSE(result);
  const std::string logged = log.text();
  // Checked first because an empty log would pass all the searches below without proving anything.
  EXPECT_NE(logged.find("WooCommerce /orders returned 500 Internal Server Error"),
            std::string::npos)
      << logged;
  // The Basic header holds the base64 of this pair, in which neither key nor secret can be read,
  // so the encoded form is searched for separately.
  const std::string pair = std::string(kWooKey) + ":" + std::string(kWooSecret);
  for (const std::string& secret :
       {std::string(kWooSecret), std::string(kWooKey), core::base64_encode(core::as_bytes(pair)),
        std::string("modified_after"), std::string("?per_page")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
  }
  // A failed run leaves the cursor where it was, and the next one asks for the same orders again.
  EXPECT_EQ(column("last_cursor", id), "2024-05-01T10:00:00");
}

// Another currency than the company's: an issue, no lines; amounts exact.
TEST_F(WooCommerceTest, ForeignCurrencyGivesADraftIssueAndAmountsStayExact) {
  FakeWooShop shop(fake_);
  Json pounds = woo_order_json(601, "completed", "121.00", "21.00", "2024-06-01T10:00:00");
  // Only the currency is changed; the amounts are those of a normal order, so the missing lines
  // can have no other cause.
  pounds["currency"] = "GBP";
  shop.put(pounds);
  shop.put(woo_order_json(602, "completed", "0.30", "0.05", "2024-06-01T10:00:01"));
  ASSERT_TRUE(provider_.sync(context(shop_config())));
  // Reads the stored draft back from the database. If it can't be parsed, the failure is recorded
  // and an empty booking returned.
  const auto booking = [&](const std::string& external_id) {
    auto parsed = parse_suggested_booking(
        text("SELECT suggested_lines_json FROM integration_events WHERE integration_id = "
             "'woo-int' AND external_id = ?1",
             {storage::Value(external_id)}));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : SuggestedBooking{};
  };
  EXPECT_TRUE(booking("601").lines.empty());
  // An empty booking would also have no lines, so the issue is what proves that a draft was stored
  // and why it has none.
  EXPECT_EQ(booking("601").issues, std::vector<std::string>{std::string(kIssueForeignCurrency)});
  const SuggestedBooking exact = booking("602");
  // Fatal, because the revenue line is read by index next.
  ASSERT_EQ(exact.lines.size(), 3u);
  EXPECT_EQ(exact.lines[1].credit.to_string(), "0.25");  // 0.30 - 0.05, no binary float
}

}  // namespace
}  // namespace tallvane::integrations
