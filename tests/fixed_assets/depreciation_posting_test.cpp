// The year's depreciation as one memorial booking: its lines and accounts for
// a register of four assets, the last day of the company's fiscal year,
// booking once (a second post, a hand booking of the year, posts at the same
// time), the accounts' fallback to company "default" and the chart, and the
// stops that book nothing; a large register written in slices, counting only
// once it is whole, set back after a stop or a failed reveal.
#include "fixed_assets/depreciation_posting.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal/approval_seam.hpp"
#include "journal/balances.hpp"
#include "storage/long_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/slice_scope.hpp"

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

// A register of `kLargeAssets` assets in company "groot" (calendar year):
// asset i is fa-<i, five digits>, bought 2024-01-01 for 1200 + 60 i over
// five years, so it charges 240 + 12 i in 2026; the lines take several
// batches, so several slices.
class LargeDepreciationPostingTest : public DepreciationPostingTest {
 protected:
  static constexpr std::int64_t kLargeAssets = 1000;

  void SetUp() override {
    DepreciationPostingTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("groot", "Groot");
    add_books("groot", "1");
    if (HasFatalFailure()) return;
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
        "depreciation_method, depreciation_years, residual_value) "
        "SELECT printf('fa-%05d', i), 'groot', 'Activum ' || i, '2024-01-01', 1200 + 60 * i, "
        "'linear', 5, '0' FROM n",
        {kLargeAssets});
  }
  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    DepreciationPostingTest::TearDown();
  }

  storage::Result<DepreciationPosting> post_large() { return post("groot"); }
  std::vector<journal::TrialBalanceLine> balances() {
    auto lines = journal::trial_balance(db(), "groot", 2026);
    EXPECT_TRUE(lines) << lines.error().display();
    return lines ? *lines : std::vector<journal::TrialBalanceLine>{};
  }
  // What of the posting is stored, long-write records included.
  std::int64_t left_over() {
    return count(
        "SELECT (SELECT COUNT(*) FROM transactions WHERE company_id = 'groot') + "
        "(SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'groot') + "
        "(SELECT COUNT(*) FROM long_writes) + (SELECT COUNT(*) FROM long_write_undo)");
  }
  std::int64_t lines_stored() {
    return count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'groot'");
  }
};

TEST_F(LargeDepreciationPostingTest, ALargeRegisterIsWrittenInSlicesAndCountsOnlyWhenWhole) {
  // Between the slices: the lines written so far, and whether the balances
  // moved while the booking was not yet posted.
  std::vector<std::int64_t> partial;
  bool moved_before_posted = false;
  std::int64_t number = 0;
  {
    const testing::SliceScope slices([&] {
      const std::int64_t posted =
          count("SELECT COUNT(*) FROM transactions WHERE company_id = 'groot' AND is_posted = 1");
      if (posted != 0) return;
      const std::int64_t stored = lines_stored();
      if (stored > 0 && stored < 2 * kLargeAssets) partial.push_back(stored);
      if (!balances().empty()) moved_before_posted = true;
    });
    auto posted = post_large();
    ASSERT_TRUE(posted) << posted.error().display();
    ASSERT_EQ(posted->status, DepreciationPostingStatus::posted);
    EXPECT_EQ(posted->asset_count, kLargeAssets);
    // The sum of 240 + 12 i over i = 1..1000.
    EXPECT_EQ(posted->total_depreciation, core::Decimal::from_int(6246000));
    number = posted->transaction_id;
  }
  EXPECT_GE(partial.size(), 2U);
  EXPECT_FALSE(moved_before_posted);

  auto stored = storage::get_transaction(db(), "groot", number);
  ASSERT_TRUE(stored && *stored);
  const storage::Transaction& t = **stored;
  EXPECT_EQ(t.date.to_string(), "2026-12-31");
  EXPECT_EQ(t.description, "Afschrijving 2026 - vaste activa");
  ASSERT_EQ(t.lines.size(), static_cast<std::size_t>(2 * kLargeAssets));
  for (std::int64_t i = 1; i <= kLargeAssets; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "fa-%05lld", static_cast<long long>(i));
    const std::string description = "Activum " + std::to_string(i) + " (" + id + ")";
    const storage::TransactionLine& debit = t.lines[2 * (i - 1)];
    const storage::TransactionLine& credit = t.lines[2 * (i - 1) + 1];
    ASSERT_EQ(debit.line_nr, 2 * i - 1);
    ASSERT_EQ(credit.line_nr, 2 * i);
    ASSERT_EQ(debit.description, description);
    ASSERT_EQ(credit.description, description);
    ASSERT_EQ(debit.account_id, "44400");
    ASSERT_EQ(credit.account_id, "00400");
    ASSERT_EQ(debit.debit_credit, DebitCredit::Debit);
    ASSERT_EQ(credit.debit_credit, DebitCredit::Credit);
    ASSERT_EQ(debit.amount, core::Decimal::from_int(240 + 12 * i)) << i;
    ASSERT_EQ(credit.amount, debit.amount) << i;
  }
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE company_id = 'groot'"), 1);
  const std::vector<journal::TrialBalanceLine> after = balances();
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[0].account_id, "00400");
  EXPECT_EQ(after[0].credit, core::Decimal::from_int(6246000));
  EXPECT_EQ(after[1].account_id, "44400");
  EXPECT_EQ(after[1].debit, core::Decimal::from_int(6246000));
  // The write's records are gone with it.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM long_writes) + "
                  "(SELECT COUNT(*) FROM long_write_undo)"),
            0);
}

TEST_F(LargeDepreciationPostingTest, AStopMidwayIsSetBackByTheSweepAndTheYearThenPosts) {
  int seen = 0;
  std::int64_t lines_at_stop = 0;
  {
    const testing::SliceScope slices([&] {
      if (++seen < 2) return;
      lines_at_stop = lines_stored();
      throw testing::StopHere{};
    });
    EXPECT_THROW((void)post_large(), testing::StopHere);
  }
  // Stopped with part of the lines written, held.
  EXPECT_GT(lines_at_stop, 0);
  EXPECT_LT(lines_at_stop, 2 * kLargeAssets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'groot' AND "
                  "is_posted = 0"),
            1);
  EXPECT_TRUE(balances().empty());

  EXPECT_EQ(storage::sweep_long_writes(*pool()), 1U);
  EXPECT_EQ(left_over(), 0);
  auto again = post_large();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->status, DepreciationPostingStatus::posted);
  EXPECT_EQ(lines_stored(), 2 * kLargeAssets);
}

// What changes under the write between its slices is refused by the
// company's guard; made past it all the same (a writer with the triggers
// off), it fails the last transaction, and nothing of the posting is left.
TEST_F(LargeDepreciationPostingTest, AChangeBetweenTheSlicesFailsTheRevealAndLeavesNothing) {
  struct Case {
    const char* name;
    // Whether the change is due at this point of the write.
    std::function<bool(int seen, std::int64_t lines)> due;
    const char* change;
    storage::DomainError::Kind refused;
    // Whether the undo meets the changed row: it keeps that row and stops
    // there, the write left registered for an administrator.
    bool undo_stops = false;
  } cases[] = {
      {"the period closed midway", [](int seen, std::int64_t) { return seen == 2; },
       "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'groot' AND "
       "fiscal_year = 2026 AND period_number = 12",
       storage::DomainError::Kind::PeriodClosed},
      {"the held booking deleted once whole",
       [](int, std::int64_t lines) { return lines == 2 * kLargeAssets; },
       "DELETE FROM transactions WHERE company_id = 'groot'",
       storage::DomainError::Kind::NotFound},
      {"a line changed midway", [](int seen, std::int64_t) { return seen == 2; },
       "UPDATE transaction_lines SET amount = '1.00' WHERE company_id = 'groot' AND line_nr = 1",
       storage::DomainError::Kind::NotBalanced, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE fiscal_periods SET status = 'Open' WHERE company_id = 'groot'");
    int seen = 0;
    bool changed = false;
    storage::Result<DepreciationPosting> posted =
        storage::fail(storage::DomainError::internal(""));
    {
      const testing::SliceScope slices([&] {
        ++seen;
        if (changed || !c.due(seen, lines_stored())) return;
        auto conn = pool()->acquire();
        ASSERT_TRUE(conn);
        auto refused = (*conn)->execute(c.change);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(storage::is_long_write_refusal(refused.error())) << refused.error().debug();
        const storage::TriggersOffScope past_the_guard(**conn);
        ASSERT_TRUE(past_the_guard.off());
        auto made = (*conn)->execute(c.change);
        ASSERT_TRUE(made) << made.error().display();
        changed = true;
      });
      posted = post_large();
    }
    ASSERT_TRUE(changed);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().kind, c.refused) << posted.error().display();
    if (!c.undo_stops) {
      EXPECT_EQ(left_over(), 0);
      continue;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'groot' AND "
                    "line_nr = 1 AND amount = '1.00'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE company = 'groot' AND "
                    "stopped IS NOT NULL"),
              1);
  }
}

// A hard rule, matched on the whole booking, holds it; a second posting
// begun while the first is written waits for it and finds its booking.
TEST_F(LargeDepreciationPostingTest, AHardRuleHoldsTheBookingAndASecondPostingFindsIt) {
  std::size_t lines_matched = 0;
  journal::set_transaction_rule_matcher(
      [&lines_matched](storage::Connection&, std::string_view,
                       const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        lines_matched = t.lines.size();
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Alles", "g1", true}};
      });
  const std::thread::id poster = std::this_thread::get_id();
  std::optional<std::thread> second;
  std::optional<storage::Result<DepreciationPosting>> second_result;
  storage::Result<DepreciationPosting> first = storage::fail(storage::DomainError::internal(""));
  {
    const testing::SliceScope slices([&] {
      if (std::this_thread::get_id() != poster || second) return;
      second.emplace([this, &second_result] { second_result = post_large(); });
    });
    first = post_large();
    ASSERT_TRUE(second);
    second->join();
  }
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->status, DepreciationPostingStatus::posted);
  ASSERT_TRUE(first->approval);
  EXPECT_TRUE(first->approval->hard_locked);
  EXPECT_EQ(lines_matched, static_cast<std::size_t>(2 * kLargeAssets));
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {first->transaction_id}),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1",
                  {first->transaction_id}),
            1);
  EXPECT_TRUE(balances().empty());

  ASSERT_TRUE(second_result && *second_result)
      << (second_result ? second_result->error().display() : "no result");
  EXPECT_EQ((*second_result)->status, DepreciationPostingStatus::already_posted);
  EXPECT_EQ((*second_result)->transaction_id, first->transaction_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'groot'"), 1);
}

}  // namespace
}  // namespace tallvane::fixed_assets
