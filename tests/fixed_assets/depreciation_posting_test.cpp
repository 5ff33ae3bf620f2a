// The year's depreciation as one memorial booking: its lines and accounts for
// a register of four assets, the last day of the company's fiscal year,
// booking once (a second post, a hand booking of the year, posts at the same
// time), the accounts' fallback to company "default" and the chart, and the
// stops that book nothing.
#include "fixed_assets/depreciation_posting.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::fixed_assets {
namespace {

using storage::DebitCredit;

class DepreciationPostingTest : public testing::LedgerDbTest {
 protected:
  void SetUp() override {
    LedgerDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_books("default", "4");
    // The van, the laptop and the machine book on the settings' accounts,
    // the building on its own.
    exec(
        "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
        "depreciation_method, depreciation_years, disposed_date, residual_value, "
        "expense_account_id, accumulated_depreciation_account_id) VALUES "
        "('van', 'default', 'Bestelbus', '2026-03-14', '38500.00', 'linear', 5, NULL, "
        " '6500.00', NULL, NULL), "
        "('laptop', 'default', 'Laptop', '2026-09-02', '1349.00', 'linear', 3, NULL, '0', "
        " NULL, NULL), "
        "('building', 'default', 'Pand', '2019-07-01', '420000.00', 'linear', 30, NULL, "
        " '180000.00', '4410', '0210'), "
        "('machine', 'default', 'Machine', '2023-04-20', '12000.00', 'linear', 5, '2026-06-30', "
        " '0', NULL, NULL)");
  }

  // A company's chart for the posting, its memorial journal and the periods
  // of its fiscal year 2026 for a year starting in `start_month`.
  void add_books(const std::string& company, const std::string& start_month) {
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) "
        "VALUES (?1, 'fiscal_year_start_month', ?2)",
        {company, start_month});
    for (const char* account : {"44400", "00400", "4410", "0210", "4499"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES (?1, ?2, 'Afschrijving', 'Balance')",
          {company, std::string(account)});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES (?1, 'MEMO', 'Memoriaal', 'Memorial')",
        {company});
    auto periods = storage::ensure_fiscal_periods(db(), company, 2026);
    ASSERT_TRUE(periods) << periods.error().display();
  }

  storage::Result<DepreciationPosting> post(const std::string& company = "default",
                                            std::int32_t year = 2026) {
    return post_depreciation(*pool(), company, year, std::nullopt);
  }
  std::int64_t bookings() { return count("SELECT COUNT(*) FROM transactions"); }
};

TEST_F(DepreciationPostingTest, TheYearBooksOnceOnTheLastDayOfTheFiscalYear) {
  auto posted = post();
  ASSERT_TRUE(posted) << posted.error().display();
  ASSERT_EQ(posted->status, DepreciationPostingStatus::posted);
  // By hand, over the fiscal year April 2026 to March 2027: building
  // 240,000 / 30 = 8,000.00 a year; machine 2,400.00 a year, April to June
  // (disposed of); van 32,000 / 5 = 6,400.00, 533.3333 a month, all twelve
  // months (bought in March, the last month of fiscal 2025); laptop 449.67,
  // 37.4725 a month, September to March.
  EXPECT_EQ(posted->total_depreciation.to_string(), "15262.31");
  EXPECT_EQ(posted->asset_count, 4);
  EXPECT_EQ(posted->journal_id, "MEMO");

  auto stored = storage::get_transaction(db(), "default", posted->transaction_id);
  ASSERT_TRUE(stored && *stored);
  const storage::Transaction& t = **stored;
  // The year starts in April: its last day is 31 March of the next year.
  EXPECT_EQ(t.date.to_string(), "2027-03-31");
  EXPECT_EQ(t.fiscal_year, 2026);
  EXPECT_EQ(t.period_number, 12);
  EXPECT_EQ(t.journal_id, "MEMO");
  EXPECT_EQ(t.description, "Afschrijving 2026 - vaste activa");
  struct Line {
    const char* account;
    DebitCredit side;
    const char* amount;
    const char* description;
  };
  const Line expected[] = {
      {"4410", DebitCredit::Debit, "8000.00", "Pand (building)"},
      {"0210", DebitCredit::Credit, "8000.00", "Pand (building)"},
      {"44400", DebitCredit::Debit, "600.00", "Machine (machine)"},
      {"00400", DebitCredit::Credit, "600.00", "Machine (machine)"},
      {"44400", DebitCredit::Debit, "6400.00", "Bestelbus (van)"},
      {"00400", DebitCredit::Credit, "6400.00", "Bestelbus (van)"},
      {"44400", DebitCredit::Debit, "262.31", "Laptop (laptop)"},
      {"00400", DebitCredit::Credit, "262.31", "Laptop (laptop)"},
  };
  ASSERT_EQ(t.lines.size(), std::size(expected));
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    const storage::TransactionLine& line = t.lines[i];
    EXPECT_EQ(line.line_nr, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(line.account_id, expected[i].account) << i;
    EXPECT_EQ(line.debit_credit, expected[i].side) << i;
    EXPECT_EQ(line.amount.to_string(), expected[i].amount) << i;
    EXPECT_EQ(line.description, expected[i].description) << i;
    EXPECT_EQ(line.effective_date, t.date) << i;
  }

  auto again = post();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->status, DepreciationPostingStatus::already_posted);
  EXPECT_EQ(again->transaction_id, posted->transaction_id);
  EXPECT_EQ(bookings(), 1);
  // Deleting the booking makes the year postable again.
  exec("DELETE FROM transactions WHERE id = ?1", {posted->transaction_id});
  auto anew = post();
  ASSERT_TRUE(anew) << anew.error().display();
  EXPECT_EQ(anew->status, DepreciationPostingStatus::posted);
}

TEST_F(DepreciationPostingTest, PostsAtTheSameTimeBookTheYearOnce) {
  constexpr int kPosters = 8;
  std::vector<std::optional<storage::Result<DepreciationPosting>>> results(kPosters);
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([this, &results, i] { results[i] = post(); });
  }
  for (std::thread& t : posters) t.join();
  int posted = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (r ? r->error().display() : "no result");
    if ((*r)->status == DepreciationPostingStatus::posted) ++posted;
  }
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(bookings(), 1);
}

TEST_F(DepreciationPostingTest, AnyBookingOfTheYearInTheMemorialJournalCountsAsThePosting) {
  struct Case {
    const char* journal;
    std::int64_t fiscal_year;
    const char* description;
    bool blocks;
  } cases[] = {
      {"MEMO", 2026, "afschrijving 2026 met de hand", true},
      {"MEMO", 2025, "Afschrijving 2026", false},
      {"BANK", 2026, "Afschrijving 2026", false},
      {"MEMO", 2026, "Correctie afschrijving 2026", false},
  };
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('default', 'BANK', 'Bank', 'Bank')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    exec("DELETE FROM transactions");
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, date, fiscal_year, "
        "period_number) VALUES ('default', 7, ?1, ?2, '2026-12-31', ?3, 9)",
        {std::string(c.journal), std::string(c.description), c.fiscal_year});
    auto found = post();
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->status, c.blocks ? DepreciationPostingStatus::already_posted
                                      : DepreciationPostingStatus::posted);
    if (c.blocks) {
      EXPECT_EQ(found->transaction_id, 7);
    }
    EXPECT_EQ(bookings(), c.blocks ? 1 : 2);
  }
}

// The accounts and the journal fall back to company "default"'s settings; the
// booking service refuses an account outside the company's chart.
TEST_F(DepreciationPostingTest, SettingsFallBackToDefaultAndTheChartIsChecked) {
  add_company("acme", "Acme");
  add_books("acme", "1");
  exec(
      "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) "
      "VALUES ('acme-pc', 'acme', 'Computer', '2026-01-05', '600')");
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'depreciation_expense_account', '4499')");
  auto posted = post("acme");
  ASSERT_TRUE(posted) << posted.error().display();
  ASSERT_EQ(posted->status, DepreciationPostingStatus::posted);
  EXPECT_EQ(posted->total_depreciation.to_string(), "120");
  EXPECT_EQ(text("SELECT date || ' ' || period_number FROM transactions WHERE company_id = 'acme'"),
            "2026-12-31 12");
  EXPECT_EQ(text("SELECT group_concat(account_id, ' ') FROM (SELECT account_id FROM "
                 "transaction_lines WHERE company_id = 'acme' ORDER BY line_nr)"),
            "4499 00400");

  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'depreciation_accumulated_account', '0999')");
  auto refused = post();
  ASSERT_FALSE(refused);
  // The refusal names the setting that chose the account.
  EXPECT_EQ(refused.error().message,
            "error.booking.unknown_account|account_id=0999&setting=depreciation_accumulated_"
            "account");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 0);
}

TEST_F(DepreciationPostingTest, NothingIsBookedWhenNothingDepreciatesOrADateDoesNotRead) {
  auto none = post("default", 2018);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->status, DepreciationPostingStatus::no_depreciation);

  // The last day of fiscal year 9999 lies in 10000.
  auto beyond = post("default", 9999);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "error.invalid_date|year=10000&month=3&day=31");

  exec("UPDATE fixed_assets SET disposed_date = '2026-13-01' WHERE id = 'laptop'");
  auto unread = post();
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "Invalid date: 2026-13-01");
  EXPECT_EQ(bookings(), 0);
}

}  // namespace
}  // namespace tallvane::fixed_assets
