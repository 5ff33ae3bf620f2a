// The year's depreciation books once: a second server on the same database
// file is turned away by the first's hold on it, postings sent at the same
// time make one booking, and a server
// killed outright during the posting of a large register leaves none or one
// posted (what it left half-built, held, is gone after the restart), after
// which the next posting ends with exactly one.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/shared_database_servers.hpp"
#include "support/tallvane_process.hpp"

namespace tallvane::web {
namespace {

using json = nlohmann::ordered_json;

const std::string kPostDepreciationTarget =
    "/api/v1/annual-report/fixed-assets/post-depreciation?year=2026";

class DepreciationOnceTest : public testing::SharedDatabaseServers {
 protected:
  void SetUp() override {
    SharedDatabaseServers::SetUp();
    if (HasFatalFailure()) return;
    // The accounts and the MEMO journal use INSERT OR REPLACE, so the script also succeeds where
    // the database already has rows with these ids.
    ASSERT_TRUE(open_db()->exec_script(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', '44400', 'Afschrijvingskosten', 'ProfitLoss'), "
        "('default', '00400', 'Cumulatieve afschrijving', 'Balance');"
        "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial');"));
  }

  // Counts bookings whether or not `is_posted` is set, so one left half-built counts too. The kill
  // test relies on this after the restart.
  std::int64_t postings() const {
    return count_rows(
        "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND fiscal_year = 2026 "
        "AND journal_id = 'MEMO'");
  }
  testing::HttpAnswer post_depreciation(std::uint16_t port) const {
    return testing::http_request(port, "POST", kPostDepreciationTarget, {{"x-session-id", token_}});
  }
};

TEST_F(DepreciationOnceTest, ASecondServerIsTurnedAwayAndPostingsAtOnceBookTheYearOnce) {
  // Each asset takes a different path to its 2026 share. The van: (38500 - 6500) / 5 = 6400 a
  // year, ten months from March, 5333.33. The laptop: 1349 / 36 a month, four months, 149.89. The
  // building: 240000 / 30 = 8000.00 for a full year. The machine: 2400 a year, six months up to
  // its disposal, 1200.00. Together 14683.22, the total expected below.
  ASSERT_TRUE(open_db()->exec_script(
      "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
      "depreciation_years, disposed_date, residual_value) VALUES "
      "('van', 'default', 'Bestelbus', '2026-03-14', '38500.00', 5, NULL, '6500.00'), "
      "('laptop', 'default', 'Laptop', '2026-09-02', '1349.00', 3, NULL, '0'), "
      "('building', 'default', 'Pand', '2019-07-01', '420000.00', 30, NULL, '180000.00'), "
      "('machine', 'default', 'Machine', '2023-04-20', '12000.00', 5, '2026-06-30', '0');"));
  std::unique_ptr<testing::TallvaneProcess> one;
  start_first_refusing_second(one);
  if (HasFatalFailure()) return;

  constexpr int kPostsPerServer = 8;
  std::vector<std::future<testing::HttpAnswer>> posts;
  for (int i = 0; i < 2 * kPostsPerServer; ++i) {
    const std::uint16_t port = ports_[0];
    posts.push_back(
        std::async(std::launch::async, [this, port] { return post_depreciation(port); }));
  }
  int posted = 0;
  std::vector<std::int64_t> numbers;
  for (auto& p : posts) {
    const testing::HttpAnswer answer = p.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body);
    if (body["status"] == "posted") {
      ++posted;
      EXPECT_EQ(body["total_depreciation"], "14683.22");
    } else {
      EXPECT_EQ(body["status"], "already_posted") << answer.body;
    }
    // An answer of `already_posted` must carry an id too, that of the booking that stands, so the
    // ids can be compared whichever request won.
    numbers.push_back(body["transaction_id"].get<std::int64_t>());
  }
  EXPECT_EQ(posted, 1);
  for (std::int64_t n : numbers) EXPECT_EQ(n, numbers.front());
  EXPECT_EQ(postings(), 1);
}

TEST_F(DepreciationOnceTest, AServerKilledDuringALargePostingLeavesNoneOrOne) {
  // Must stay equal to the literal 10000 in the SQL below, as the line counts are worked out from
  // it.
  constexpr std::int64_t kAssets = 10000;
  // Five years from 2024-01-01 cover 2026 in full for every asset, and no price is zero (1001.00
  // up to 11000.00), so each asset has an amount to book: 200.20 for the first.
  ASSERT_TRUE(open_db()->exec_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
      "depreciation_years, residual_value) "
      "SELECT 'fa-' || i, 'default', 'Activum ' || i, '2024-01-01', (1000 + i) || '.00', 5, '0' "
      "FROM n;"));
  {
    testing::TallvaneProcess server(options(ports_[0]));
    ASSERT_TRUE(server.wait_for_log("Server listening on")) << server.new_log();
    ASSERT_TRUE(testing::wait_for_port(ports_[0]));
    // A connection of the test's own sees the server's lines only once they are committed, so a
    // count above zero means they are stored in the database.
    auto watcher = open_db();
    ASSERT_TRUE(watcher);
    auto request = std::async(std::launch::async, [this] { return post_depreciation(ports_[0]); });
    // Kill as soon as some of the booking's lines are stored, or after a while.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The one-millisecond wait paces the polling and also ends the loop once the request is
    // answered. In that case the kill comes after the posting, which the checks below allow for.
    while (std::chrono::steady_clock::now() < give_up &&
           request.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      auto lines = watcher->query_one(
          "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'");
      // A failed query or a missing row counts as not yet, and the loop polls again.
      if (lines && *lines && (**lines).int64(0) > 0) break;
    }
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    // The process must be gone before the restart below, which uses the same port and database
    // file.
    server.wait_exit();
    // The answer is dropped: the kill may have cut it off, so its status proves nothing.
    request.get();
  }
  // Unlike postings(), this counts only finished bookings, since a half-built one may still be in
  // the table at this point.
  const std::int64_t after_kill = count_rows(
      "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND fiscal_year = 2026 "
      "AND journal_id = 'MEMO' AND is_posted = 1");
  // Where the kill lands differs from run to run, so the test report keeps which outcome this run
  // met.
  RecordProperty("postings_after_kill", std::to_string(after_kill));
  RecordProperty("lines_after_kill", std::to_string(count_rows(
      "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'")));
  EXPECT_TRUE(after_kill == 0 || after_kill == 1) << after_kill;
  // A finished booking has two lines for each asset, so this is 0 or 20000; any other number would
  // mean a booking marked posted with lines missing or extra.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transaction_lines tl JOIN transactions t ON "
                       "t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE "
                       "tl.company_id = 'default' AND t.is_posted = 1"),
            after_kill * 2 * kAssets);

  testing::TallvaneProcess restarted(options(ports_[0]));
  ASSERT_TRUE(restarted.wait_for_log("Server listening on")) << restarted.new_log();
  ASSERT_TRUE(testing::wait_for_port(ports_[0]));
  // The start-up sweep, beside the serving, removed what the kill left half-built.
  ASSERT_TRUE(restarted.wait_for_log("Recovery at start-up finished")) << restarted.new_log();

  // Counted without `is_posted` this time: equal to the posted count from before the restart, so
  // no held booking is left and a finished one was not removed.
  EXPECT_EQ(postings(), after_kill);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"),
            after_kill * 2 * kAssets);
  const testing::HttpAnswer answer = post_depreciation(ports_[0]);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Both outcomes of the kill meet here: a booking that survived is reported, otherwise this
  // request makes it, and the counts below are the same either way.
  EXPECT_EQ(json::parse(answer.body)["status"], after_kill == 1 ? "already_posted" : "posted");
  EXPECT_EQ(postings(), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"),
            2 * kAssets);
}

}  // namespace
}  // namespace tallvane::web
