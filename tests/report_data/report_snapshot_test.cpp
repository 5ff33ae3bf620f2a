// A report reads the years' number ranges, the held bookings and the lines
// in one snapshot: a write that posts a held booking and adds another while
// the report reads counts in the report wholly or not at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "journal/journal_service.hpp"
#include "report_data/report_loader.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::report_data {
namespace {

using storage::DebitCredit;
using testing::booking;

class ReportSnapshotTest : public testing::LedgerTest {};

// Runs `write` once, when the connection starts the statement that reads
// the held bookings.
struct HeldReadHook {
  std::function<void()> write;
  bool done = false;
};

int on_statement(unsigned type, void* context, void* statement, void*) {
  auto* hook = static_cast<HeldReadHook*>(context);
  if (type != SQLITE_TRACE_STMT || hook->done) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql != nullptr && std::strstr(sql, "is_posted = 0 AND +id BETWEEN") != nullptr) {
    hook->done = true;
    hook->write();
  }
  return 0;
}

TEST_F(ReportSnapshotTest, AWriteBetweenTheReportsStatementsCountsWhollyOrNotAtAll) {
  const auto book = [&](const char* amount) {
    auto id = journal::create_transaction(
        db(), booking("MEM", "2024-05-01", "Kas", {{"1100", amount, DebitCredit::Debit},
                                                   {"8000", amount, DebitCredit::Credit}}));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  };
  const std::int64_t held = book("100.00");
  (void)book("5.00");
  exec("UPDATE transactions SET is_posted = 0 WHERE company_id = 'default' AND id = ?1", {held});
  // Another connection's write: the held booking posted, one more booked.
  HeldReadHook hook;
  hook.write = [&] {
    auto other = pool()->acquire();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->exec_script("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*other)->execute(
        "UPDATE transactions SET is_posted = 1 WHERE company_id = 'default' AND id = ?1", {held}));
    auto id = journal::create_transaction(
        **other, booking("MEM", "2024-05-02", "Kas", {{"1100", "7.00", DebitCredit::Debit},
                                                      {"8000", "7.00", DebitCredit::Credit}}));
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE((*other)->exec_script("COMMIT"));
  };
  sqlite3_trace_v2(db().raw(), SQLITE_TRACE_STMT, on_statement, &hook);
  LineSelection selection;
  selection.fiscal_year = testing::kYear;
  auto totals = load_account_totals(db(), testing::kCompany, selection);
  sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(totals) << totals.error().display();
  ASSERT_TRUE(hook.done) << "the write came between the report's statements";
  std::string credit;
  for (const auto& t : *totals) {
    if (t.account.id == "8000") credit = t.credit.to_string();
  }
  // 1000.00 and 5.00 before the write; 100.00 and 7.00 more after it.
  EXPECT_TRUE(credit == "1005.00" || credit == "1112.00") << credit;
}

}  // namespace
}  // namespace tallvane::report_data
