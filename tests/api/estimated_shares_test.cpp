// The heavy reads and exports other than the open items through the real
// server: each takes a share of the byte budget estimated from the
// company's lines before it builds; while another caller's share leaves too
// little it waits, and answers once that share is given back, or is refused
// with the coded 503 past the wait bound; every share comes back once the
// answer has gone out, the estimate not counted beside the answer's own hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "answer_waits.hpp"
#include "api/admission/read_estimates.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

constexpr std::uint64_t kEstimateBudget = 1024 * 1024;
// Bookings of two lines each: 20,000 lines, so that even the routes that hold
// least per line (8 bytes) estimate more than the room another share leaves.
constexpr int kEstimateBookings = 10000;
constexpr std::uint64_t kEstimateRoom = 100 * 1024;

class EstimatedSharesTest : public ApiTest {
 protected:
  void start_with_wait(std::chrono::milliseconds wait) {
    add_user("boss", {{"default", "Admin"}}, {"default"});
    token_ = add_session("boss");
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '1000', 'Kas', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss')");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'MEMO', 'Memoriaal', 'Memorial')");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) SELECT 'default', 1000 + i, 'MEMO', 'Kasverkoop', 3, 2024, "
        "'2024-03-01' FROM n",
        {std::int64_t{kEstimateBookings}});
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit) "
        "SELECT company_id, id, 1, '1000', '2024-03-01', 'regel', '10.00', 'Debit' "
        "FROM transactions WHERE company_id = 'default' "
        "UNION ALL SELECT company_id, id, 2, '8000', '2024-03-01', 'regel', '10.00', 'Credit' "
        "FROM transactions WHERE company_id = 'default'");
    HeavyReads::Limits limits;
    limits.wait = wait;
    heavy_reads_ = std::make_shared<HeavyReads>(limits);
    memory_budget_ = std::make_shared<MemoryBudget>(shared_budget(kEstimateBudget, wait));
    start();
    // Another caller's read holds all but a little room.
    held_ = memory_budget_->take(kEstimateBudget - kEstimateRoom).share;
    ASSERT_NE(held_, nullptr);
  }

  MemoryBudget& budget() { return *memory_budget_; }

  std::string token_;
  std::shared_ptr<void> held_;
};

struct EstimatedRoute {
  const char* name;
  const char* target;
};
constexpr EstimatedRoute kEstimatedRouteCases[] = {
    {"search", "/api/v1/search?q=Kasverkoop"},
    {"action items", "/api/v1/action-items"},
    {"anomalies", "/api/v1/anomalies"},
    {"trial balance", "/api/v1/reports/trial-balance"},
    {"transaction search", "/api/v1/transactions?search=Kasverkoop"},
    {"full export", "/api/v1/exports/full"},
    {"audit file", "/api/v1/xaf/export?year=2024"},
};

TEST_F(EstimatedSharesTest, EachHeavyReadAndExportWaitsForItsEstimateAndAnswersOnceItIsFree) {
  start_with_wait(std::chrono::seconds(60));
  if (HasFatalFailure()) return;
  for (const EstimatedRoute& c : kEstimatedRouteCases) {
    SCOPED_TRACE(c.name);
    if (held_ == nullptr) held_ = budget().take(kEstimateBudget - kEstimateRoom).share;
    ASSERT_NE(held_, nullptr);
    auto waiting = std::async(std::launch::async, [&] { return as(token_, "GET", c.target); });
    ASSERT_TRUE(comes_true([&] { return budget().waiting() == 1; }))
        << "answered without waiting for its share: " << waiting.get().status;
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    held_.reset();
    const http::ClientResponse answered = waiting.get();
    EXPECT_EQ(answered.status, 200) << answered.body.substr(0, 300);
    EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; }))
        << "still lent after the answer: " << budget().lent();
  }
}

TEST_F(EstimatedSharesTest, AReadWhoseEstimateDoesNotComePastTheWaitIsRefusedAsBusy) {
  start_with_wait(std::chrono::milliseconds(200));
  if (HasFatalFailure()) return;
  for (const char* target : {"/api/v1/search?q=Kasverkoop", "/api/v1/exports/full"}) {
    SCOPED_TRACE(target);
    const http::ClientResponse refused = as(token_, "GET", target);
    EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 300);
    EXPECT_EQ(answer_error_key(refused), "error.report.busy");
    EXPECT_TRUE(refused.headers.get("retry-after").has_value());
    EXPECT_EQ(budget().waiting(), 0u);
  }
  held_.reset();
  EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; }));
  EXPECT_EQ(as(token_, "GET", "/api/v1/search?q=Kasverkoop").status, 200);
  EXPECT_TRUE(comes_true([&] { return budget().lent() == 0; }));
}

TEST(EstimatedBytesPerLine, NameTheHeavyRoutesAndLeaveTheOpenItemsTheirOwn) {
  struct Case {
    const char* method;
    const char* path;
    bool estimated;
  };
  const Case cases[] = {
      {"GET", "/api/v1/search", true},
      {"HEAD", "/api/v1/action-items", true},
      {"GET", "/api/v1/anomalies", true},
      {"POST", "/api/v1/custom-reports/preview", true},
      {"GET", "/api/v1/reports/trend", true},
      {"GET", "/api/v1/exports/full", true},
      {"GET", "/api/v1/exports/accountant", true},
      {"GET", "/api/v1/xaf/export", true},
      {"GET", "/api/v1/annual-report/pdf", true},
      {"GET", "/api/v1/bank/open-items", false},
      {"GET", "/api/v1/bank/open-items/summary", false},
      {"GET", "/api/v1/reports/missing-bookings", false},
      {"GET", "/api/v1/relations", false},
      {"POST", "/api/v1/search", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimated_bytes_per_line(c.method, c.path) > 0, c.estimated)
        << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
