// The trial balance, balance sheet and profit and loss as plain functions of
// account totals, with figures worked out by hand.
#include "reports/statements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/account_totals.hpp"
#include "totals_of_lines.hpp"

namespace tallvane::reports {
namespace {

// Turns a small chart and a list of booking lines into account totals, and builds the trial
// balance, balance sheet and profit and loss from those. Most tests share one set of lines, so the
// figures of one statement can be checked against another. The last test skips the lines and
// writes the account totals by hand, to bring the column sums to the edge of the decimal range and
// past it.
core::Date day(std::string_view text) { return core::Date::parse(text).value(); }

// This and the two helpers below unwrap the result, so they are for totals that stay within the
// decimal range. The test of refused totals calls the builders directly to get at the error.
TrialBalance trial_balance_of(std::string company, core::Date date,
                              const std::vector<AccountTotals>& t) {
  return build_trial_balance(std::move(company), date, t).value();
}
BalanceSheet balance_sheet_of(std::string company, core::Date date,
                              const std::vector<AccountTotals>& t) {
  return build_balance_sheet(std::move(company), date, t).value();
}
ProfitLoss profit_loss_of(std::string company, core::Date from, core::Date to,
                          const std::vector<AccountTotals>& t) {
  return build_profit_loss(std::move(company), from, to, t).value();
}

// A small company: bank, debtors, creditors, equity, revenue, rent, and a
// revenue account that only saw returns.
std::vector<ReportAccount> statement_chart() {
  // The fields are id, name, statement and category. The accounts stand in the order the reports
  // are expected to list them. 1700 gets no lines, which shows what happens to an account without
  // movement.
  return {{"0500", "Eigen vermogen", "Balance", std::nullopt},
          {"1100", "Bank", "Balance", "liquid"},
          {"1300", "Debiteuren", "Balance", std::nullopt},
          {"1600", "Crediteuren", "Balance", std::nullopt},
          {"1700", "Leeg", "Balance", std::nullopt},
          {"4300", "Huur", "ProfitLoss", "kosten"},
          {"8000", "Omzet", "ProfitLoss", "omzet"},
          {"8100", "Retouren", "ProfitLoss", std::nullopt}};
}

// Apart from the 9999 line, debits and credits both add up to 15950.50. Keep them equal when
// adding lines: the trial balance totals and the comparison of the balance sheet with the result
// depend on it.
const std::vector<Line> kStatementLines = {
    // Opening capital 1000.00.
    {"1100", Side::Debit, "1000.00"},
    {"0500", Side::Credit, "1000.00"},
    // Sales 5000.00 invoiced, 200.00 credited, 4000.00 received.
    {"1300", Side::Debit, "5000.00"},
    {"8000", Side::Credit, "5000.00"},
    {"8000", Side::Debit, "200.00"},
    {"1300", Side::Credit, "200.00"},
    {"1100", Side::Debit, "4000.00"},
    {"1300", Side::Credit, "4000.00"},
    // Rent 5300.00 on account, 400.00 of it paid.
    {"4300", Side::Debit, "5300.00"},
    {"1600", Side::Credit, "5300.00"},
    {"1600", Side::Debit, "400.00"},
    {"1100", Side::Credit, "400.00"},
    // Returns exceeding their sales: a debit balance on a revenue number.
    {"8100", Side::Debit, "50.5"},
    {"1100", Side::Credit, "50.5"},
    // A line of an account outside the chart is not counted.
    {"9999", Side::Debit, "7.00"},
};

TEST(AccountTotals, SumsPerAccountInChartOrder) {
  const auto t = totals(statement_chart(), kStatementLines);
  // All eight accounts of the chart come back, including 1700 without lines, while 9999 gets no
  // entry. The indexes below are positions in the chart: 1 is the bank and 4 is 1700.
  ASSERT_EQ(t.size(), 8U);
  EXPECT_EQ(t[1].account.id, "1100");
  EXPECT_EQ(t[1].debit.to_string(), "5000.00");
  // 400.00 + 50.5, written with the larger scale of the two.
  EXPECT_EQ(t[1].credit.to_string(), "450.50");
  EXPECT_EQ(t[1].balance.to_string(), "4549.50");
  EXPECT_EQ(t[4].debit.to_string(), "0");
  EXPECT_EQ(t[4].balance.to_string(), "0");
}

TEST(TrialBalance, ListsEveryAccountWithMovementAndBalances) {
  const auto tb =
      trial_balance_of("acme", day("2024-12-31"), totals(statement_chart(), kStatementLines));
  EXPECT_EQ(tb.company_id, "acme");
  EXPECT_EQ(tb.date.to_string(), "2024-12-31");
  struct Expect {
    const char* id;
    const char* debit;
    const char* credit;
    // Debit minus credit, so an account in credit shows a negative balance here, unlike on the
    // balance sheet.
    const char* balance;
  } expected[] = {{"0500", "0", "1000.00", "-1000.00"},
                  {"1100", "5000.00", "450.50", "4549.50"},
                  {"1300", "5000.00", "4200.00", "800.00"},
                  {"1600", "400.00", "5300.00", "-4900.00"},
                  {"4300", "5300.00", "0", "5300.00"},
                  {"8000", "200.00", "5000.00", "-4800.00"},
                  {"8100", "50.5", "0", "50.5"}};
  // Fatal on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(tb.lines.size(), std::size(expected));  // 1700 has no lines
  for (std::size_t i = 0; i < tb.lines.size(); ++i) {
    EXPECT_EQ(tb.lines[i].account_id, expected[i].id);
    EXPECT_EQ(tb.lines[i].debit.to_string(), expected[i].debit) << expected[i].id;
    EXPECT_EQ(tb.lines[i].credit.to_string(), expected[i].credit) << expected[i].id;
    EXPECT_EQ(tb.lines[i].balance.to_string(), expected[i].balance) << expected[i].id;
  }
  // Both columns reach the same sum because the 7.00 on 9999 is not in them; counted, it would
  // make the debit column 15957.50.
  EXPECT_EQ(tb.total_debit.to_string(), "15950.50");
  EXPECT_EQ(tb.total_credit.to_string(), "15950.50");
}

TEST(TrialBalance, KeepsAnAccountWhoseTotalsCancel) {
  const auto tb =
      trial_balance_of("acme", day("2024-01-01"),
                       totals({{"1100", "Bank", "Balance", std::nullopt}},
                              {{"1100", Side::Debit, "10.00"}, {"1100", Side::Credit, "10.00"}}));
  // Movement decides whether an account is listed, not its balance: 10.00 on both sides keeps the
  // bank in, while 1700 above drops out with no lines.
  ASSERT_EQ(tb.lines.size(), 1U);
  EXPECT_TRUE(tb.lines[0].balance.is_zero());
}

TEST(Statements, EmptyCompanyGivesEmptyListsAndZeroTotals) {
  // No accounts at all is a valid input: the result is a statement with empty lists, not an error.
  const auto tb = trial_balance_of("x", day("2024-01-01"), {});
  EXPECT_TRUE(tb.lines.empty());
  EXPECT_EQ(tb.total_debit.to_string(), "0");
  const auto bs = balance_sheet_of("x", day("2024-01-01"), {});
  EXPECT_TRUE(bs.assets.empty() && bs.liabilities.empty());
  EXPECT_EQ(bs.total_liabilities.to_string(), "0");
  const auto pl = profit_loss_of("x", day("2024-01-01"), day("2024-12-31"), {});
  EXPECT_EQ(pl.net_result.to_string(), "0");
}

TEST(BalanceSheet, SidesFollowTheSignOfTheBalance) {
  const auto bs =
      balance_sheet_of("acme", day("2024-06-30"), totals(statement_chart(), kStatementLines));
  // A debit balance makes an asset and a credit balance a liability, shown as a positive amount.
  // The profit and loss accounts are left out, so the two totals need not be equal.
  ASSERT_EQ(bs.assets.size(), 2U);
  EXPECT_EQ(bs.assets[0].account_id, "1100");
  EXPECT_EQ(bs.assets[0].amount.to_string(), "4549.50");
  EXPECT_EQ(bs.assets[1].account_id, "1300");
  EXPECT_EQ(bs.assets[1].amount.to_string(), "800.00");
  ASSERT_EQ(bs.liabilities.size(), 2U);
  EXPECT_EQ(bs.liabilities[0].account_id, "0500");
  EXPECT_EQ(bs.liabilities[0].amount.to_string(), "1000.00");
  EXPECT_EQ(bs.liabilities[1].account_id, "1600");
  EXPECT_EQ(bs.liabilities[1].amount.to_string(), "4900.00");
  EXPECT_EQ(bs.total_assets.to_string(), "5349.50");
  EXPECT_EQ(bs.total_liabilities.to_string(), "5900.00");
}

TEST(BalanceSheet, AReceivableInCreditIsALiability) {
  const auto bs =
      balance_sheet_of("acme", day("2024-06-30"),
                       totals({{"1300", "Debiteuren", "Balance", std::nullopt}},
                              {{"1300", Side::Debit, "100.00"}, {"1300", Side::Credit, "125.00"}}));
  // 100.00 - 125.00 = -25.00, so the account changes sides as a whole and nothing of it remains
  // under the assets.
  EXPECT_TRUE(bs.assets.empty());
  ASSERT_EQ(bs.liabilities.size(), 1U);
  EXPECT_EQ(bs.liabilities[0].amount.to_string(), "25.00");
}

TEST(ProfitLoss, RevenueExpensesAndNetResult) {
  // The period is carried into the result but selects nothing here: the totals are already summed
  // and the lines have no dates.
  const auto pl = profit_loss_of("acme", day("2024-04-01"), day("2024-06-30"),
                                 totals(statement_chart(), kStatementLines));
  EXPECT_EQ(pl.from_date.to_string(), "2024-04-01");
  EXPECT_EQ(pl.to_date.to_string(), "2024-06-30");
  ASSERT_EQ(pl.revenue.size(), 1U);
  EXPECT_EQ(pl.revenue[0].account_id, "8000");
  EXPECT_EQ(pl.revenue[0].amount.to_string(), "4800.00");
  EXPECT_EQ(pl.revenue[0].category, "omzet");
  // As on the balance sheet, the sign picks the side and not the account number: 8100 has a debit
  // balance of 50.5 and so joins the rent.
  ASSERT_EQ(pl.expenses.size(), 2U);
  EXPECT_EQ(pl.expenses[0].account_id, "4300");
  EXPECT_EQ(pl.expenses[1].account_id, "8100");  // returns exceeding sales
  EXPECT_EQ(pl.expenses[1].amount.to_string(), "50.5");
  EXPECT_EQ(pl.expenses[1].category, std::nullopt);
  EXPECT_EQ(pl.total_revenue.to_string(), "4800.00");
  EXPECT_EQ(pl.total_expenses.to_string(), "5350.50");
  // 4800.00 - 5350.50; a loss is negative.
  EXPECT_EQ(pl.net_result.to_string(), "-550.50");
}

TEST(Statements, BalanceSheetDifferenceIsTheYearsResult) {
  const auto t = totals(statement_chart(), kStatementLines);
  const auto bs = balance_sheet_of("acme", day("2024-12-31"), t);
  const auto pl = profit_loss_of("acme", day("2024-01-01"), day("2024-12-31"), t);
  // 5349.50 - 5900.00 = -550.50, the loss of the same lines. This follows from debits equalling
  // credits over the whole chart: what the balance accounts are out by is what the profit and loss
  // accounts hold.
  EXPECT_EQ(bs.total_assets - bs.total_liabilities, pl.net_result);
}

// Column totals that leave the decimal range fail with the account where the
// total overflowed: a coded error for the report, not an exception.
TEST(Statements, ColumnTotalsBeyondTheDecimalRangeAreRefused) {
  // In each refused case the first accounts fill a column exactly to the limit and the last one
  // tips it over. The account named in the error is therefore the one being added, not the one
  // with the large amount.
  const core::Decimal max = core::Decimal::max();
  const ReportAccount bank{"1100", "Bank", "Balance", std::nullopt};
  const ReportAccount cash{"1000", "Kas", "Balance", std::nullopt};
  const ReportAccount rent{"4300", "Huur", "ProfitLoss", std::nullopt};
  const ReportAccount sales{"8000", "Omzet", "ProfitLoss", std::nullopt};
  const core::Decimal zero;

  // One cent over the limit: the total is refused, not rounded back to the limit.
  auto tb = build_trial_balance("x", day("2024-12-31"),
                                {{cash, max, zero, max}, {bank, d("0.01"), zero, d("0.01")}});
  ASSERT_FALSE(tb.has_value());
  EXPECT_EQ(tb.error(), "amount out of range on account '1100'");

  // The balances are negative, so it is the liabilities that overflow, and the sign change from
  // -max to max must itself stay within the range.
  auto bs = build_balance_sheet("x", day("2024-12-31"),
                                {{cash, zero, max, -max}, {bank, zero, d("1"), d("-1")}});
  ASSERT_FALSE(bs.has_value());
  EXPECT_EQ(bs.error(), "amount out of range on account '1100'");

  // Rent fills the expenses and sales the revenue. Each column still fits on its own, and the cent
  // of 8100 then goes over the limit on the revenue side.
  auto pl = build_profit_loss(
      "x", day("2024-01-01"), day("2024-12-31"),
      {{rent, max, zero, max},
       {sales, zero, max, -max},
       {{"8100", "Overig", "ProfitLoss", std::nullopt}, zero, d("0.01"), d("-0.01")}});
  ASSERT_FALSE(pl.has_value());
  EXPECT_EQ(pl.error(), "amount out of range on account '8100'");

  // At the edge of the range the totals are exact.
  auto edge = build_trial_balance("x", day("2024-12-31"),
                                  {{cash, max - d("1"), zero, max}, {bank, d("1"), zero, d("1")}});
  ASSERT_TRUE(edge.has_value());
  // The two debits are max - 1 and 1. Landing on max exactly shows that the limit itself is still
  // accepted and that no digit was lost on the way.
  EXPECT_EQ(edge->total_debit, max);
}

}  // namespace
}  // namespace tallvane::reports
