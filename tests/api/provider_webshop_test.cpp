// The web shops through the real server, against stand-ins for their APIs on
// 127.0.0.1, on a company whose chart comes from a built-in template: Shopify
// order #1001 of 121.00 with 21.00 tax is drafted as bank 121.00, revenue
// 100.00 and VAT 21.00, confirmed through the review route and found so in
// the ledger; an order first fetched pending and later paid is fetched again
// by the update-time cursor and drafted once; a WooCommerce order processing,
// then completed, is drafted and booked once; syncs repeated and a draft
// confirmed twice at once book nothing twice; and a shop address outside the
// shop-hosting domain or with user info is refused with its coded error.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "integrations/provider.hpp"
#include "integrations/registry.hpp"
#include "integrations/shopify/shopify_provider.hpp"
#include "provider_bookings.hpp"
#include "storage/companies.hpp"
#include "support/fake_provider.hpp"
#include "support/webshop_fixture.hpp"
#include "support/test_services.hpp"

namespace tallvane::api::testing {
namespace {

using shop_json = nlohmann::ordered_json;
using tallvane::testing::FakeProvider;
using tallvane::testing::FakeShopifyShop;
using tallvane::testing::FakeWooShop;

constexpr const char* kShopCompany = "winkel";
const std::string kShopQuery = std::string("?company_id=") + kShopCompany;

// The template's bank, domestic sales and VAT payable at the high rate.
shop_json shop_accounts() {
  return shop_json{{"bank_webshop_account_id", "11000"},
                   {"default_revenue_account_id", "80000"},
                   {"vat_account_id", "15010"}};
}

// A Shopify order of `status` placed on 5 March 2025 and last changed at
// `updated_at`.
core::json::Json shopify_order(const std::string& status, const std::string& updated_at) {
  core::json::Json o =
      tallvane::testing::shopify_order_json(1001, "#1001", status, "121.00", "21.00", updated_at);
  o["created_at"] = "2025-03-05T09:15:00+01:00";
  return o;
}

// A WooCommerce order placed on 6 March 2025 (GMT).
core::json::Json woo_order(std::int64_t id, const std::string& status, const std::string& total,
                           const std::string& tax, const std::string& modified) {
  core::json::Json o = tallvane::testing::woo_order_json(id, status, total, tax, modified);
  o["date_created"] = "2025-03-06T11:15:00";
  o["date_created_gmt"] = "2025-03-06T10:15:00";
  return o;
}

class ProviderWebshopTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
    integration_master_key_.fill(0x2e);
    integration_registry_ = std::make_shared<const integrations::ProviderRegistry>(registry());
    ASSERT_TRUE(
        storage::create_company_ready_for_use(db(), kShopCompany, "Winkel", 2025, std::nullopt));
    add_user("boss", {{kShopCompany, "Admin"}}, {kShopCompany});
    add_user("clerk", {{kShopCompany, "Boekhouder"}}, {kShopCompany});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    start();
    auto applied = as(boss_, "POST", "/api/v1/coa-templates/apply" + kShopQuery,
                      shop_json{{"company_id", kShopCompany}, {"template_id", "algemeen"}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
  }

  // The connectors this build ships, as start-up registers them.
  virtual integrations::ProviderRegistry registry() const {
    return integrations::build_provider_registry();
  }

  static shop_json body_of(const http::ClientResponse& r) {
    return shop_json::parse(r.body, nullptr, false);
  }

  http::ClientResponse create(const std::string& provider, const shop_json& credentials,
                              const shop_json& config, const std::string& name = "Webshop") {
    return as(boss_, "POST", "/api/v1/integrations" + kShopQuery,
              shop_json{{"provider", provider},
                        {"name", name},
                        {"credentials", credentials},
                        {"config", config},
                        {"sync_journal_id", "MEMO"}}
                  .dump());
  }
  std::string created(const std::string& provider, const shop_json& credentials,
                      const shop_json& config) {
    auto made = create(provider, credentials, config);
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = body_of(made).value("id", "");
    EXPECT_FALSE(id.empty()) << made.body;
    return id;
  }
  std::string shopify() {
    shop_json config = shop_accounts();
    config["mock_base_url"] = shopify_.base_url() + "/admin/api/2024-07";
    return created("shopify", {{"access_token", std::string(tallvane::testing::kShopifyToken)}},
                   config);
  }
  static shop_json woo_credentials() {
    return {{"consumer_key", std::string(tallvane::testing::kWooKey)},
            {"consumer_secret", std::string(tallvane::testing::kWooSecret)}};
  }

  http::ClientResponse sync(const std::string& id) {
    return as(boss_, "POST", "/api/v1/integrations/sync" + kShopQuery + "&id=" + id, "{}");
  }
  shop_json synced(const std::string& id) {
    auto r = sync(id);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }

  // The review queue's drafts of `external_id`, as the screen lists them.
  std::vector<shop_json> listed_drafts(const std::string& external_id) {
    auto r = as(clerk_, "GET", "/api/v1/integrations/drafts" + kShopQuery);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<shop_json> out;
    const shop_json r_body = body_of(r);
    for (const auto& item : r_body["items"]) {
      if (item.value("external_id", "") == external_id) out.push_back(item);
    }
    return out;
  }
  // "account debit credit" per suggested line.
  static std::vector<std::string> suggested(const shop_json& draft) {
    std::vector<std::string> out;
    for (const auto& l : draft["suggestion"]["lines"]) {
      out.push_back(l.value("account_id", "") + " " + l.value("debit", "") + " " +
                    l.value("credit", ""));
    }
    return out;
  }

  // Two people confirm draft `id` at the same moment; the statuses, sorted.
  std::vector<int> confirm_twice_at_once(const std::string& id) {
    return testing::confirm_twice_at_once([&](int person) {
      return as(person == 0 ? clerk_ : boss_, "POST",
                "/api/v1/integrations/drafts/confirm" + kShopQuery + "&id=" + id, "{}")
          .status;
    });
  }

  // The booking of `external_id` of `integration`: journal and date, then
  // "account amount side" per line in line order.
  std::vector<std::string> booked_lines(const std::string& integration,
                                        const std::string& external_id) {
    return event_booking_lines(db(), kShopCompany, integration, external_id);
  }

  std::int64_t bookings() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1",
                 {std::string(kShopCompany)});
  }

  // Debit minus credit of every account that moved, from the trial balance.
  std::map<std::string, std::string> balances() {
    auto report =
        as(boss_, "GET", "/api/v1/reports/trial-balance" + kShopQuery + "&fiscal_year=2025");
    EXPECT_EQ(report.status, 200) << report.body;
    std::map<std::string, std::string> out;
    const shop_json report_body = body_of(report);
    for (const auto& l : report_body["lines"]) {
      const std::string balance = l.value("balance", "");
      if (balance != "0.00") out[l.value("account_id", "")] = balance;
    }
    return out;
  }

  FakeProvider shopify_;
  FakeProvider woo_;
  std::string boss_, clerk_;
};

TEST_F(ProviderWebshopTest, ShopifyOrderPendingThenPaidIsDraftedOnceAndBookedOnce) {
  FakeShopifyShop shop(shopify_, 100);
  shop.put(shopify_order("pending", "2025-03-05T09:15:00+01:00"));
  const std::string id = shopify();
  ASSERT_FALSE(id.empty());

  // Pending: stored, nothing to review yet.
  const shop_json first = synced(id);
  EXPECT_EQ(first.value("events_processed", -1), 1) << first.dump();
  EXPECT_EQ(first.value("new_cursor", ""), "2025-03-05T09:15:00+01:00") << first.dump();
  EXPECT_TRUE(listed_drafts("1001").empty());

  // Paid a day later: the cursor asks from the last update time, so the
  // changed order comes again and now is drafted.
  shop.put(shopify_order("paid", "2025-03-06T14:00:00+01:00"));
  const shop_json second = synced(id);
  EXPECT_EQ(second.value("events_processed", -1), 1) << second.dump();
  EXPECT_EQ(second.value("new_cursor", ""), "2025-03-06T14:00:00+01:00") << second.dump();
  const auto orders = shopify_.requests();
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(orders.back().path, tallvane::testing::kShopifyOrdersPath);
  EXPECT_EQ(orders.back().param("updated_at_min"), "2025-03-05T09:15:00+01:00");

  // 121.00 received, of which 21.00 VAT: 100.00 sales.
  const auto drafts = listed_drafts("1001");
  ASSERT_EQ(drafts.size(), 1u);
  const shop_json& draft = drafts[0];
  EXPECT_EQ(suggested(draft),
            (std::vector<std::string>{"11000 121.00 0", "80000 0 100.00", "15010 0 21.00"}))
      << draft.dump();
  EXPECT_EQ(draft["suggestion"]["date"], "2025-03-05") << draft.dump();

  // Synced again, twice: the boundary order comes back, nothing is new.
  for (int run = 0; run < 2; ++run) {
    const shop_json again = synced(id);
    EXPECT_EQ(again.value("events_processed", -1), 0) << again.dump();
  }
  EXPECT_EQ(listed_drafts("1001").size(), 1u);
  ASSERT_EQ(bookings(), 0);

  // Two people confirm it at once: one booking, as worked out by hand.
  EXPECT_EQ(confirm_twice_at_once(draft.value("id", "")), (std::vector<int>{200, 400}));
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(booked_lines(id, "1001"),
            (std::vector<std::string>{"MEMO 2025-03-05", "11000 121.00 Debit",
                                      "80000 100.00 Credit", "15010 21.00 Credit"}));
  EXPECT_EQ(balances(), (std::map<std::string, std::string>{
                            {"11000", "121.00"}, {"15010", "-21.00"}, {"80000", "-100.00"}}));

  // After the booking a sync stores and books nothing more.
  const shop_json after = synced(id);
  EXPECT_EQ(after.value("events_processed", -1), 0) << after.dump();
  EXPECT_EQ(bookings(), 1);
  EXPECT_TRUE(listed_drafts("1001").empty());
}

// The booking of an order's draft is deleted: the sale is not in the ledger
// any more. The draft waits for review again without a booking; a sync
// drafts nothing beside it, and it is booked once more, once: the sale's
// revenue and VAT counted once.
TEST_F(ProviderWebshopTest, AnOrderWhoseBookingIsDeletedIsBookedOnceAgain) {
  FakeShopifyShop shop(shopify_, 100);
  shop.put(shopify_order("paid", "2025-03-05T09:15:00+01:00"));
  const std::string id = shopify();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(synced(id).value("events_processed", -1), 1);
  const auto drafts = listed_drafts("1001");
  ASSERT_EQ(drafts.size(), 1u);
  const std::string draft = drafts[0].value("id", "");
  const auto confirm = [&](const std::string& token) {
    return as(token, "POST", "/api/v1/integrations/drafts/confirm" + kShopQuery + "&id=" + draft,
              "{}")
        .status;
  };
  ASSERT_EQ(confirm(clerk_), 200);
  const std::int64_t first = count(
      "SELECT CAST(transaction_id AS INTEGER) FROM integration_events WHERE id = ?1", {draft});
  ASSERT_GT(first, 0);

  auto deleted = as(boss_, "DELETE",
                    "/api/v1/transactions/delete" + kShopQuery + "&id=" + std::to_string(first));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(bookings(), 0);
  EXPECT_EQ(balances(), (std::map<std::string, std::string>{}));
  auto read = as(clerk_, "GET", "/api/v1/integrations/drafts/get" + kShopQuery + "&id=" + draft);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(body_of(read)["match_status"], "pending_review") << read.body;
  EXPECT_TRUE(body_of(read)["transaction_id"].is_null()) << read.body;

  // Synced again, the order is stored already: still one draft.
  const shop_json again = synced(id);
  EXPECT_EQ(again.value("events_processed", -1), 0) << again.dump();
  ASSERT_EQ(listed_drafts("1001").size(), 1u);
  EXPECT_EQ(listed_drafts("1001")[0].value("id", ""), draft);

  ASSERT_EQ(confirm(clerk_), 200);
  EXPECT_EQ(confirm(boss_), 400);
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(booked_lines(id, "1001"),
            (std::vector<std::string>{"MEMO 2025-03-05", "11000 121.00 Debit",
                                      "80000 100.00 Credit", "15010 21.00 Credit"}));
  EXPECT_EQ(balances(), (std::map<std::string, std::string>{
                            {"11000", "121.00"}, {"15010", "-21.00"}, {"80000", "-100.00"}}));
  EXPECT_EQ(synced(id).value("events_processed", -1), 0);
  EXPECT_EQ(bookings(), 1);
}

// A shop with more orders than one run may read: the shipped connectors,
// Shopify's page cap lowered to two pages of 100.
class ProviderWebshopCapTest : public ProviderWebshopTest {
 protected:
  integrations::ProviderRegistry registry() const override {
    integrations::ProviderRegistry shipped = integrations::build_provider_registry();
    shipped.register_provider(
        std::make_shared<integrations::ShopifyProvider>(integrations::ProviderClientFactory{}, 2));
    return shipped;
  }
};

// Each run stops at the cap as a partial success and the next goes on from
// the page after; every order is drafted once, and a run after the last
// reads only what changed since.
TEST_F(ProviderWebshopCapTest, AShopLargerThanTheCapIsReadOverSeveralRunsEachOrderDraftedOnce) {
  FakeShopifyShop shop(shopify_, 100);
  for (int i = 1; i <= 450; ++i) {
    shop.put(tallvane::testing::shopify_order_json(
        i, "#" + std::to_string(i), "paid", "121.00", "21.00",
        fmt::format("2025-03-01T{:02}:{:02}:00+01:00", i / 60, i % 60)));
  }
  const std::string id = shopify();
  ASSERT_FALSE(id.empty());
  const std::string more(integrations::kMoreToFetchNote);
  const shop_json first = synced(id);
  EXPECT_EQ(first.value("events_processed", -1), 200) << first.dump();
  EXPECT_EQ(first["note"], more) << first.dump();
  const shop_json second = synced(id);
  EXPECT_EQ(second.value("events_processed", -1), 200) << second.dump();
  EXPECT_EQ(second["note"], more) << second.dump();
  const shop_json third = synced(id);
  EXPECT_EQ(third.value("events_processed", -1), 50) << third.dump();
  EXPECT_TRUE(third["note"].is_null()) << third.dump();
  EXPECT_EQ(third.value("new_cursor", ""), "2025-03-01T07:30:00+01:00") << third.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 450);
  auto distinct = db().query_one(
      "SELECT COUNT(DISTINCT external_id) FROM integration_events WHERE integration_id = ?1 "
      "AND match_status = 'pending_review' AND suggested_lines_json IS NOT NULL",
      {id});
  ASSERT_TRUE(distinct && *distinct);
  EXPECT_EQ((*distinct)->int64(0), 450);
  // Every page was asked once: the first from the top, the others by the
  // page_info the shop named, across the runs.
  const auto asked = shopify_.requests();
  std::vector<std::string> page_infos;
  for (const auto& r : asked) {
    if (r.path == tallvane::testing::kShopifyOrdersPath) page_infos.push_back(r.param("page_info"));
  }
  ASSERT_EQ(page_infos.size(), 5u);
  EXPECT_EQ(page_infos[0], "");
  EXPECT_EQ(std::set<std::string>(page_infos.begin(), page_infos.end()).size(), 5u);
  auto status = as(boss_, "GET", "/api/v1/integrations/get" + kShopQuery + "&id=" + id);
  EXPECT_EQ(body_of(status).value("last_sync_status", ""), "ok") << status.body;

  // After the last: only the order changed last comes again, stored already.
  const shop_json fourth = synced(id);
  EXPECT_EQ(fourth.value("events_processed", -1), 0) << fourth.dump();
  EXPECT_EQ(fourth.value("events_skipped", -1), 1) << fourth.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 450);
}

// A resumed read whose first page meets a 429 (the shop's rate limit) fails
// that run but keeps its position: the next run goes on from there, never
// from the top, and meanwhile the integration's status says more is to fetch.
TEST_F(ProviderWebshopCapTest, AResumedReadThatMeetsA429GoesOnFromItsPosition) {
  FakeShopifyShop shop(shopify_, 100);
  for (int i = 1; i <= 450; ++i) {
    shop.put(tallvane::testing::shopify_order_json(
        i, "#" + std::to_string(i), "paid", "121.00", "21.00",
        fmt::format("2025-03-01T{:02}:{:02}:00+01:00", i / 60, i % 60)));
  }
  const std::string id = shopify();
  ASSERT_FALSE(id.empty());
  const auto status = [&] {
    auto r = as(boss_, "GET", "/api/v1/integrations/get" + kShopQuery + "&id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  };
  EXPECT_EQ(status()["more_to_fetch"], false);
  EXPECT_EQ(synced(id).value("events_processed", -1), 200);
  EXPECT_EQ(synced(id).value("events_processed", -1), 200);
  const shop_json before = status();
  EXPECT_EQ(before["more_to_fetch"], true) << before.dump();

  shopify_.script("GET", std::string(tallvane::testing::kShopifyOrdersPath), {},
                  tallvane::testing::FakeReply::json(
                      {{"errors", "Exceeded 2 calls per second for api client."}}, 429));
  const auto refused = sync(id);
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.integrations.provider")
      << refused.body;
  const shop_json after = status();
  EXPECT_EQ(after["last_sync_status"], "error") << after.dump();
  EXPECT_EQ(after["last_cursor"], before["last_cursor"]) << after.dump();
  EXPECT_EQ(after["more_to_fetch"], true) << after.dump();

  const shop_json rest = synced(id);
  EXPECT_EQ(rest.value("events_processed", -1), 50) << rest.dump();
  EXPECT_TRUE(rest["note"].is_null()) << rest.dump();
  EXPECT_EQ(status()["more_to_fetch"], false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 450);
  // Asked from the top once; the page that met the 429 asked again next time.
  std::vector<std::string> page_infos;
  for (const auto& r : shopify_.requests()) {
    if (r.path == tallvane::testing::kShopifyOrdersPath) page_infos.push_back(r.param("page_info"));
  }
  ASSERT_EQ(page_infos.size(), 6u);
  EXPECT_EQ(std::count(page_infos.begin(), page_infos.end(), ""), 1);
  EXPECT_EQ(page_infos[4], page_infos[5]);
  EXPECT_FALSE(page_infos[4].empty());
}

TEST_F(ProviderWebshopTest, WooCommerceProcessingThenCompletedIsDraftedOnceAndBookedOnce) {
  FakeWooShop shop(woo_);
  shop.put(woo_order(501, "processing", "121.00", "21.00", "2025-03-06T10:20:00"));
  shop_json config = shop_accounts();
  config["shop_url"] = woo_.base_url() + "/";
  const std::string id = created("woocommerce", woo_credentials(), config);
  ASSERT_FALSE(id.empty());

  const shop_json first = synced(id);
  EXPECT_EQ(first.value("events_processed", -1), 1) << first.dump();
  EXPECT_EQ(first.value("new_cursor", ""), "2025-03-06T10:20:00") << first.dump();
  const auto drafts = listed_drafts("501");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(suggested(drafts[0]),
            (std::vector<std::string>{"11000 121.00 0", "80000 0 100.00", "15010 0 21.00"}))
      << drafts[0].dump();
  EXPECT_EQ(drafts[0]["suggestion"]["date"], "2025-03-06") << drafts[0].dump();

  // Completed the next day: fetched again after the cursor, no second draft.
  shop.put(woo_order(501, "completed", "121.00", "21.00", "2025-03-07T08:00:00"));
  const shop_json second = synced(id);
  EXPECT_EQ(second.value("events_processed", -1), 1) << second.dump();
  EXPECT_EQ(second.value("new_cursor", ""), "2025-03-07T08:00:00") << second.dump();
  EXPECT_EQ(woo_.requests().back().param("modified_after"), "2025-03-06T10:20:00");
  EXPECT_EQ(listed_drafts("501").size(), 1u);
  EXPECT_EQ(synced(id).value("events_processed", -1), 0);

  EXPECT_EQ(confirm_twice_at_once(drafts[0].value("id", "")), (std::vector<int>{200, 400}));
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(booked_lines(id, "501"),
            (std::vector<std::string>{"MEMO 2025-03-06", "11000 121.00 Debit",
                                      "80000 100.00 Credit", "15010 21.00 Credit"}));
  EXPECT_EQ(balances(), (std::map<std::string, std::string>{
                            {"11000", "121.00"}, {"15010", "-21.00"}, {"80000", "-100.00"}}));
  EXPECT_EQ(synced(id).value("events_processed", -1), 0);
  EXPECT_EQ(bookings(), 1);
}

// Two syncs at once: the second finds the first holding the integration and
// says so; the order is stored and drafted once.
TEST_F(ProviderWebshopTest, TwoSyncsAtOnceDraftTheOrderOnce) {
  FakeWooShop shop(woo_);
  shop.put(woo_order(777, "completed", "60.50", "10.50", "2025-03-08T09:00:00"));
  shop_json config = shop_accounts();
  config["shop_url"] = woo_.base_url() + "/";
  const std::string id = created("woocommerce", woo_credentials(), config);
  ASSERT_FALSE(id.empty());

  woo_.hold();
  std::optional<http::ClientResponse> first;
  std::thread running([&] { first = sync(id); });
  ASSERT_TRUE(woo_.wait_for_held());
  auto second = sync(id);
  woo_.release();
  running.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(body_of(second).value("error_key", ""), "error.integrations.sync_in_progress");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(body_of(*first).value("events_processed", -1), 1) << first->body;

  EXPECT_EQ(synced(id).value("events_processed", -1), 0);
  // 60.50 with 10.50 VAT: 50.00 sales.
  const auto drafts = listed_drafts("777");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(suggested(drafts[0]),
            (std::vector<std::string>{"11000 60.50 0", "80000 0 50.00", "15010 0 10.50"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1", {id}), 1);
}

// What a user sees for a shop address the connectors must not reach: the
// coded error, at creation (an address that is not a bare host, or that
// carries user info, a query or a fragment: stored, it would be shown in the
// clear) or at the first sync (a host outside the shop-hosting domain), and
// no request to any shop.
TEST_F(ProviderWebshopTest, RefusedShopAddressesAnswerTheirCodedError) {
  FakeShopifyShop shopify_shop(shopify_, 100);
  FakeWooShop woo_shop(woo_);
  const shop_json shopify_token = {{"access_token", std::string(tallvane::testing::kShopifyToken)}};
  struct Case {
    std::string name;
    std::string provider;
    shop_json address;  // the config members beside the accounts
    bool refused_on_create;
  };
  const std::string shop_host = woo_.base_url().substr(std::string("http://").size());
  const std::vector<Case> cases = {
      // A host, but not under the installation's shop-hosting domain.
      {"outside the hosting domain", "shopify", {{"shop_domain", "winkel.evil.example"}}, false},
      {"hosting domain as a suffix only",
       "shopify",
       {{"shop_domain", "winkelmyshopify.com"}},
       false},
      // Not a bare host at all.
      {"shop_domain with user info",
       "shopify",
       {{"shop_domain", "u:p@winkel.myshopify.com"}},
       true},
      {"shop_url with user info",
       "woocommerce",
       {{"shop_url", "http://ck:cs@" + shop_host + "/"}},
       true},
      {"shop_url with a query", "woocommerce", {{"shop_url", woo_.base_url() + "/?x=1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shop_json config = shop_accounts();
    for (auto it = c.address.begin(); it != c.address.end(); ++it) config[it.key()] = it.value();
    auto made = create(c.provider, c.provider == "shopify" ? shopify_token : woo_credentials(),
                       config, c.name);
    http::ClientResponse answer = made;
    if (!c.refused_on_create) {
      ASSERT_EQ(made.status, 200) << made.body;
      answer = sync(body_of(made).value("id", ""));
    }
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(body_of(answer).value("error_key", ""), "error.integrations.address_refused")
        << answer.body;
    // The answer quotes neither the address's credentials nor a secret.
    EXPECT_EQ(answer.body.find("ck:cs"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(tallvane::testing::kWooSecret), std::string::npos);
  }
  // Nor is such an address taken by a change of a sound integration.
  shop_json sound = shop_accounts();
  sound["shop_url"] = woo_.base_url() + "/";
  const std::string id = created("woocommerce", woo_credentials(), sound);
  ASSERT_FALSE(id.empty());
  sound["shop_url"] = "http://ck:cs@" + shop_host + "/";
  auto changed = as(boss_, "POST", "/api/v1/integrations/update" + kShopQuery + "&id=" + id,
                    shop_json{{"config", sound}}.dump());
  EXPECT_EQ(changed.status, 400) << changed.body;
  EXPECT_EQ(body_of(changed).value("error_key", ""), "error.integrations.address_refused")
      << changed.body;

  // No address with its credentials is stored, so none is shown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE config_json LIKE '%ck:cs%'"), 0);
  auto listed = as(boss_, "GET", "/api/v1/integrations" + kShopQuery);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("ck:cs"), std::string::npos) << listed.body;
  EXPECT_EQ(shopify_.request_count(), 0);
  EXPECT_EQ(woo_.request_count(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
