// Two year-end closes of the same year started together: the second waits
// for the first and finds its bookings, so the year is closed once. The
// close gives the write turn back while it reads, and a failure or a stop
// reopens the year.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "companies/year_end_close.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/slice_scope.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::companies {
namespace {

using tallvane::testing::C;
using tallvane::testing::D;

// Books 1000.00 of revenue and 400.00 of costs in 2024, so each close below must arrive at a net
// result of 600.00. The deposit of 5000.00 touches only balance accounts and must not count
// towards that result.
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
  // Each party needs its own connection: the lock is held between connections, so closes sharing
  // one could not block each other.
  auto holder = pool()->acquire();
  auto first = pool()->acquire();
  auto second = pool()->acquire();
  ASSERT_TRUE(holder && first && second);
  // Both closes start while another writer holds the lock, and race for it
  // when it is let go.
  ASSERT_TRUE((**holder).exec_script("BEGIN IMMEDIATE"));
  // Declared outside the block because both closes write into them by reference and they are read
  // only after the block has ended.
  storage::Result<CloseYearOutcome> a;
  storage::Result<CloseYearOutcome> b;
  {
    // The jthread joins when the block ends, so the first close has finished and its outcome can
    // be read without a lock.
    std::jthread other([&] { a = close_year(**first, "default", 2024, {}); });
    // The rollback ends the holder's transaction without having written anything. Its only purpose
    // was to keep the write lock taken until both closes were under way.
    tallvane::testing::run_behind_write_lock(
        **second, [&](storage::Connection& c) { b = close_year(c, "default", 2024, {}); },
        [&] { ASSERT_TRUE((**holder).exec_script("ROLLBACK")); }, "second close");
  }
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // Which close wins is left open, so the test asks only that exactly one of them reports the
  // bookings as reused. Both must still name the same result booking.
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

using tallvane::testing::SliceScope;
using tallvane::testing::StopHere;

// Adds the stored fiscal periods of 2024 to the ledger, so that a test can compare their status
// before, during and after a close that is interrupted between its slices.
class YearEndInSlicesTest : public YearEndRaceTest {
 protected:
  void SetUp() override {
    YearEndRaceTest::SetUp();
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2024));
  }

  // Writes every period of the company into one string, with parts such as "2024/1:Closed ". The
  // year is not filtered, so comparing two of these strings also notices periods that a close adds
  // or changes in another year.
  std::string periods() {
    std::string out;
    auto rows = db().query(
        "SELECT fiscal_year || '/' || period_number || ':' || status FROM fiscal_periods "
        "WHERE company_id = 'default' ORDER BY fiscal_year, period_number");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) out += row.str(0) + " ";
    }
    return out;
  }

  // Counts the closing and the opening bookings together: 0 means that neither was left behind, 2
  // that a close was completed.
  std::int64_t closing_bookings() {
    return count(
        "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND (description LIKE "
        "'Year-end closing%' OR description LIKE 'Opening balance%')");
  }

  // Adds the rows of both bookkeeping tables, so 0 proves that each of them is empty.
  std::int64_t long_write_rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM long_writes) + (SELECT COUNT(*) FROM long_write_undo)");
  }
};

// While the year's lines are read the turn is free (another company writes)
// and the year shows closed; a failure of the last transaction reopens it.
TEST_F(YearEndInSlicesTest, AFailureOfTheLastTransactionReopensTheYear) {
  exec("INSERT INTO companies (id, name) VALUES ('ander', 'Ander')");
  // The trigger refuses only bookings in the BEGIN journal, so the close gets through its reading
  // and fails when it writes the opening balance.
  exec(
      "CREATE TRIGGER fail_opening BEFORE INSERT ON transactions WHEN NEW.journal_id = 'BEGIN' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  const std::string before = periods();
  int turns = 0;
  std::vector<std::string> faults;
  // Starts at -1 so that a hook that never ran, or a query that failed, cannot be taken for a
  // count of zero closed periods.
  std::int64_t closed_meanwhile = -1;
  // The hook writes over a second connection. If the close still held the write lock at that
  // point, the insert would fail and its error would end up in faults, which is checked after the
  // close.
  const SliceScope scope([&] {
    ++turns;
    auto other = pool()->acquire();
    if (!other) return faults.push_back(other.error().display());
    auto wrote = (*other)->execute(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('ander', 'probe', '1')");
    if (!wrote) faults.push_back(wrote.error().display());
    auto closed = (*other)->query_one(
        "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' AND fiscal_year = 2024 "
        "AND status = 'Closed'");
    // Only the first turn is recorded, which shows that all twelve periods are already closed when
    // the turn is first given away.
    if (turns == 1 && closed && *closed) closed_meanwhile = (*closed)->int64(0);
  });
  auto failed = close_year(db(), "default", 2024, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("injected failure"), std::string::npos)
      << failed.error().display();
  EXPECT_GE(turns, 1);
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(closed_meanwhile, 12);
  EXPECT_EQ(periods(), before);
  EXPECT_EQ(closing_bookings(), 0);
  EXPECT_EQ(long_write_rows(), 0);

  exec("DROP TRIGGER fail_opening");
  // The same close must now succeed, which shows that the failed attempt left nothing behind that
  // blocks a retry or passes for a finished close.
  auto closed = close_year(db(), "default", 2024, {});
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->net_result.to_string(), "600.00");
  EXPECT_TRUE(closed->opening_balance_generated);
  EXPECT_EQ(closing_bookings(), 2);
}

// A close stopped while it reads (as by a crash) leaves the year closed
// without its bookings until the sweep, as at a restart, reopens it.
TEST_F(YearEndInSlicesTest, AStoppedCloseIsSetBackByTheSweep) {
  const std::string before = periods();
  {
    // The exception leaves close_year from inside the hook. The inner block then removes the hook,
    // before the sweep and the checks run.
    const SliceScope scope([] { throw StopHere{}; });
    EXPECT_THROW((void)close_year(db(), "default", 2024, {}), StopHere);
  }
  EXPECT_NE(periods(), before) << "stopped half-way";
  // The count of one means that the sweep found just the interrupted close and set it back.
  EXPECT_EQ(storage::sweep_long_writes(*pool()), 1u);
  EXPECT_EQ(periods(), before);
  EXPECT_EQ(closing_bookings(), 0);
  EXPECT_EQ(long_write_rows(), 0);
}

}  // namespace
}  // namespace tallvane::companies
