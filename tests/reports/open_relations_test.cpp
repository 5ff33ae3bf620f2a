// The debtors and creditors reports as a plain function of booking lines.
#include "reports/open_relations.hpp"

#include <gtest/gtest.h>

#include "totals_of_lines.hpp"

namespace tallvane::reports {
namespace {

// Feeds booking lines to the open-balance and aging reports and checks the amounts per relation
// and in total. Both reports net the lines of a relation, debit minus credit for debtors and the
// reverse for creditors, and leave out a relation that nets to zero. The aging report also spreads
// the amounts over buckets by the age of each line. These first lines serve both sides, so the two
// results must mirror each other.
const std::vector<RelationLine> kRelationLines = {
    {"R2", "Twee", Side::Debit, d("100.00")},
    {"R2", "Twee", Side::Debit, d("21.5")},
    {"R10", std::nullopt, Side::Debit, d("50.00")},
    {"R10", std::nullopt, Side::Credit, d("50.00")},  // cancels out
    {"R1", "Een", Side::Credit, d("25.00")},          // paid too much
};

// R10 nets to zero and is left out, and R1 comes before R2 although its line is last in the input.
// The total keeps the sign of an overpaid relation: 121.50 - 25.00 = 96.50.
TEST(OpenRelations, DebtorsNetDebitMinusCreditInIdOrder) {
  const auto r = build_open_relations(OpenSide::Debtors, 2024, kRelationLines);
  EXPECT_EQ(r.fiscal_year, 2024);
  ASSERT_EQ(r.items.size(), 2U);
  EXPECT_EQ(r.items[0].relation_id, "R1");
  EXPECT_EQ(r.items[0].relation_name, "Een");
  EXPECT_EQ(r.items[0].debit.to_string(), "0");
  EXPECT_EQ(r.items[0].balance.to_string(), "-25.00");
  EXPECT_EQ(r.items[1].relation_id, "R2");
  EXPECT_EQ(r.items[1].debit.to_string(), "121.50");
  EXPECT_EQ(r.items[1].balance.to_string(), "121.50");
  EXPECT_EQ(r.total_open.to_string(), "96.50");
}

// Lines of earlier years count; a relation's own opening line restates what
// came before it, for that relation only.
TEST(OpenRelations, EarlierYearsCountUntilTheRelationsOwnOpening) {
  // The last three fields are the date, the fiscal year and the opening mark. R1 starts at its
  // 2024 opening, so the 500.00 of 2023 drops out and 70.00 - 20.00 = 50.00 remains. R2 has no
  // opening and keeps 2023: 300.00 - 100.00 = 200.00.
  const std::vector<RelationLine> lines = {
      {"R1", "Een", Side::Debit, d("500.00"), std::nullopt, 2023},
      {"R1", "Een", Side::Debit, d("70.00"), std::nullopt, 2024, true},  // restates R1
      {"R1", "Een", Side::Credit, d("20.00"), std::nullopt, 2025},
      {"R2", "Twee", Side::Debit, d("300.00"), std::nullopt, 2023},
      {"R2", "Twee", Side::Credit, d("100.00"), std::nullopt, 2025},
  };
  const auto r = build_open_relations(OpenSide::Debtors, 2025, lines);
  ASSERT_EQ(r.items.size(), 2U);
  EXPECT_EQ(r.items[0].balance.to_string(), "50.00");
  EXPECT_EQ(r.items[1].balance.to_string(), "200.00");
  EXPECT_EQ(r.total_open.to_string(), "250.00");
  const core::Date today = core::Date::parse("2025-06-30").value();
  const auto a = build_aging(OpenSide::Debtors, "debtors", 2025, today, lines);
  // The aging report has to apply the same opening rule, or its total would differ from the open
  // balances of the same lines.
  EXPECT_EQ(a.totals.total.to_string(), "250.00");
}

TEST(OpenRelations, CreditorsNetCreditMinusDebit) {
  // The lines are those of the debtors test, so each balance and the total come out with the
  // opposite sign.
  const auto r = build_open_relations(OpenSide::Creditors, 2024, kRelationLines);
  ASSERT_EQ(r.items.size(), 2U);
  EXPECT_EQ(r.items[0].balance.to_string(), "25.00");
  EXPECT_EQ(r.items[1].balance.to_string(), "-121.50");
  EXPECT_EQ(r.total_open.to_string(), "-96.50");
}

TEST(OpenRelations, NoLinesGiveNoItemsAndZero) {
  const auto r = build_open_relations(OpenSide::Debtors, 2023, {});
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.total_open.to_string(), "0");
}

}  // namespace
}  // namespace tallvane::reports

namespace tallvane::reports {
namespace {

// The upper bound belongs to the younger bucket: 30 days is still 0_30 and 31 days is 31_60. A
// line dated tomorrow, -1 days ago, goes with the youngest.
TEST(Aging, BucketBoundariesAndSigns) {
  const core::Date today = core::Date::parse("2024-06-30").value();
  auto ago = [&](int days) { return today.add_days(-days); };
  struct Case {
    int days_ago;
    const char* expected;  // which bucket holds 10.00
  } cases[] = {{30, "0_30"},  {31, "31_60"},   {60, "31_60"}, {61, "61_90"},
               {90, "61_90"}, {91, "90_plus"}, {-1, "0_30"}};
  for (const Case& c : cases) {
    const auto a =
        build_aging(OpenSide::Debtors, "debtors", 2024, today,
                    {{"R1", "Een", Side::Debit, core::Decimal::from_int(10), ago(c.days_ago)}});
    ASSERT_EQ(a.items.size(), 1U);
    const AgingBuckets& b = a.items[0].buckets;
    // Takes the first bucket that is not zero and falls back to 90_plus without looking at it.
    // That works because each case has a single line of 10.00.
    const std::string got = !b.bucket_0_30.is_zero()    ? "0_30"
                            : !b.bucket_31_60.is_zero() ? "31_60"
                            : !b.bucket_61_90.is_zero() ? "61_90"
                                                        : "90_plus";
    EXPECT_EQ(got, c.expected) << c.days_ago;
  }
}

TEST(Aging, CreditorsSignsAndZeroTotalsLeftOut) {
  const core::Date today = core::Date::parse("2024-06-30").value();
  // Each line is aged by its own date, so a payment does not reduce the bucket of the invoice it
  // pays. S1 has 100.00 in 0_30 and -40.00 in 31_60.
  const std::vector<RelationLine> lines = {
      {"S1", "Lev", Side::Credit, core::Decimal::parse("100.00").value(), today.add_days(-5)},
      {"S1", "Lev", Side::Debit, core::Decimal::parse("40.00").value(), today.add_days(-45)},
      // Invoice 60 days ago paid yesterday: buckets differ, total zero.
      {"S2", std::nullopt, Side::Credit, core::Decimal::parse("70.00").value(),
       today.add_days(-60)},
      {"S2", std::nullopt, Side::Debit, core::Decimal::parse("70.00").value(), today.add_days(-1)},
      // A date that does not read counts as today.
      {"S3", std::nullopt, Side::Credit, core::Decimal::parse("1.5").value(), std::nullopt},
  };
  const auto a = build_aging(OpenSide::Creditors, "creditors", 2024, today, lines);
  // S2 is dropped because its total is zero, though its buckets hold -70.00 and 70.00.
  ASSERT_EQ(a.items.size(), 2U);
  EXPECT_EQ(a.items[0].relation_id, "S1");
  EXPECT_EQ(a.items[0].buckets.bucket_0_30.to_string(), "100.00");
  EXPECT_EQ(a.items[0].buckets.bucket_31_60.to_string(), "-40.00");
  EXPECT_EQ(a.items[0].buckets.total.to_string(), "60.00");
  EXPECT_EQ(a.items[1].buckets.bucket_0_30.to_string(), "1.5");
  // 100.00 of S1 and 1.5 of S3. With S2 counted this would be 31.50, so a dropped relation is kept
  // out of the column totals too.
  EXPECT_EQ(a.totals.bucket_0_30.to_string(), "101.50");
  EXPECT_EQ(a.totals.bucket_31_60.to_string(), "-40.00");
  EXPECT_EQ(a.totals.bucket_61_90.to_string(), "0");
  EXPECT_EQ(a.totals.total.to_string(), "61.50");
  // The same lines on the debtor side count the other way round.
  EXPECT_EQ(
      build_aging(OpenSide::Debtors, "suppliers", 2024, today, lines).totals.total.to_string(),
      "-61.50");
}

}  // namespace
}  // namespace tallvane::reports
