// Corrections with a target book the difference once: a second server on the
// same database file is turned away by the first's hold on it, and the same
// capital and stock corrections sent at the same time make one booking of
// each; every other request measures that booking and finds nothing to
// correct.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/shared_database_servers.hpp"
#include "support/tallvane_process.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kCapitalCorrectionTarget =
    "/api/v1/annual-report/capital-mutations/book-correction";
const std::string kStockCorrectionTarget =
    "/api/v1/annual-report/capital-mutations/book-voorraadmutation";

class CorrectionsOnceTest : public testing::SharedDatabaseServers {
 protected:
  void SetUp() override {
    SharedDatabaseServers::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the script below would still run on a half-prepared fixture.
    if (HasFatalFailure()) return;
    // The capital request names only the stakeholder, so this row is what ties `dirk` to account
    // K0500; the other three accounts are named in the requests themselves. No bookings are added
    // here, so each correction's difference is its whole target.
    ASSERT_TRUE(open_db()->exec_script(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', 'K0500', 'Kapitaal', 'Balance'), "
        "('default', 'K1100', 'Bank', 'Balance'), ('default', 'K3000', 'Voorraad', 'Balance'), "
        "('default', 'K7000', 'Kostprijs', 'ProfitLoss');"
        "INSERT INTO stakeholders (id, company_id, name, capital_account_id) "
        "VALUES ('dirk', 'default', 'Dirk', 'K0500');"));
  }
};

TEST_F(CorrectionsOnceTest, ASecondServerIsTurnedAwayAndCorrectionsAtOnceBookEachDifferenceOnce) {
  std::unique_ptr<testing::TallvaneProcess> one;
  start_first_refusing_second(one);
  if (HasFatalFailure()) return;

  const std::string capital =
      R"({"fiscal_year":2026,"stakeholder_id":"dirk","target_opening_balance":"5000.00",)"
      R"("offset_account_id":"K1100"})";
  const std::string stock =
      R"({"fiscal_year":2026,"voorraad_account_id":"K3000","kostprijs_account_id":"K7000",)"
      R"("target_closing_balance":"750.00"})";
  constexpr int kRequestsPerServer = 8;  // as many as two servers were sent
  // Declared after the two bodies, which the tasks hold by reference: a future from std::async
  // waits for its task when destroyed, so an early return by ASSERT cannot free the strings under
  // a running request.
  std::vector<std::future<testing::HttpAnswer>> requests;
  for (int i = 0; i < 2 * kRequestsPerServer; ++i) {
    const std::uint16_t port = ports_[0];
    // The kinds alternate in pairs, so equal and different corrections overlap: i = 0 and 1 send
    // capital, 2 and 3 stock, 4 and 5 capital again. Sixteen requests give eight of each.
    const bool of_capital = (i / 2) % 2 == 0;
    requests.push_back(std::async(std::launch::async, [this, port, of_capital, &capital, &stock] {
      return testing::http_request(port, "POST",
                                   of_capital ? kCapitalCorrectionTarget : kStockCorrectionTarget,
                                   {{"x-session-id", token_}, {"content-type", "application/json"}},
                                   of_capital ? capital : stock);
    }));
  }
  int booked = 0;
  for (auto& r : requests) {
    const testing::HttpAnswer answer = r.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body);
    if (body["status"] == "booked") {
      ++booked;
    } else {
      EXPECT_EQ(body["status"], "no-op") << answer.body;
    }
  }
  EXPECT_EQ(booked, 2);
  // Counts the company's whole set of bookings, so an extra one on other accounts would show as
  // well.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 2);
  // Checks side and amount: raising capital from nothing to 5000.00 is a credit, raising stock to
  // 750.00 a debit. The offset lines on K1100 and K7000 are not matched.
  EXPECT_EQ(
      count_rows("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                 "((account_id = 'K0500' AND amount = '5000.00' AND debit_credit = 'Credit') "
                 "OR (account_id = 'K3000' AND amount = '750.00' AND debit_credit = 'Debit'))"),
      2);
}

}  // namespace
}  // namespace tallvane::web
