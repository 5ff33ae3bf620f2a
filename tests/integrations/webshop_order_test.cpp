// What the web-shop connectors share: the compact payload text, the update
// time that moves the cursor, and store_webshop_order's counters, its one
// draft per order and its storage failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/timestamp.hpp"
#include "integrations/webshop/webshop_order.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::integrations {
namespace {

using core::json::Json;

TEST(WebshopOrderText, CompactJsonDropsBlanksBetweenTokensOnly) {
  // Blanks, newlines and tabs outside strings go, but numbers keep their spelling: 1.50 does not
  // become 1.5, nor 2e3 2000. The escaped quote does not end the string, so the blanks around it
  // stay.
  EXPECT_EQ(webshop_compact_json("{ \"a\" : [ 1.50 , 2e3 ],\n\t\"b\": \"x y \\\" z\" }"),
            R"({"a":[1.50,2e3],"b":"x y \" z"})");
  // Here the backslash before the quote is itself escaped, so the quote does end the string.
  // Taking it for an escaped quote would swap inside and outside for the rest, and lose the blank
  // in " ".
  EXPECT_EQ(webshop_compact_json(R"({"p":"a\\","q":" "})"), R"({"p":"a\\","q":" "})");
}

// The next run's filter: the latest update time read, but never later than
// the run's start less five minutes, written as the shop writes times.
TEST(WebshopOrderText, TheNextCursorNeverPassesTheRunsStart) {
  // The limit is this time less five minutes, 09:55:00; the half second is not written in the
  // cursor.
  const auto started = core::Timestamp::parse_rfc3339("2026-12-19T10:00:00.500+00:00");
  ASSERT_TRUE(started);
  struct Case {
    std::optional<std::string> seen;
    WebshopTimeForm form;
    std::optional<std::string> next;
  };
  // 11:54+02:00 is 09:54 GMT, before the limit, and is kept as the shop wrote it. 11:56+02:00 is
  // 09:56 GMT, past the limit, so 09:55 takes its place. The form decides whether that limit is
  // written with an offset. With nothing seen there is no cursor, and an unreadable text passes
  // through unchanged.
  const Case cases[] = {
      {std::nullopt, WebshopTimeForm::Rfc3339, std::nullopt},
      {"2024-05-02T09:15:00+02:00", WebshopTimeForm::Rfc3339, "2024-05-02T09:15:00+02:00"},
      {"2026-12-19T11:54:00+02:00", WebshopTimeForm::Rfc3339, "2026-12-19T11:54:00+02:00"},
      {"2026-12-19T11:56:00+02:00", WebshopTimeForm::Rfc3339, "2026-12-19T09:55:00+00:00"},
      {"2026-12-19T10:03:00", WebshopTimeForm::GmtWithoutOffset, "2026-12-19T09:55:00"},
      {"2026-12-19T09:50:00", WebshopTimeForm::GmtWithoutOffset, "2026-12-19T09:50:00"},
      {"gisteren", WebshopTimeForm::GmtWithoutOffset, "gisteren"},
  };
  for (const Case& c : cases) {
    WebshopRunState run;
    run.cursor = c.seen;
    EXPECT_EQ(webshop_next_cursor(run, *started, c.form), c.next) << c.seen.value_or("none");
  }
}

TEST(WebshopOrderText, LaterTimeComparesPointsInTime) {
  // The time held so far, which may be absent, and the newly read one, which is a plain string
  // whose empty value means that the order had none.
  struct Case {
    std::optional<std::string> a;
    std::string b;
    std::optional<std::string> later;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T10:00:00+02:00", "", "2024-05-01T10:00:00+02:00"},
      {std::nullopt, "", std::nullopt},
      // 09:00Z is after 10:00+02:00 (08:00Z), though it sorts before it as text.
      {"2024-05-01T10:00:00+02:00", "2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z"},
      {"2024-05-01T09:00:00Z", "2024-05-01T10:00:00+02:00", "2024-05-01T09:00:00Z"},
      // GMT times without an offset, as WooCommerce writes them.
      {"2024-05-01T10:00:00", "2024-05-01T09:59:59", "2024-05-01T10:00:00"},
      {"2024-05-01T10:00:00", "2024-05-02T00:00:00", "2024-05-02T00:00:00"},
      // An unreadable text never replaces a readable one.
      {"2024-05-01T10:00:00Z", "gisteren", "2024-05-01T10:00:00Z"},
      {"gisteren", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webshop_later_time(c.a, c.b), c.later) << c.a.value_or("-") << " / " << c.b;
  }
}

// Calls store_webshop_order directly on a test ledger, with no shop and no HTTP. The integration
// row from SetUp is the one the stored events belong to.
class StoreWebshopOrderTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (HasFatalFailure()) return;
    exec(
        "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, "
        "created_at, updated_at) VALUES ('ws-int', 'default', 'woocommerce', 'w', x'00', "
        "'2024-01-01', '2024-01-01')");
  }
  // The company can be changed so that a test can provoke a failing write.
  ProviderContext context(std::string company = "default") {
    return ProviderContext{
        *pool(), "ws-int", std::move(company), Json::object(), Json::object(), std::nullopt, false};
  }
  // The same order 77 each time: only the status and the update time vary, so what is stored or
  // skipped depends on those and not on the amounts.
  static WebshopOrder order(const std::string& status, const std::string& updated_at) {
    WebshopOrder o;
    o.external_id = "77";
    o.number = "#77";
    o.date = "2024-05-02T09:15:00";
    o.currency = "EUR";
    o.status = status;
    o.total = *core::Decimal::parse("121.00");
    o.tax = *core::Decimal::parse("21.00");
    o.updated_at = updated_at;
    return o;
  }
  const WebshopBookingConfig config_{"1100", "8000", "1520", AutoConfirmMode::Never};
};

TEST_F(StoreWebshopOrderTest, CountsStoresOncePerStatusAndDraftsOncePerOrder) {
  // One state runs through all steps, so the expected counters are running totals and not counts
  // per step.
  WebshopRunState run;
  const auto ctx = context();
  struct Step {
    std::string status;
    std::string updated_at;
    std::uint64_t processed, skipped;
    std::int64_t drafts;
  };
  // A new status is a new event, a known one is skipped. "pending" gives no draft; "processing"
  // gives the first; "completed" is stored as an event but finds the draft already there. The last
  // step returns to a known status with an older time: it is skipped and must not move the cursor
  // back.
  const std::vector<Step> steps = {
      {"pending", "2024-05-02T09:15:00", 1, 0, 0},
      {"pending", "2024-05-02T09:15:00", 1, 1, 0},  // seen again: skipped
      {"processing", "2024-05-02T10:00:00", 2, 1, 1},
      {"completed", "2024-05-03T10:00:00", 3, 1, 1},  // no second draft
      {"processing", "2024-05-02T10:00:00", 3, 2, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    ASSERT_TRUE(store_webshop_order(ctx, "{}", order(s.status, s.updated_at), config_, "EUR",
                                    "woocommerce", run));
    EXPECT_EQ(run.events_processed, s.processed);
    EXPECT_EQ(run.events_skipped, s.skipped);
    // A draft is an event with both a match status and suggested lines, so events stored without
    // one are not counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = '77' AND "
                    "match_status IS NOT NULL AND suggested_lines_json IS NOT NULL"),
              s.drafts);
  }
  // The cursor is the latest update time seen, not the last one.
  EXPECT_EQ(run.cursor, "2024-05-03T10:00:00");
  // Sorted by event type, so the text does not depend on the order of insertion: three rows for
  // five calls.
  EXPECT_EQ(text("SELECT group_concat(provider || ':' || event_type, ',') FROM (SELECT provider, "
                 "event_type FROM integration_events ORDER BY event_type)"),
            "woocommerce:order.completed,woocommerce:order.pending,woocommerce:order.processing");
}

TEST_F(StoreWebshopOrderTest, AFailedWriteIsStorageAndCountsNothing) {
  WebshopRunState run;
  // The company does not exist, so the write is refused by the database, and the order itself is a
  // valid one.
  auto stored =
      store_webshop_order(context("no-such-company"), "{}", order("paid", "2024-05-02T09:15:00"),
                          config_, "EUR", "shopify", run);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, IntegrationError::Kind::Storage);
  // The counters and the cursor move only once the order is stored. Had the cursor moved first,
  // the next run would filter from this order's time and could pass it by.
  EXPECT_EQ(run.events_processed + run.events_skipped, 0u);
  EXPECT_FALSE(run.cursor);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 0);
}

}  // namespace
}  // namespace tallvane::integrations
