// Corrections with a target book the difference once across processes: two
// servers on one database file, each sent the same capital and stock
// corrections at the same time, make one booking of each; every other
// request measures that booking and finds nothing to correct.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kCapitalCorrectionTarget =
    "/api/v1/annual-report/capital-mutations/book-correction";
const std::string kStockCorrectionTarget =
    "/api/v1/annual-report/capital-mutations/book-voorraadmutation";

class CorrectionsOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.mkdir("work");
    db_file_ = work_ / "data" / "tallvane.db";
    // First start: the server makes, migrates and seeds its database.
    testing::TallvaneProcess first(options(ports_[0]));
    ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log() << first.standard_error();
    ASSERT_EQ(first.stop(), 0);
    auto conn = storage::Connection::open(db_file_.string());
    ASSERT_TRUE(conn) << conn.error().display();
    token_ = testing::add_admin_session(**conn);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE((*conn)->exec_script(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', 'K0500', 'Kapitaal', 'Balance'), "
        "('default', 'K1100', 'Bank', 'Balance'), ('default', 'K3000', 'Voorraad', 'Balance'), "
        "('default', 'K7000', 'Kostprijs', 'ProfitLoss');"
        "INSERT INTO stakeholders (id, company_id, name, capital_account_id) "
        "VALUES ('dirk', 'default', 'Dirk', 'K0500');"));
  }

  testing::ProcessOptions options(std::uint16_t port) const {
    return testing::ProcessOptions{
        testing::tallvane_binary(),
        work_,
        {{"PORT", std::to_string(port)}, {"DATABASE_URL", "sqlite:" + db_file_.string()}},
        db_file_.parent_path() / "tallvane.log"};
  }
  std::int64_t count_rows(std::string_view sql) const {
    auto conn = storage::Connection::open(db_file_.string());
    if (!conn) return -1;
    auto row = (*conn)->query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  testing::TempDir root_;
  fs::path work_;
  fs::path db_file_;
  std::string token_;
  std::uint16_t ports_[2] = {testing::free_loopback_port(), testing::free_loopback_port()};
};

TEST_F(CorrectionsOnceTest, TwoServersCorrectingAtOnceBookEachDifferenceOnce) {
  testing::TallvaneProcess one(options(ports_[0]));
  testing::TallvaneProcess two(options(ports_[1]));
  ASSERT_TRUE(one.wait_for_log("Server listening on")) << one.new_log() << one.standard_error();
  ASSERT_TRUE(two.wait_for_log("Server listening on")) << two.new_log() << two.standard_error();
  ASSERT_TRUE(testing::wait_for_port(ports_[0]) && testing::wait_for_port(ports_[1]));

  const std::string capital =
      R"({"fiscal_year":2026,"stakeholder_id":"dirk","target_opening_balance":"5000.00",)"
      R"("offset_account_id":"K1100"})";
  const std::string stock =
      R"({"fiscal_year":2026,"voorraad_account_id":"K3000","kostprijs_account_id":"K7000",)"
      R"("target_closing_balance":"750.00"})";
  constexpr int kRequestsPerServer = 8;
  std::vector<std::future<testing::HttpAnswer>> requests;
  for (int i = 0; i < 2 * kRequestsPerServer; ++i) {
    const std::uint16_t port = ports_[i % 2];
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
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 2);
  EXPECT_EQ(
      count_rows("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                 "((account_id = 'K0500' AND amount = '5000.00' AND debit_credit = 'Credit') "
                 "OR (account_id = 'K3000' AND amount = '750.00' AND debit_credit = 'Debit'))"),
      2);
}

}  // namespace
}  // namespace tallvane::web
