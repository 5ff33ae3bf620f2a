// Two year-end closes of the same year started together: the second waits
// for the first and finds its bookings, so the year is closed once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "companies/year_end_close.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::companies {
namespace {

using tallvane::testing::C;
using tallvane::testing::D;

class YearEndRaceTest : public tallvane::testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    const char* accounts[][3] = {
        {"0500", "Eigen vermogen", "Balance"},
        {"1000", "Kas", "Balance"},
        {"1300", "Debiteuren", "Balance"},
        {"4000", "Kosten", "ProfitLoss"},
        {"8000", "Omzet", "ProfitLoss"},
        {"99997", "Resultaat vorig jaar", "Balance"},
        {"99998", "Resultaat lopend jaar", "Balance"},
    };
    for (const auto& a : accounts) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?2, ?3)",
          {std::string(a[0]), std::string(a[1]), std::string(a[2])});
    }
    exec(
        "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')");
    // A profit of 600.00 in 2024.
    for (const storage::Transaction& t :
         {tallvane::testing::booking("MEMO", "2024-01-02", "Inbreng",
                                     {{"1000", "5000.00", D}, {"0500", "5000.00", C}}),
          tallvane::testing::booking("MEMO", "2024-03-10", "Verkoop",
                                     {{"1300", "1000.00", D}, {"8000", "1000.00", C}}),
          tallvane::testing::booking("MEMO", "2024-05-20", "Kosten",
                                     {{"4000", "400.00", D}, {"1000", "400.00", C}})}) {
      auto id = storage::insert_transaction(db(), t);
      ASSERT_TRUE(id) << id.error().display();
    }
  }
};

TEST_F(YearEndRaceTest, TwoClosesStartedTogetherBookOnce) {
  auto holder = pool()->acquire();
  auto first = pool()->acquire();
  auto second = pool()->acquire();
  ASSERT_TRUE(holder && first && second);
  // Both closes start while another writer holds the lock, and race for it
  // when it is let go.
  ASSERT_TRUE((**holder).exec_script("BEGIN IMMEDIATE"));
  storage::Result<CloseYearOutcome> a;
  storage::Result<CloseYearOutcome> b;
  {
    std::jthread other([&] { a = close_year(**first, "default", 2024, {}); });
    tallvane::testing::run_behind_write_lock(
        **second, [&](storage::Connection& c) { b = close_year(c, "default", 2024, {}); },
        [&] { ASSERT_TRUE((**holder).exec_script("ROLLBACK")); }, "second close");
  }
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_NE(a->reused_memo, b->reused_memo);
  EXPECT_EQ(a->result_booking_id, b->result_booking_id);
  EXPECT_EQ(a->net_result.to_string(), "600.00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' "
                  "AND description LIKE 'Year-end closing 2024%'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' "
                  "AND description LIKE 'Opening balance 2025%'"),
            1);
}

}  // namespace
}  // namespace tallvane::companies
