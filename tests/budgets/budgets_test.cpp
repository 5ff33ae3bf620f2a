// Budgets against a fresh database: line and grid saves (refusals, blanks,
// a grid stored whole or not at all), the variance of a year against the
// posted lines that count, the copy between years with half-even rounding,
// the overrun selection and its Dutch mail, and the alert's recipient.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budgets/budget_alert.hpp"
#include "budgets/budget_lines.hpp"
#include "budgets/budget_variance.hpp"
#include "journal/journal_service.hpp"
#include "storage/settings.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::budgets {
namespace {

using testing::dec;
using testing::kCompany;

// Shorthand over the ledger fixture for storing a budget line, booking a transaction and reading a
// stored amount back. The tests use the fixture's own chart and bookings too, so a change there
// can shift expected figures here.
class BudgetsTest : public testing::LedgerTest {
 protected:
  // Stores through the real save, so amounts it refuses need a direct INSERT instead. A failing
  // ASSERT leaves only this helper; the calling test runs on.
  void line(std::int32_t year, std::string account, std::uint8_t month, std::string amount,
            std::optional<std::string> note = std::nullopt) {
    auto ok = save_budget_line(db(), kCompany, year,
                               BudgetCell{std::move(account), month, std::move(amount), note});
    ASSERT_TRUE(ok) << ok.error().display();
  }
  // Books in journal MEM and returns the transaction id, so a test can alter the stored row
  // afterwards. It uses EXPECT because gtest's ASSERT macros need a void function; on failure the
  // id is 0, which later updates by id would simply not match.
  std::int64_t book(std::string_view day, std::initializer_list<testing::LineSpec> lines) {
    auto id = journal::create_transaction(db(), testing::booking("MEM", day, "b", lines));
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or(0);
  }
  // Returns the amount as the stored text, so "1.0" and "1.00" differ, and "<no row>" when the
  // cell is absent. The company is spelled out in the SQL and has to stay equal to kCompany.
  std::string amount(std::int32_t year, std::string_view account, int month) {
    return text(
        "SELECT amount FROM budgets WHERE company_id = 'default' AND fiscal_year = ?1 "
        "AND account_id = ?2 AND month = ?3",
        {std::int64_t{year}, std::string(account), std::int64_t{month}});
  }
};

// Amounts are parsed to be checked but stored as typed: "0100" comes back as "0100", not "100". A
// single-line save refuses an empty amount, unlike the grid, where a blank clears the cell.
TEST_F(BudgetsTest, LineSaveRefusesWhatDoesNotReadAndKeepsTheTextSent) {
  struct Case {
    // Month 0 and 13 sit just outside the accepted range of 1 to 12.
    std::uint8_t month;
    std::string amount;
    std::string error;  // empty: stored as sent
  } cases[] = {
      {0, "1", "Validation error: error.invalid_month|month=0"},
      {13, "1", "Validation error: error.invalid_month|month=13"},
      {1, "", "Validation error: invalid amount: Invalid decimal: empty"},
      {1, " 12", "Validation error: invalid amount: Invalid decimal: unknown character"},
      {1, "abc", "Validation error: invalid amount: Invalid decimal: unknown character"},
      {2, "-250.50", ""},
      {3, "0100", ""},
      {4, "0", ""},
  };
  for (const Case& c : cases) {
    auto ok = save_budget_line(db(), kCompany, 2025, BudgetCell{"4300", c.month, c.amount, {}});
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << c.amount;
      EXPECT_EQ(amount(2025, "4300", c.month), c.amount);
    } else {
      ASSERT_FALSE(ok) << c.amount;
      EXPECT_EQ(ok.error().display(), c.error);
    }
  }
  // Only the three accepted cases, months 2 to 4, left a row; the refused ones wrote nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets"), 3);
  // A save over a noted line without a note clears the note.
  line(2025, "4300", 2, "10", "plan");
  // The third save of the same cell: each replaces the row for account, year and month as a whole,
  // so an omitted note becomes NULL rather than keeping "plan".
  line(2025, "4300", 2, "11");
  EXPECT_EQ(text("SELECT note FROM budgets WHERE month = 2"), "<null>");
}

TEST_F(BudgetsTest, GridSavesWholeOrNothing) {
  line(2025, "4300", 5, "99");
  line(2025, "8000", 1, "1000");
  // Blank cells, whether empty, spaces or a tab, delete what was stored: month 5 of 4300 and month
  // 1 of 8000 go. A blank cell in month 13 does not fail the grid, though an amount there would
  // have no valid month.
  auto saved = save_budget_grid(db(), kCompany, 2025,
                                {{"4300", 1, "100.00", "huur"},
                                 {"4300", 2, "100.00", std::nullopt},
                                 {"4300", 5, "  ", std::nullopt},
                                 {"4300", 13, "", std::nullopt},
                                 {"8000", 1, "\t", std::nullopt}});
  ASSERT_TRUE(saved) << saved.error().display();
  // The count covers stored amounts only; cleared cells are not in it.
  EXPECT_EQ(*saved, 2);
  auto lines = list_budget_lines(db(), kCompany, 2025);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].note, "huur");
  EXPECT_EQ((*lines)[1].month, 2);

  // The bad amount comes last on purpose of order: by then a cell-by-cell save would have added
  // month 3 and cleared month 1. Two rows and an intact 100.00 show that neither change stuck.
  auto refused = save_budget_grid(
      db(), kCompany, 2025, {{"4300", 3, "1", {}}, {"4300", 1, "", {}}, {"4300", 4, "abc", {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Validation error: invalid amount: Invalid decimal: unknown character");
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets"), 2);
  EXPECT_EQ(amount(2025, "4300", 1), "100.00");
}

// Account ids sort as text, so "10000" comes before "9000" although it is the larger number. The
// lines are saved in another order, so insertion order cannot pass for sorting.
TEST_F(BudgetsTest, ListsInTextOrderOfAccountThenMonth) {
  line(2025, "9000", 1, "1");
  line(2025, "10000", 3, "1");
  line(2025, "10000", 1, "1");
  auto lines = list_budget_lines(db(), kCompany, 2025);
  ASSERT_TRUE(lines);
  std::vector<std::string> order;
  for (const BudgetLine& l : *lines) order.push_back(l.account_id + "/" + std::to_string(l.month));
  EXPECT_EQ(order, (std::vector<std::string>{"10000/1", "10000/3", "9000/1"}));
}

TEST_F(BudgetsTest, VarianceCountsPostedLinesOfMonthPeriodsOnChartAccounts) {
  // The fixture's sale: 8000 C 1000.00 in period 3.
  line(2024, "8000", 3, "900.00");
  line(2024, "4300", 4, "400");
  line(2024, "9999", 1, "50.00");  // not in the chart
  // The booking date places it in period 4, the month the 4300 budget is set for. The second
  // booking credits the cost account, which lowers its actual.
  book("2024-04-02", {{"4300", "500.00", testing::D}, {"1100", "500.00", testing::C}});
  book("2024-04-20", {{"4300", "25", testing::C}, {"1100", "25", testing::D}});
  const std::int64_t held =
      book("2024-04-03", {{"4300", "70.00", testing::D}, {"1100", "70.00", testing::C}});
  // Taken out of the posted set directly in the table; its 70.00 must then vanish from the actuals
  // of both accounts.
  exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});
  const std::int64_t thirteen =
      book("2024-12-31", {{"4300", "11.00", testing::D}, {"1100", "11.00", testing::C}});
  // Period 13 belongs to no month column, so the 11.00 must not turn up in December either.
  exec("UPDATE transactions SET period_number = 13 WHERE id = ?1", {thirteen});
  const std::int64_t usd =
      book("2024-04-10", {{"4300", "100.00", testing::D}, {"1100", "100.00", testing::C}});
  // Only base_amount changes while the line keeps its 100.00, so the expected 91.25 proves that
  // actuals sum the base amount. Both lines are changed alike, which keeps the booking balanced.
  exec("UPDATE transaction_lines SET base_amount = '91.25' WHERE transaction_id = ?1", {usd});
  // Same month, next year: the 7.00 must stay out of the 2024 report.
  book("2025-04-10", {{"4300", "7.00", testing::D}, {"1100", "7.00", testing::C}});

  auto report = budget_variance(db(), kCompany, 2024, std::nullopt);
  ASSERT_TRUE(report) << report.error().display();
  std::vector<std::string> ids;
  for (const VarianceItem& item : report->items) ids.push_back(item.account_id);
  // An account is listed for bookings without a budget (1100) as well as for a budget without
  // bookings (9999). The fixed order is what makes the items[3], [4] and [5] lookups below valid.
  EXPECT_EQ(ids, (std::vector<std::string>{"1100", "1300", "1520", "4300", "8000", "9999"}));
  const VarianceItem& rent = report->items[3];
  EXPECT_EQ(rent.description, "Huisvestingskosten");
  // 500.00 - 25 + 91.25; the held and period-13 lines do not count.
  EXPECT_EQ(rent.months[3].actual.to_string(), "566.25");
  EXPECT_EQ(rent.months[3].budget.to_string(), "400");
  // Variance is budget minus actual: 400 - 566.25 = -166.25, negative when more was spent than
  // planned.
  EXPECT_EQ(rent.months[3].variance.to_string(), "-166.25");
  EXPECT_EQ(rent.months[0].actual.to_string(), "0");
  EXPECT_EQ(rent.variance_total.to_string(), "-166.25");
  const VarianceItem& sales = report->items[4];
  // Revenue counts credit as positive, so the sale reads 1000.00. The variance keeps the same
  // formula, 900.00 - 1000.00, so a negative figure here means more income than planned.
  EXPECT_EQ(sales.months[2].actual.to_string(), "1000.00");
  EXPECT_EQ(sales.months[2].variance.to_string(), "-100.00");
  const VarianceItem& outside = report->items[5];
  // With no chart entry there is no description to show, but the budget still counts instead of
  // being dropped.
  EXPECT_EQ(outside.description, "");
  EXPECT_EQ(outside.budget_total.to_string(), "50.00");
  EXPECT_EQ(outside.actual_total.to_string(), "0");
  // The bank is debit-positive: -500.00 + 25 - 91.25 (both lines of the USD booking carry it).
  EXPECT_EQ(report->items[0].months[3].actual.to_string(), "-566.25");

  auto one = budget_variance(db(), kCompany, 2024, std::string("9999"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->items.size(), 1u);
  // A filter that matches no account is an empty report, not an error.
  auto none = budget_variance(db(), kCompany, 2024, std::string("7777"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
}

// An amount beyond the bound of a booked amount is refused on save, line or
// grid, so the year's variance, alerts and copy keep working.
TEST_F(BudgetsTest, SavesRefuseAmountsBeyondTheBound) {
  // The message names the offending cell and the limits: at most 15 digits before the decimal
  // point and 8 after it.
  const std::string bound_error =
      "Validation error: error.budget.amount_out_of_range|account_id=4300&month=1&"
      "max_integer_digits=15&max_fraction_digits=8";
  // These break the limits with 29 and 16 integer digits, 16 on the negative side, and 9 decimals.
  for (const std::string amount :
       {"79228162514264337593543950335", "1000000000000000", "-1000000000000000", "0.000000001"}) {
    auto ok = save_budget_line(db(), kCompany, 2024, BudgetCell{"4300", 1, amount, {}});
    ASSERT_FALSE(ok) << amount;
    EXPECT_EQ(ok.error().display(), bound_error) << amount;
    // The valid cell for month 2 comes first; the row count of 0 below shows that it was not
    // written either. The error still points at month 1, the bad cell.
    auto grid = save_budget_grid(db(), kCompany, 2024,
                                 {{"4300", 2, "5", {}}, {"4300", 1, amount, {}}});
    ASSERT_FALSE(grid) << amount;
    EXPECT_EQ(grid.error().display(), bound_error) << amount;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets"), 0);
  // Twelve months of every account at the bound still sum.
  for (const char* account : {"4300", "8000"}) {
    for (std::uint8_t month = 1; month <= 12; ++month) {
      // The largest 15-digit integer part. Twelve of these sum to 11999999999999999.88, which has
      // 17 integer digits: the limit holds for each cell, not for totals.
      line(2024, account, month, "999999999999999.99");
    }
  }
  auto report = budget_variance(db(), kCompany, 2024, std::nullopt);
  ASSERT_TRUE(report) << report.error().display();
  auto alerts = compute_budget_overruns(db(), dec("100"), kCompany, 2024, 12);
  ASSERT_TRUE(alerts) << alerts.error().display();
  auto copied = copy_budget_year(db(), kCompany, 2024, 2025, std::nullopt, false);
  ASSERT_TRUE(copied) << copied.error().display();
  // Two accounts of twelve months each; with no multiplier the amounts stay within the bound and
  // all are copied.
  EXPECT_EQ(copied->copied, 24);
}

// A row stored before amounts were bounded is refused by name, never summed wrong.
TEST_F(BudgetsTest, VarianceRefusesSumsBeyondTheDecimalRange) {
  // Inserted by SQL because save_budget_line would refuse the amount.
  exec(
      "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
      "('default', 2024, '4300', 1, '79228162514264337593543950335')");
  // The extra 1 pushes the year's sum past what the decimal can hold. The refusal names the
  // account but no month, since the sum is what fails.
  line(2024, "4300", 2, "1");
  auto report = budget_variance(db(), kCompany, 2024, std::nullopt);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(),
            "Validation error: error.budget.amount_out_of_range|account_id=4300");
}

// Runs through the two modes in turn: with the last argument false only empty target cells are
// filled, with true the target year is replaced.
TEST_F(BudgetsTest, CopyRoundsHalfEvenAndFillsOrReplaces) {
  line(2025, "4100", 1, "1250.00", "huur");
  line(2025, "4100", 2, "0.50");
  line(2025, "4100", 3, "1.50");
  line(2025, "4100", 4, "100");
  // A stored text that is no number does not stop the copy: it counts as a source line and arrives
  // in the target as 0.
  exec(
      "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
      "('default', 2025, '4100', 5, 'not a number')");
  // Two rows already in the target year: one collides with a source cell, the other has no
  // counterpart in 2025.
  line(2026, "4100", 1, "1.00", "al gezet");
  line(2026, "4500", 1, "5");

  auto filled = copy_budget_year(db(), kCompany, 2025, 2026, std::string("1.03"), false);
  ASSERT_TRUE(filled) << filled.error().display();
  EXPECT_EQ(filled->source_count, 5);
  // Five source lines, but month 1 is already taken in 2026 and is skipped.
  EXPECT_EQ(filled->copied, 4);
  EXPECT_EQ(filled->multiplier, "1.03");
  // Ties go to the even cent: 0.50 * 1.03 = 0.515 becomes 0.52, while 1.50 * 1.03 = 1.545 becomes
  // 1.54, where rounding half up would give 1.55. Month 1 keeps its earlier 1.00.
  struct Expect {
    int month;
    std::string amount;
  } filled_amounts[] = {{1, "1.00"}, {2, "0.52"}, {3, "1.54"}, {4, "103.00"}, {5, "0"}};
  for (const Expect& e : filled_amounts)
    EXPECT_EQ(amount(2026, "4100", e.month), e.amount) << e.month;
  EXPECT_EQ(amount(2026, "4500", 1), "5");

  // Replacing clears the whole target year, so 4500 disappears although the source has nothing for
  // it. Month 1 now takes both amount and note from 2025: 1250.00 * 0.5 = 625.00 with "huur".
  auto replaced = copy_budget_year(db(), kCompany, 2025, 2026, std::string("0.5"), true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->copied, 5);
  EXPECT_EQ(amount(2026, "4100", 1), "625.00");
  EXPECT_EQ(text("SELECT note FROM budgets WHERE fiscal_year = 2026 AND month = 1"), "huur");
  EXPECT_EQ(amount(2026, "4500", 1), "<no row>");

  // Two more ties at a multiplier of 0.5: 5.125 goes down to 5.12 and 5.175 goes up to 5.18.
  line(2027, "4100", 1, "10.25");
  line(2027, "4100", 2, "10.35");
  auto halves = copy_budget_year(db(), kCompany, 2027, 2028, std::string("0.5"), false);
  ASSERT_TRUE(halves);
  EXPECT_EQ(amount(2028, "4100", 1), "5.12");
  EXPECT_EQ(amount(2028, "4100", 2), "5.18");
  // A multiplier of only spaces counts as absent and is reported as "1"; the refusals below show
  // that " 1.1", with a leading space, is an error all the same.
  auto plain = copy_budget_year(db(), kCompany, 2027, 2029, std::string("  "), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->multiplier, "1");
  EXPECT_EQ(amount(2029, "4100", 1), "10.25");

  // The last two multipliers are readable but their results are not storable. 1250.00 times the
  // first overflows the decimal itself, hence no limits in that message; 1250.00 * 1000000000000
  // fits but has 16 integer digits, one too many.
  struct Refusal {
    std::int32_t target;
    std::optional<std::string> multiplier;
    std::string error;
  } refusals[] = {
      {2025, std::nullopt, "Validation error: source_year and target_year must differ"},
      {2030, std::string(" 1.1"),
       "Validation error: invalid multiplier: Invalid decimal: unknown character"},
      {2030, std::string("79228162514264337593543950335"),
       "Validation error: error.budget.amount_out_of_range|account_id=4100&month=1"},
      {2030, std::string("1000000000000"),
       "Validation error: error.budget.amount_out_of_range|account_id=4100&month=1&"
       "max_integer_digits=15&max_fraction_digits=8"},
  };
  for (const Refusal& r : refusals) {
    auto refused = copy_budget_year(db(), kCompany, 2025, r.target, r.multiplier, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.error);
  }
  // A refused copy leaves no partial target year behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM budgets WHERE fiscal_year IN (2030)"), 0);
}

TEST_F(BudgetsTest, OverrunsReachTheThresholdYearToDateHighestFirst) {
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '4000', 'Huisvesting', 'ProfitLoss'), "
      "('default', '4010', 'Energie', 'ProfitLoss'), "
      "('default', '4020', 'Schoonmaak', 'ProfitLoss'), "
      "('default', '4030', 'Verzekering', 'ProfitLoss')");
  // Budget 1000.00 over January and February, none in March. With actuals of 600.00 and 525.00
  // that is 112.5 % through period 2, and 120 % for January alone.
  for (int m : {1, 2}) line(2024, "4000", static_cast<std::uint8_t>(m), "500.00");
  book("2024-01-05", {{"4000", "600.00", testing::D}, {"1100", "600.00", testing::C}});
  book("2024-02-05", {{"4000", "525.00", testing::D}, {"1100", "525.00", testing::C}});
  // Far above budget, but in March: it must not leak into the cases that count through period 2.
  book("2024-03-05", {{"4000", "9000", testing::D}, {"1100", "9000", testing::C}});
  line(2024, "4010", 1, "2500");  // 99.96 %
  book("2024-01-06", {{"4010", "2499", testing::D}, {"1100", "2499", testing::C}});
  line(2024, "4020", 1, "100");  // 150 %
  book("2024-01-07", {{"4020", "150", testing::D}, {"1100", "150", testing::C}});
  line(2024, "4030", 1, "0");  // no positive budget: never reported
  book("2024-01-08", {{"4030", "10", testing::D}, {"1100", "10", testing::C}});

  // The threshold is inclusive and compared with the unrounded percentage: 4010 uses 99.96 %, is
  // listed at a threshold of 99.96 and not at 100, though it is shown rounded as 100.0. A
  // through-period of 0 gives the January figures, 600.00 of 500.00 being 120 %.
  struct Case {
    std::string threshold;
    std::uint8_t through;
    std::vector<std::string> expected;  // account:pct
  } cases[] = {
      {"100", 2, {"4020:150", "4000:112.5"}},
      {"110", 2, {"4020:150", "4000:112.5"}},
      {"115", 2, {"4020:150"}},
      {"99.96", 2, {"4020:150", "4000:112.5", "4010:100.0"}},
      {"100", 0, {"4020:150", "4000:120"}},
  };
  for (const Case& c : cases) {
    auto list = compute_budget_overruns(db(), dec(c.threshold), kCompany, 2024, c.through);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> got;
    for (const BudgetOverrun& o : *list) got.push_back(o.account_id + ":" + o.pct_used.to_string());
    EXPECT_EQ(got, c.expected) << c.threshold << " " << int{c.through};
  }
  auto two = compute_budget_overruns(db(), dec("100"), kCompany, 2024, 2);
  ASSERT_TRUE(two);
  // Budget and actual are sums over the periods counted, not the figures of the last month.
  EXPECT_EQ((*two)[1].budget.to_string(), "1000.00");
  EXPECT_EQ((*two)[1].actual.to_string(), "1125.00");
  // Through month 3 the March actual counts and 4000 leads.
  auto three = compute_budget_overruns(db(), dec("100"), kCompany, 2024, 3);
  ASSERT_TRUE(three);
  // March brings 4000 to 10125 against an unchanged budget of 1000, or 1012.5 %, ahead of the 150
  // % of 4020.
  EXPECT_EQ(three->front().account_id, "4000");

  // A threshold setting that does not read as a number falls back to 100 instead of failing the
  // alert. The upsert works whether or not the fixture already holds the key.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', "
      "'budget_alert_threshold_pct', 'abc') ON CONFLICT (company_id, key) DO UPDATE SET value = "
      "excluded.value");
  EXPECT_EQ(budget_alert_threshold(db(), kCompany), dec("100"));
}

TEST(BudgetAlertMailText, DutchLinesAlignedByCodePoint) {
  // Longer than the 40 characters the description column holds, with two letters that take two
  // bytes each in UTF-8. Cutting by bytes would end at "zev" instead of "zeven".
  const std::string fifty = "Kosten \u00e9\u00e9n twee drie vier vijf zes zeven acht negen";
  ASSERT_GT(fifty.size(), 50u);
  // The second row overruns its columns: a ten-character id and a negative amount wider than the
  // padding are printed in full and push the row out, while only the description is cut. Amounts
  // get two decimals, so -12345678.5 prints as -12345678.50.
  const std::vector<BudgetOverrun> list = {
      {"4000", "Huisvesting", dec("1000.00"), dec("1125.00"), dec("112.5")},
      {"4100000000", fifty, dec("1000"), dec("-12345678.5"), dec("100")},
  };
  const BudgetAlertMail mail = format_budget_alert_mail(2025, 3, list);
  EXPECT_EQ(mail.subject, "Tallvane - Budget-overschrijding t/m maart 2025");
  EXPECT_EQ(
      mail.body,
      "Beste,\n\nHieronder staan de rekeningen die YTD t/m maart 2025 over de ingestelde "
      "budget-drempel zijn:\n\n"
      "  4000      Huisvesting                               112.5% gebruikt  (begroot "
      "\u20ac    1000.00, werkelijk \u20ac    1125.00)\n"
      "  4100000000  Kosten \u00e9\u00e9n twee drie vier vijf zes zeven  100% gebruikt  "
      "(begroot \u20ac    1000.00, werkelijk \u20ac -12345678.50)\n"
      "\n\nBekijk de volledige variantie-tabel op /budget.html in je Tallvane-installatie.\n");
  // Periods outside 1 to 12 have no month name and yield "?" instead of an error; an empty list is
  // accepted too.
  EXPECT_EQ(format_budget_alert_mail(2025, 0, {}).subject,
            "Tallvane - Budget-overschrijding t/m ? 2025");
  EXPECT_EQ(format_budget_alert_mail(2025, 13, {}).subject,
            "Tallvane - Budget-overschrijding t/m ? 2025");
}

// The through-period is a period of the fiscal year: the mail names the
// calendar month it ends in, and an alert asked without one counts through
// the period of today; a calendar year keeps its month numbers.
TEST_F(BudgetsTest, AlertPeriodsAreReadInTheFiscalCalendar) {
  // The month is start_month + period - 1, and past 12 it wraps into the next calendar year: start
  // 4 with period 10 gives 13, so January 2026. Periods 0 and 13 show "?" with the fiscal year
  // unchanged.
  struct Case {
    std::uint32_t start_month;
    std::uint8_t period;
    const char* named;
  } cases[] = {
      {4, 3, "juni 2025"},      {4, 1, "april 2025"},   {4, 9, "december 2025"},
      {4, 10, "januari 2026"},  {4, 12, "maart 2026"},  {1, 3, "maart 2025"},
      {1, 12, "december 2025"}, {7, 6, "december 2025"}, {4, 0, "? 2025"},
      {4, 13, "? 2025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_month) + "/" + std::to_string(c.period));
    const BudgetAlertMail mail = format_budget_alert_mail(2025, c.period, {}, c.start_month);
    EXPECT_EQ(mail.subject, std::string("Tallvane - Budget-overschrijding t/m ") + c.named);
    EXPECT_NE(mail.body.find(std::string("YTD t/m ") + c.named + " over"), std::string::npos);
  }

  // Passing the date in keeps the result independent of the clock; the literal must be a valid
  // date, as the parse is not checked.
  const auto today = [](const char* text) { return *core::Date::parse(text); };
  EXPECT_EQ(budget_alert_default_period(db(), kCompany, today("2025-12-10")), 12);
  EXPECT_EQ(budget_alert_default_period(db(), kCompany, today("2026-03-31")), 3);
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', "
      "'fiscal_year_start_month', '4') ON CONFLICT (company_id, key) DO UPDATE SET value = "
      "excluded.value");
  // With an April start, December is period 9. The next two dates straddle the year's edge: 31
  // March closes period 12 and 1 April opens period 1.
  EXPECT_EQ(budget_alert_default_period(db(), kCompany, today("2025-12-10")), 9);
  EXPECT_EQ(budget_alert_default_period(db(), kCompany, today("2026-03-31")), 12);
  EXPECT_EQ(budget_alert_default_period(db(), kCompany, today("2026-04-01")), 1);
}

TEST_F(BudgetsTest, AlertRecipientIsTheInstallationsAddressAlone) {
  add_company("shop", "Winkel");
  // The second company needs its own accounts and its own MEM journal for the booking below.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('shop', '4000', 'Huur', 'ProfitLoss'), ('shop', '1100', 'Bank', 'Balance')");
  exec(
      "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
      "('shop', 2024, '4000', 1, '10')");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "('shop', 'MEM', 'Memoriaal', 'Memorial')");
  // 20 booked against a budget of 10 is 200 %, so the shop has an overrun to report and the alert
  // gets as far as needing a recipient.
  auto id = journal::create_transaction(
      db(), testing::booking("MEM", "2024-01-09", "b",
                             {{"4000", "20", testing::D}, {"1100", "20", testing::C}}, "shop"));
  ASSERT_TRUE(id) << id.error().display();
  // The shop's own row must not redirect the installation's alert.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('shop', 'notification_email', "
      "'elders@shop.test')");
  auto missing = run_budget_alert(*pool(), "shop", 2024, 1, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Validation error: error.notification_email_missing");
  // Nothing to report: no recipient needed.
  auto quiet = run_budget_alert(*pool(), "shop", 2023, 1, std::nullopt);
  // 2023 has no budgets, so the call succeeds with no overruns and an empty sent_to, even though
  // the address is still missing.
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_TRUE(quiet->overruns.empty());
  EXPECT_FALSE(quiet->sent_to);
  // With the installation's address but no mail server the send fails as such.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', 'notification_email', "
      "'baas@installatie.test') ON CONFLICT (company_id, key) DO UPDATE SET value = "
      "excluded.value");
  // Without smtp_host the send stops at the configuration check and no mail leaves the test.
  exec("DELETE FROM settings WHERE company_id = 'default' AND key = 'smtp_host'");
  auto unsent = run_budget_alert(*pool(), "shop", 2024, 1, std::nullopt);
  ASSERT_FALSE(unsent);
  // The error is now about sending, no longer about the address, which shows that the recipient
  // was found under the default company.
  EXPECT_EQ(unsent.error().display(),
            "Storage error: email failed: Email not configured (smtp_host is empty)");
}

}  // namespace
}  // namespace tallvane::budgets
