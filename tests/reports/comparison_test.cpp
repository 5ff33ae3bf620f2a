// The year comparison as a plain function of two years' account totals, with
// figures worked out by hand, and the one-decimal percentage.
#include "reports/comparison.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/account_totals.hpp"
#include "totals_of_lines.hpp"

namespace tallvane::reports {
namespace {

// Checks the year comparison in two steps: percentage_change_text on pairs of amounts, then
// build_comparison on account totals that the totals helper adds up from a chart and a few lines.
// The tests pin which accounts get a line, in what order, and the exact text of the figures, so a
// changed number of decimals fails them too. Figures that do not fit the decimal range must come
// back as nullopt or as an error. The accounts here stand in text order, which puts "200" after
// "1100", and the expected lines keep that order.
std::vector<ReportAccount> chart() {
  return {{"0500", "Eigen vermogen", "Balance", std::nullopt},
          {"1000", "Kas", "Balance", std::nullopt},
          {"1100", "Bank", "Balance", std::nullopt},
          {"200", "Leeg", "Balance", std::nullopt},
          {"4300", "Huur", "ProfitLoss", "kosten"},
          {"8000", "Omzet", "ProfitLoss", std::nullopt},
          {"8000A", "Omzet buitenland", "ProfitLoss", std::nullopt}};
}

// The figure is (year2 - year1) / year1 * 100, cut after one decimal. From 1000.00 to 1234.56 that
// is 234.56 / 1000.00, or 23.456, which gives "23.4". The divisor keeps its sign: -1000 to -1500
// is -500 / -1000, a rise of 50.0, and -200 to 100 is 300 / -200, or -150.0.
TEST(PercentageChange, CutsTowardZeroToOneDecimal) {
  struct Case {
    const char* year1;
    const char* year2;
    const char* expected;
  } cases[] = {
      // 23.456 and 23.99 are cut, not rounded up.
      {"1000.00", "1234.56", "23.4"},
      {"100", "123.99", "23.9"},
      {"200", "150", "-25.0"},
      {"1", "3", "200.0"},
      // The sign follows the plain quotient.
      {"-1000", "-1500", "50.0"},
      {"-200", "100", "-150.0"},
      // A quotient that does not come out even.
      {"3", "4", "33.3"},
      // -0.04: the direction stays visible.
      {"100.00", "99.96", "-0.0"},
      {"100", "100.00", "0.0"},
      // Nothing to divide by.
      {"0", "500.00", "0.0"},
      {"0.00", "-20", "0.0"},
  };
  for (const Case& c : cases) {
    // A result of nullopt fails the case too, since it never equals a text; a first year of zero
    // must therefore give "0.0" and not an empty result.
    EXPECT_EQ(percentage_change_text(d(c.year1), d(c.year2)), c.expected)
        << c.year1 << " -> " << c.year2;
  }
}

// Dividing a million by 10^-28 gives about 10^34, more than the decimal type holds. The caller
// gets nullopt, which stays distinct from the "0.0" of a first year that is zero.
TEST(PercentageChange, AQuotientOutOfRangeIsNoFigure) {
  EXPECT_EQ(percentage_change_text(d("0.0000000000000000000000000001"), d("1000000")),
            std::nullopt);
}

TEST(Comparison, SetsTwoYearsSideBySide) {
  const auto first = totals(chart(), {
                                         {"1100", Side::Debit, "1000.00"},
                                         {"0500", Side::Credit, "1000.00"},
                                         {"1000", Side::Debit, "200"},
                                         {"8000", Side::Credit, "200"},
                                     });
  // The 0.00 line on "1000" changes no amount but brings two decimals into the sum, so 150 is
  // expected as "150.00" below, and its difference from 200 as "-50.00".
  const auto second = totals(chart(), {
                                          {"1100", Side::Debit, "1500.00"},
                                          {"1100", Side::Credit, "265.44"},
                                          {"0500", Side::Credit, "1234.56"},
                                          {"1000", Side::Debit, "150"},
                                          {"8000", Side::Credit, "150"},
                                          // Debited and credited alike: listed with zeros.
                                          {"4300", Side::Debit, "80.00"},
                                          {"4300", Side::Credit, "80.00"},
                                          {"8000A", Side::Credit, "75.5"},
                                          {"1000", Side::Debit, "0.00"},
                                      });
  const auto c = build_comparison(2023, 2024, first, second);
  // Stops the test here on an error, because the checks below read through c.
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->year1, 2023);
  EXPECT_EQ(c->year2, 2024);
  struct Want {
    const char* id;
    const char* type;
    const char* y1_debit;
    const char* y1_credit;
    const char* y1_balance;
    const char* y2_debit;
    const char* y2_credit;
    const char* y2_balance;
    const char* difference;
    const char* percentage;
  } want[] = {
      {"0500", "Balance", "0", "1000.00", "-1000.00", "0", "1234.56", "-1234.56", "-234.56",
       "23.4"},
      {"1000", "Balance", "200", "0", "200", "150.00", "0", "150.00", "-50.00", "-25.0"},
      {"1100", "Balance", "1000.00", "0", "1000.00", "1500.00", "265.44", "1234.56", "234.56",
       "23.4"},
      // "200" saw nothing in either year and is left out.
      {"4300", "ProfitLoss", "0", "0", "0", "80.00", "80.00", "0.00", "0.00", "0.0"},
      {"8000", "ProfitLoss", "0", "200", "-200", "0", "150", "-150", "50", "-25.0"},
      {"8000A", "ProfitLoss", "0", "0", "0", "0", "75.5", "-75.5", "-75.5", "0.0"},
  };
  // Must be an ASSERT: the loop indexes c->lines by the size of want, and a shorter result would
  // be read past its end.
  ASSERT_EQ(c->lines.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const ComparisonLine& l = c->lines[i];
    const Want& w = want[i];
    EXPECT_EQ(l.account_id, w.id);
    EXPECT_EQ(l.account_type, w.type) << w.id;
    // Amounts are compared as text, so "200" and "200.00" count as different here.
    EXPECT_EQ(l.year1_debit.to_string(), w.y1_debit) << w.id;
    EXPECT_EQ(l.year1_credit.to_string(), w.y1_credit) << w.id;
    EXPECT_EQ(l.year1_balance.to_string(), w.y1_balance) << w.id;
    EXPECT_EQ(l.year2_debit.to_string(), w.y2_debit) << w.id;
    EXPECT_EQ(l.year2_credit.to_string(), w.y2_credit) << w.id;
    EXPECT_EQ(l.year2_balance.to_string(), w.y2_balance) << w.id;
    // The difference is the year 2 balance minus the year 1 balance, credit balances being
    // negative: for "8000" -150 - (-200) = 50, and 50 / -200 gives -25.0 percent.
    EXPECT_EQ(l.difference.to_string(), w.difference) << w.id;
    EXPECT_EQ(l.percentage_change, w.percentage) << w.id;
  }
  EXPECT_EQ(c->lines[0].description, "Eigen vermogen");
  EXPECT_EQ(c->totals.year1_debit.to_string(), "1200.00");
  EXPECT_EQ(c->totals.year1_credit.to_string(), "1200.00");
  EXPECT_EQ(c->totals.year2_debit.to_string(), "1730.00");
  // 265.44 + 1234.56 + 150 + 80.00 + 75.5 = 1805.50. The debits come to 1730.00, so the comparison
  // accepts a year whose two sides differ.
  EXPECT_EQ(c->totals.year2_credit.to_string(), "1805.50");
}

TEST(Comparison, TheSameYearTwiceChangesNothing) {
  const auto year =
      totals(chart(), {{"1100", Side::Credit, "40.00"}, {"4300", Side::Debit, "40.00"}});
  const auto c = build_comparison(2024, 2024, year, year);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->lines.size(), 2U);
  for (const ComparisonLine& l : c->lines) {
    // "1100" has a balance of -40.00 in both years, so this also covers subtracting a negative
    // balance from itself.
    EXPECT_EQ(l.difference.to_string(), "0.00") << l.account_id;  // no "-0.00"
    EXPECT_EQ(l.percentage_change, "0.0") << l.account_id;
  }
}

TEST(Comparison, NoMovementsGiveNoLinesAndZeroTotals) {
  // One list holds seven accounts without lines and the other is empty; both must give the same
  // empty result. With no amount added the totals read "0", without decimals.
  const auto c = build_comparison(-1, 0, totals(chart(), {}), totals({}, {}));
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->lines.empty());
  EXPECT_EQ(c->totals.year1_debit.to_string(), "0");
  EXPECT_EQ(c->totals.year2_credit.to_string(), "0");
}

// The two years are read one after the other; an account created or removed in
// between is in one list only and counts zero in the other year.
TEST(Comparison, AnAccountInOneYearsListOnlyCountsZeroInTheOther) {
  const auto first =
      totals({{"1100", "Bank", "Balance", std::nullopt}, {"1300", "Oud", "Balance", std::nullopt}},
             {{"1100", Side::Debit, "10"}, {"1300", Side::Debit, "5"}});
  // Neither list contains the other, so the accounts must be matched by id and not by position:
  // "1100" is second here but first in the first year. The result holds the ids of both lists in
  // order.
  const auto second = totals(
      {{"1000", "Nieuw", "Balance", std::nullopt}, {"1100", "Bank", "Balance", std::nullopt}},
      {{"1000", Side::Credit, "7"}, {"1100", Side::Debit, "20"}});
  const auto c = build_comparison(2023, 2024, first, second);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->lines.size(), 3U);
  EXPECT_EQ(c->lines[0].account_id, "1000");
  EXPECT_EQ(c->lines[0].description, "Nieuw");
  EXPECT_EQ(c->lines[0].year1_debit.to_string(), "0");
  EXPECT_EQ(c->lines[0].year2_balance.to_string(), "-7");
  EXPECT_EQ(c->lines[1].account_id, "1100");
  EXPECT_EQ(c->lines[1].percentage_change, "100.0");
  EXPECT_EQ(c->lines[2].account_id, "1300");
  EXPECT_EQ(c->lines[2].year2_debit.to_string(), "0");
  // From 5 to nothing is -5 / 5, a full -100.0 percent, while "1000" starts at zero and has
  // nothing to divide by.
  EXPECT_EQ(c->lines[2].percentage_change, "-100.0");
}

TEST(Comparison, FiguresOutOfRangeAreAnErrorNotAWrongFigure) {
  const std::vector<ReportAccount> one = {{"1100", "Bank", "Balance", std::nullopt}};
  // Each balance fits the range by itself; it is the percentage between them that does not. One
  // such account makes the whole comparison fail, and the message names it.
  const auto c = build_comparison(
      2023, 2024, totals(one, {{"1100", Side::Debit, "0.0000000000000000000000000001"}}),
      totals(one, {{"1100", Side::Debit, "1000000"}}));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "amount out of range on account '1100'");
}

}  // namespace
}  // namespace tallvane::reports
