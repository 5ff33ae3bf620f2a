// A sync process killed with SIGKILL inside a page's transaction, between two
// pages, or between two confirmations: after a restart (the dead run's lease
// expired) and a sync, the events are the feed once and every confirmed draft
// has exactly one booking.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/confirm.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "support/fake_provider.hpp"
#include "support/fake_provider_connector.hpp"
#include "support/ledger_fixture.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

#ifdef TALLVANE_SYNC_WORKER

namespace tallvane::integrations {
namespace {

using core::json::Json;

// One fail point together with the state the database must show right after the kill. The two
// counts also fix what is left to do: 3 events and 0 booked leave 4 of the 7 payments to fetch,
// while 7 and 2 leave nothing to fetch and five drafts to confirm.
struct CrashCase {
  // Handed to the worker unchanged, looked for in its error output after "killed at ", and turned
  // into the name of the test.
  std::string fail_point;
  bool confirm;                     // the worker confirms after its sync
  std::int64_t events_after_crash;  // what the dead process left
  std::int64_t booked_after_crash;
};

class SyncCrashTest : public testing::LedgerTest,
                      public ::testing::WithParamInterface<CrashCase> {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check
    // db() would be used on a half-built fixture.
    if (HasFatalFailure()) return;
    tallvane::testing::allow_test_services(db());
  }
};

TEST_P(SyncCrashTest, ARestartAndASyncLeaveTheFeedOnceAndEachDraftBookedOnce) {
  const CrashCase& c = GetParam();
  constexpr int kPayments = 7;  // pages of 3: 3, 3, 1
  testing::FakeProvider fake;
  fake.serve_feed("/payments", "items", "crash-key");
  core::Decimal paid;
  for (int i = 1; i <= kPayments; ++i) {
    // Each payment gets its own amount, 101.01 up to 107.07, 728.28 together. Booking p-1 twice
    // and p-2 never would keep the number of bookings right but give 727.27.
    const std::string amount = fmt::format("{}.{:02}", 100 + i, i);
    paid = paid + testing::dec(amount);
    fake.add_item(testing::fake_payment(fmt::format("p-{}", i), amount, amount,
                                        fmt::format("2024-05-{:02}T09:00:00Z", i), "Order"));
  }

  IntegrationContext ctx;
  ctx.pool = pool();
  ctx.master_key.fill(0x6d);
  auto registry = std::make_shared<ProviderRegistry>();
  // Pages of 3 here match the page size passed to the worker, so the run after the restart cuts
  // the feed as the killed one did.
  registry->register_provider(
      std::make_shared<testing::PagedPaymentConnector>("mollie", ProviderClientFactory{}, 3));
  ctx.registry = registry;
  NewIntegration n;
  n.company_id = "default";
  n.provider = "mollie";
  n.name = "crash";
  // No auto_confirm_mode is set, so a sync leaves its drafts pending and bookings come only from
  // explicit confirmations, the worker's or those of the loop below.
  n.config = Json{{"mock_base_url", fake.base_url()},
                  {"bank_mollie_account_id", "1100"},
                  {"default_revenue_account_id", "8000"}};
  n.credentials = Json{{"api_key", "crash-key"}};
  n.sync_journal_id = "BANK";
  auto id = create_integration(ctx, n);
  ASSERT_TRUE(id) << id.error().detail;

  std::string key_hex;
  // Two digits per byte, zero-padded, so that a byte below 0x10 would not shorten the key. The
  // worker needs this same key to open the credentials stored above.
  for (const std::uint8_t byte : ctx.master_key) key_hex += fmt::format("{:02x}", byte);
  testing::TempDir work;
  testing::TallvaneProcess worker(
      testing::ProcessOptions{TALLVANE_SYNC_WORKER,
                              work.path(),
                              {{"TALLVANE_SYNC_DB", db_path().string()},
                               {"TALLVANE_SYNC_KEY", key_hex},
                               {"TALLVANE_SYNC_CONNECTOR", "payments"},
                               {"TALLVANE_SYNC_PAGE_SIZE", "3"},
                               {"TALLVANE_SYNC_CONFIRM", c.confirm ? "1" : "0"},
                               {"TALLVANE_SYNC_FAIL_POINT", c.fail_point}},
                              work.path() / "worker.log"});
  EXPECT_EQ(worker.wait_exit(std::chrono::seconds(120)), -1);  // ended by its signal
  // The exit value alone would also fit a death by some other signal. This message ties it to the
  // requested fail point, and the test stops here without it because the counts below would mean
  // nothing.
  ASSERT_NE(worker.standard_error().find("killed at " + c.fail_point), std::string::npos)
      << worker.standard_error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), c.events_after_crash);
  // Bookings are counted from both sides, events that carry a transaction and transactions in the
  // journal. A kill that separated the two would make one of the counts differ.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE transaction_id IS NOT NULL"),
            c.booked_after_crash);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'BANK'"),
            c.booked_after_crash);

  // The restart: the dead run's lease has expired by then.
  const core::ManualClock later(
      core::Timestamp::from_system(std::chrono::system_clock::now() + std::chrono::minutes(11)));
  SyncRunOptions options;
  options.clock = &later;
  auto synced = run_integration_sync(ctx, *id, "default", kManualTrigger, options);
  ASSERT_TRUE(synced) << sync_failure_key(synced.error());
  // Events stored before the kill are not counted again: 7 - 3 = 4 for the first two cases and 7 -
  // 7 = 0 for the last.
  EXPECT_EQ(synced->events_processed, static_cast<std::uint64_t>(kPayments - c.events_after_crash));
  // Picks up what the dead worker left unconfirmed: all seven drafts after a kill during the sync,
  // five after the one between confirmations. Drafts it had already booked are no longer pending
  // and are not confirmed twice.
  auto pending = db().query(
      "SELECT id FROM integration_events WHERE match_status = 'pending_review' ORDER BY id");
  ASSERT_TRUE(pending);
  for (const auto& row : *pending) {
    auto confirmed = confirm_integration_draft(*pool(), "default", row.str(0), std::nullopt, false);
    ASSERT_TRUE(confirmed) << confirmed.error().detail;
  }

  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), kPayments);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT external_id) FROM integration_events"), kPayments);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'confirmed'"),
            kPayments);
  // COUNT(DISTINCT) skips NULL, so seven means that every event has a transaction and no two share
  // one. The next count rules out an extra booking that no event points to.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT transaction_id) FROM integration_events"), kPayments);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'BANK'"), kPayments);
  core::Decimal booked;
  auto lines = db().query(
      "SELECT l.amount FROM transaction_lines l JOIN transactions t ON t.company_id = "
      "l.company_id AND t.id = l.transaction_id WHERE t.journal_id = 'BANK' AND "
      "l.account_id = '1100' AND l.debit_credit = 'Debit'");
  ASSERT_TRUE(lines);
  for (const auto& row : *lines) booked = booked + testing::dec(row.str(0));
  EXPECT_EQ(booked, paid);
}

// The first two cases both expect 3 events, exactly one full page: whatever the second page had
// begun must be rolled back, not half kept.
INSTANTIATE_TEST_SUITE_P(FailPoints, SyncCrashTest,
                         ::testing::Values(CrashCase{"row:2:1", false, 3, 0},
                                           CrashCase{"page:1", false, 3, 0},
                                           CrashCase{"confirm:2", true, 7, 2}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           // Test names cannot hold a colon, so "row:2:1" becomes "row_2_1". The
                           // results must stay distinct, or the suite cannot be registered.
                           std::string name;
                           for (const char ch : info.param.fail_point)
                             name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace tallvane::integrations

#endif
