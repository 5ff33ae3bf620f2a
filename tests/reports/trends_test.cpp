// The month-by-month reports as plain functions: monthly totals by side,
// the liquid balance through the year, the journals and months without
// bookings with their order, and the headline figures.
#include "reports/trends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "totals_of_lines.hpp"

namespace tallvane::reports {
namespace {

std::vector<std::string> texts(const MonthlyTotals& totals) {
  std::vector<std::string> out;
  for (const core::Decimal& t : totals) out.push_back(t.to_string());
  return out;
}

TEST(MonthlyTotals, AddTheChosenSideAndSubtractTheOther) {
  const std::vector<PeriodLine> lines = {
      {2, "Credit", "100.00"},  // invoice in February
      {2, "Debit", "30.00"},    // credit note in the same month
      {4, "Debit", "5.5"},      // only a credit note: negative
      {0, "Credit", "1"},       // before January counts as January
      {13, "Credit", "2"},      // after December counts as December
      {7, "Credit", "abc"},     // does not read: zero
      {7, "Credit", " 9.00"},   // white space is not read either
      {8, "Refund", "3"},       // neither side subtracts
  };
  EXPECT_EQ(texts(monthly_totals(lines, true)),
            (std::vector<std::string>{"1", "70.00", "0", "-5.5", "0", "0", "0", "-3", "0", "0", "0",
                                      "2"}));
  // Debit-positive: the same lines with every sign turned, the odd side too.
  EXPECT_EQ(texts(monthly_totals(lines, false)),
            (std::vector<std::string>{"-1", "-70.00", "0", "5.5", "0", "0", "0", "-3", "0", "0",
                                      "0", "-2"}));
  EXPECT_EQ(texts(monthly_totals({}, true)), std::vector<std::string>(12, "0"));
}

TEST(MonthlyTrend, KindChoosesTheSeries) {
  struct Case {
    const char* kind;
    bool revenue;
    bool costs;
  } cases[] = {{"both", true, true},       {"revenue", true, false}, {"expense", false, true},
               {"expenses", false, false}, {"Both", false, false},   {"", false, false}};
  for (const Case& c : cases) {
    const TrendSelection s = trend_selection(c.kind);
    EXPECT_EQ(s.revenue, c.revenue) << c.kind;
    EXPECT_EQ(s.costs, c.costs) << c.kind;
  }
  MonthlyTotals revenue{};
  revenue[1] = d("70.00");
  const auto both = build_monthly_trend(revenue, MonthlyTotals{});
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].name, "Omzet");
  EXPECT_EQ(both[0].values[1].to_string(), "70.00");
  EXPECT_EQ(both[1].name, "Kosten");
  EXPECT_EQ(build_monthly_trend(std::nullopt, MonthlyTotals{})[0].name, "Kosten");
  EXPECT_TRUE(build_monthly_trend(std::nullopt, std::nullopt).empty());
}

TEST(LiquidityTrend, RunsFromTheOpeningThroughTheMonths) {
  const std::vector<LiquidLine> opening = {{2023, false, "Debit", "1000.00"},
                                           {2023, false, "Credit", " 250.5 "},
                                           {2023, false, "Debit", "x"},
                                           {2023, false, "Other", "7"}};
  const std::vector<PeriodLine> moves = {
      {3, "Debit", "12.50"}, {3, "Credit", "2.5"}, {12, "Credit", "100"}, {5, "Debit", ""}};
  const LiquidityTrend t = build_liquidity_trend(opening, moves);
  EXPECT_EQ(t.opening_balance.to_string(), "749.50");
  EXPECT_EQ(texts(t.values),
            (std::vector<std::string>{"749.50", "749.50", "759.50", "759.50", "759.50", "759.50",
                                      "759.50", "759.50", "759.50", "759.50", "759.50", "659.50"}));

  // The year's own opening restates the earlier years: only it counts.
  const LiquidityTrend reopened = build_liquidity_trend(
      {{2023, false, "Debit", "1000.00"}, {2024, true, "Debit", "749.50"}}, moves);
  EXPECT_EQ(reopened.opening_balance.to_string(), "749.50");
  EXPECT_EQ(reopened.values[11].to_string(), "659.50");

  const LiquidityTrend empty = build_liquidity_trend({}, {});
  EXPECT_EQ(empty.opening_balance.to_string(), "0");
  EXPECT_EQ(texts(empty.values), std::vector<std::string>(12, "0"));
}

TEST(MonthlyTrend, PeriodLabelsBeginWithTheYearsFirstMonth) {
  EXPECT_EQ(period_month_labels(1), kMonthLabels);
  const auto april = period_month_labels(4);
  EXPECT_EQ(april.front(), "apr");
  EXPECT_EQ(april[10], "feb");
  EXPECT_EQ(april.back(), "mrt");
  EXPECT_EQ(period_month_labels(0), kMonthLabels);
}

TEST(MissingBookings, LastClosedPeriodFollowsToday) {
  const core::Date may = core::Date::parse("2025-05-20").value();
  const core::Date january = core::Date::parse("2025-01-31").value();
  struct Case {
    std::int32_t year;
    core::Date today;
    std::int64_t last;
    std::uint32_t start_month = 1;
  } cases[] = {{2024, may, 12},
               {2025, may, 4},
               {2026, may, 0},
               {2025, january, 0},
               {-2147483647 - 1, may, 12},
               {2147483647, may, 0},
               // A year from April: 20 May 2025 lies in period 2 of 2025, 31
               // January 2025 in period 10 of 2024.
               {2025, may, 1, 4},
               {2024, may, 12, 4},
               {2024, january, 9, 4},
               {2025, january, 0, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(last_closed_period(c.year, c.today, c.start_month), c.last)
        << c.year << " " << c.today.to_string() << " from month " << c.start_month;
  }
}

std::string describe(const std::vector<MissingBookingItem>& items) {
  std::string out;
  for (const MissingBookingItem& i : items) {
    out += (i.kind == MissingKind::DormantJournal ? "dormant " : "empty ") + i.journal_id + "/" +
           i.journal_type + "/" + std::to_string(i.period_number.value_or(0)) + ";";
  }
  return out;
}

TEST(MissingBookings, EmptyMonthsUpToTheLastPeriodAndDormantJournals) {
  const std::vector<JournalPeriodCount> rows = {
      // Bank: bookings in periods 1, 2 and 4; one later in the year.
      {"BNK", "Bank", "Bank", 1, 3},
      {"BNK", "Bank", "Bank", 2, 1},
      {"BNK", "Bank", "Bank", 4, 8},
      {"BNK", "Bank", "Bank", 9, 1},
      // Sales: none in the year.
      {"VRK", std::nullopt, "Sales", std::nullopt, 0},
      // Cash: only after the last period, so not dormant: each month is empty.
      {"KAS", "Kas", "Cash", 6, 2},
  };
  const auto items = find_missing_bookings(rows, 2025, 4);
  EXPECT_EQ(describe(items),
            "empty KAS/Cash/4;empty BNK/Bank/3;empty KAS/Cash/3;empty KAS/Cash/2;"
            "empty KAS/Cash/1;dormant VRK/Sales/0;");
  ASSERT_EQ(items.size(), 6U);
  EXPECT_EQ(items[5].journal_description, "");
  EXPECT_EQ(items[5].year, 2025);
  EXPECT_FALSE(items[5].period_number.has_value());
  EXPECT_EQ(items[0].journal_description, "Kas");
}

TEST(MissingBookings, OrderIsPeriodDescendingThenTypeInByteOrder) {
  auto empty = [](const char* id, const char* type, std::int64_t p) {
    return MissingBookingItem{MissingKind::EmptyMonth, id, "", type, p, 2024};
  };
  auto dormant = [](const char* id, const char* type) {
    return MissingBookingItem{MissingKind::DormantJournal, id, "", type, std::nullopt, 2024};
  };
  // The three rows of the rule's own example, and types across the four kinds.
  EXPECT_TRUE(compare_missing_booking_items(empty("b", "Bank", 12), empty("a", "Bank", 3)));
  EXPECT_TRUE(compare_missing_booking_items(empty("b", "Bank", 3), empty("a", "Sales", 3)));
  EXPECT_FALSE(compare_missing_booking_items(empty("a", "Sales", 3), empty("b", "Bank", 3)));
  EXPECT_TRUE(compare_missing_booking_items(empty("a", "Sales", 1), dormant("b", "Bank")));
  EXPECT_TRUE(compare_missing_booking_items(dormant("a", "Bank"), dormant("b", "Cash")));
  EXPECT_FALSE(compare_missing_booking_items(empty("a", "Bank", 3), empty("b", "Bank", 3)));
  // Byte order: upper case before lower case, the empty type first.
  EXPECT_TRUE(compare_missing_booking_items(empty("a", "", 3), empty("b", "Bank", 3)));
  EXPECT_TRUE(compare_missing_booking_items(empty("a", "Sales", 3), empty("b", "bank", 3)));

  // Every journal dormant: one item each, by type, whatever the row order.
  const auto items = find_missing_bookings({{"Z", "z", "Sales", std::nullopt, 0},
                                            {"Y", "y", "Cash", std::nullopt, 0},
                                            {"X", "x", "Purchase", std::nullopt, 0},
                                            {"W", "w", "Bank", std::nullopt, 0}},
                                           2024, 12);
  EXPECT_EQ(describe(items),
            "dormant W/Bank/0;dormant Y/Cash/0;dormant X/Purchase/0;dormant Z/Sales/0;");
  EXPECT_TRUE(find_missing_bookings({}, 2024, 12).empty());
}

TEST(Stats, SignOfTheBalanceDecidesTheSide) {
  auto acc = [](const char* id, const char* debit, const char* credit) {
    AccountTotals t{{id, id, "ProfitLoss", std::nullopt}, d(debit), d(credit), d("0")};
    t.balance = t.debit - t.credit;
    return t;
  };
  const std::vector<AccountTotals> accounts = {
      acc("4000", "400.00", "0"),       // costs
      acc("4100", "100.00", "150.00"),  // a refund larger than the cost: revenue 50.00
      acc("4200", "10.000", "10.000"),  // cancels: no scale added
      acc("8000", "0", "1000.00"),      // revenue
      acc("8100", "20.00", "0"),        // returns on a revenue number: an expense
  };
  const ReportStats s = build_stats(2024, accounts, 3);
  EXPECT_EQ(s.fiscal_year, 2024);
  EXPECT_EQ(s.revenue.to_string(), "1050.00");
  EXPECT_EQ(s.expenses.to_string(), "420.00");
  EXPECT_EQ(s.profit.to_string(), "630.00");
  EXPECT_EQ(s.unbooked_transactions, 3);

  const ReportStats none = build_stats(2024, {}, 0);
  EXPECT_EQ(none.revenue.to_string(), "0");
  EXPECT_EQ(none.expenses.to_string(), "0");
  EXPECT_EQ(none.profit.to_string(), "0");

  const ReportStats only_costs = build_stats(2024, {acc("4000", "250.00", "0")}, 0);
  EXPECT_EQ(only_costs.revenue.to_string(), "0");
  EXPECT_EQ(only_costs.profit.to_string(), "-250.00");
}

}  // namespace
}  // namespace tallvane::reports
