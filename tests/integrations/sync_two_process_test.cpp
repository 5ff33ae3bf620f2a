// Two processes running the integrations loop on one database file at once:
// each due integration is synced by one of them, once; each draft is booked
// once; the bank and revenue accounts hold exactly what the feed paid.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "support/fake_provider.hpp"
#include "support/ledger_fixture.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

#ifdef TALLVANE_SYNC_WORKER

namespace tallvane::integrations {
namespace {

using core::json::Json;

class SyncTwoProcessTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Stops when the base set-up failed, since a fatal assertion there does not end this function
    // by itself.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
  }
};

TEST_F(SyncTwoProcessTest, TwoProcessesSyncEachIntegrationOnceAndBookEachDraftOnce) {
  const std::string token = "two-process-feed-token";
  // The confidences differ on purpose: with the mode "always" used below, high, medium and low
  // drafts are all booked. The amounts add up to 1434.21.
  const std::vector<testing::FeedEvent> events = {
      {"p-1", "2024-04-02", "121.00", "Bouwcentrum Noord BV", "high"},
      {"p-2", "2024-04-09", "60.50", "Bakkerij De Korenschoof BV", "medium"},
      {"p-3", "2024-05-14", "18.15", "Jansen BV", "low"},
      {"p-4", "2024-06-30", "1234.56", "Verhuur Oost BV", "high"}};
  testing::FakeFeed feed(token, events);
  feed.set_delay(std::chrono::milliseconds(100));  // long enough for the passes to overlap

  IntegrationContext ctx;
  ctx.pool = pool();
  ctx.master_key.fill(0x3c);
  // The registry stays empty because this process only creates the rows. The syncing is done by
  // the two workers.
  ctx.registry = std::make_shared<ProviderRegistry>();
  constexpr int kIntegrations = 5;
  for (int i = 0; i < kIntegrations; ++i) {
    // All five integrations read the same feed, so the same external ids arrive five times and
    // must be kept per integration. None has synced yet, which makes each of them due at once.
    NewIntegration n;
    n.company_id = "default";
    n.provider = "fakefeed";
    n.name = "feed " + std::to_string(i);
    n.config = Json{{"mock_base_url", feed.base_url()}, {"auto_confirm_mode", "always"}};
    n.credentials = Json{{"token", token}};
    n.sync_journal_id = "BANK";
    ASSERT_TRUE(create_integration(ctx, n));
  }

  std::string key_hex;
  for (const std::uint8_t byte : ctx.master_key) key_hex += fmt::format("{:02x}", byte);
  testing::TempDir work;
  // Both workers get the same database, key and number of passes, so neither has a share of the
  // integrations assigned to it. Only what they find in the database keeps them apart.
  const testing::ProcessOptions options{TALLVANE_SYNC_WORKER,
                                        work.path(),
                                        {{"TALLVANE_SYNC_DB", db_path().string()},
                                         {"TALLVANE_SYNC_KEY", key_hex},
                                         {"TALLVANE_SYNC_PASSES", "2"}},
                                        work.path() / "worker.log"};
  testing::TallvaneProcess one(options);
  // Started before the first is waited for; otherwise the two would run one after the other and
  // never compete.
  testing::TallvaneProcess two(options);
  ASSERT_EQ(one.wait_exit(std::chrono::seconds(120)), 0) << one.standard_error();
  ASSERT_EQ(two.wait_exit(std::chrono::seconds(120)), 0) << two.standard_error();

  // Rounds up to pages of two events: 4 events give (4 + 1) / 2 = 2 pages, so 10 requests for five
  // integrations. A repeated sync would show up here as extra requests even if it stored nothing.
  const std::int64_t pages_per_sync = (static_cast<std::int64_t>(events.size()) + 1) / 2;
  EXPECT_EQ(feed.requests(), kIntegrations * pages_per_sync);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs"), kIntegrations);
  // Five runs in total could still be one integration synced twice and another missed; the
  // distinct count excludes that.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT integration_id) FROM integration_runs"), kIntegrations);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations WHERE last_sync_status = 'ok' AND "
                  "sync_lease_owner IS NULL"),
            kIntegrations);
  const std::int64_t drafts = kIntegrations * static_cast<std::int64_t>(events.size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'auto_booked'"),
            drafts);
  // Events without a transaction are NULL and not counted, so 5 * 4 = 20 means a separate booking
  // for each draft. The count after it catches bookings that belong to no event.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT transaction_id) FROM integration_events"), drafts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'BANK'"), drafts);

  core::Decimal paid;
  for (const auto& e : events) paid = paid + testing::dec(e.amount);
  // Checks both sides of the entries, since a correct bank total says nothing about the revenue
  // lines. Each must come to 1434.21 * 5 = 7171.05.
  for (const auto& [account, side] : {std::pair{"1100", "Debit"}, std::pair{"8000", "Credit"}}) {
    SCOPED_TRACE(account);
    core::Decimal booked;
    auto rows = db().query(
        "SELECT l.amount FROM transaction_lines l JOIN transactions t ON t.company_id = "
        "l.company_id AND t.id = l.transaction_id WHERE t.journal_id = 'BANK' AND "
        "l.account_id = ?1 AND l.debit_credit = ?2",
        {storage::Value(std::string(account)), storage::Value(std::string(side))});
    ASSERT_TRUE(rows);
    // Added up as decimals here because SUM in SQLite turns non-integer amounts into floating
    // point, which could miss the exact comparison below.
    for (const auto& row : *rows) booked = booked + testing::dec(row.str(0));
    EXPECT_EQ(booked, paid * core::Decimal::from_int(kIntegrations));
  }
}

}  // namespace
}  // namespace tallvane::integrations

#endif
