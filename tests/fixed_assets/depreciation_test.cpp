// Straight-line depreciation by whole months: the worked schedules, the cases
// that depreciate nothing, the places the amounts carry, far years and the
// decimal range.
#include "fixed_assets/depreciation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallvane::fixed_assets {
namespace {

using core::Date;
using core::Decimal;

Decimal dep_dec(const char* text) { return *Decimal::parse(text); }
Date dep_date(const char* text) { return *Date::parse(text); }

struct DepreciationInput {
  const char* price;
  const char* residual;
  const char* purchased;
  const char* disposed;  // nullptr: not disposed
  const char* method;
  std::int64_t years;
};

AssetDepreciation depreciate(const DepreciationInput& in, std::int32_t year) {
  std::optional<Date> disposed;
  if (in.disposed != nullptr) disposed = dep_date(in.disposed);
  auto result =
      compute_asset_depreciation(dep_dec(in.price), dep_dec(in.residual), dep_date(in.purchased),
                                 disposed, in.method, in.years, year);
  EXPECT_TRUE(result) << result.error().display();
  return result.value_or(AssetDepreciation{});
}

struct ExpectedYear {
  std::int32_t year;
  const char* depreciation;
  const char* accumulated;
  const char* book_value;
  std::int64_t months;
  bool fully;
};

void expect_year(const DepreciationInput& in, const ExpectedYear& want) {
  SCOPED_TRACE(std::string(in.price) + " bought " + in.purchased + ", year " +
               std::to_string(want.year));
  const AssetDepreciation got = depreciate(in, want.year);
  // Compared as text: the places an amount carries are part of the answer.
  EXPECT_EQ(got.depreciation_this_year.to_string(), want.depreciation);
  EXPECT_EQ(got.accumulated_depreciation.to_string(), want.accumulated);
  EXPECT_EQ(got.book_value_end_of_year.to_string(), want.book_value);
  EXPECT_EQ(got.months_in_year, want.months);
  EXPECT_EQ(got.fully_depreciated, want.fully);
}

TEST(AssetDepreciationTest, HalfYearStartRunsSixCalendarYearsAndEndsWithTheLife) {
  // Yearly 200.00, monthly 16.6667; twelve months make 200.0004, charged 200.00.
  // The life ends in June 2028: that year counts its six months and takes
  // the rest; later years hold no month of it.
  const DepreciationInput asset{"1000.00", "0", "2023-07-15", nullptr, "linear", 5};
  for (const ExpectedYear& want : std::vector<ExpectedYear>{
           {2022, "0", "0", "1000.00", 0, false},
           {2023, "100.00", "100.00", "900.00", 6, false},
           {2024, "200.00", "300.00", "700.00", 12, false},
           {2025, "200.00", "500.00", "500.00", 12, false},
           {2026, "200.00", "700.00", "300.00", 12, false},
           {2027, "200.00", "900.00", "100.00", 12, false},
           {2028, "100.00", "1000.00", "0.00", 6, true},
           {2029, "0", "1000.00", "0.00", 0, true},
           {2147483647, "0", "1000.00", "0.00", 0, true},
       }) {
    expect_year(asset, want);
  }
}

TEST(AssetDepreciationTest, AmountsKeepThePlacesTheyCarry) {
  expect_year({"600", "0", "2024-01-10", nullptr, "linear", 5},
              {2024, "120", "120", "480", 12, false});
  expect_year({"600", "0", "2024-01-10", nullptr, "linear", 5},
              {2028, "120", "600", "0", 12, true});
}

TEST(AssetDepreciationTest, CasesThatDepreciateNothing) {
  struct Case {
    DepreciationInput asset;
    ExpectedYear want;
  };
  for (const Case& c : std::vector<Case>{
           {{"500.00", "0", "2020-01-01", nullptr, "none", 5},
            {2022, "0", "0", "500.00", 0, false}},
           {{"500.00", "0", "2020-01-01", nullptr, "Linear", 5},
            {2022, "0", "0", "500.00", 0, false}},
           {{"500.00", "0", "2020-01-01", nullptr, "linear", 0},
            {2022, "0", "0", "500.00", 0, false}},
           {{"500.00", "500.00", "2020-01-01", nullptr, "linear", 5},
            {2022, "0", "0", "500.00", 0, true}},
           {{"500.00", "750", "2020-01-01", nullptr, "linear", 5},
            {2022, "0", "0", "500.00", 0, true}},
           {{"500.00", "0", "2023-01-01", nullptr, "linear", 5},
            {2022, "0", "0", "500.00", 0, false}},
           // Bought in May, disposed of in March of the same year.
           {{"500.00", "0", "2022-05-01", "2022-03-31", "linear", 5},
            {2022, "0", "0", "500.00", 0, false}},
           // The yearly amount of 0.01 over five years rounds to 0.00: nothing
           // before the last year of the life.
           {{"0.01", "0", "2020-01-01", nullptr, "linear", 5}, {2020, "0", "0", "0.01", 12, false}},
       }) {
    expect_year(c.asset, c.want);
  }
}

// The last year of the life takes what the rounded yearly charges left, and
// nothing is charged after the life.
TEST(AssetDepreciationTest, TheLastYearOfTheLifeTakesTheRest) {
  const DepreciationInput thirds{"1000.00", "0", "2025-01-01", nullptr, "linear", 3};
  for (const ExpectedYear& want : std::vector<ExpectedYear>{
           {2025, "333.33", "333.33", "666.67", 12, false},
           {2026, "333.33", "666.66", "333.34", 12, false},
           {2027, "333.34", "1000.00", "0.00", 12, true},
           {2028, "0", "1000.00", "0.00", 0, true},
       }) {
    expect_year(thirds, want);
  }
  const DepreciationInput cent{"0.01", "0", "2020-01-01", nullptr, "linear", 5};
  expect_year(cent, {2023, "0", "0", "0.01", 12, false});
  expect_year(cent, {2024, "0.01", "0.01", "0.00", 12, true});
  expect_year(cent, {2147483647, "0", "0.01", "0.00", 0, true});
  // Bought in October over two years: the life ends in September of the
  // third calendar year, which counts nine months.
  const DepreciationInput october{"2400.00", "0", "2024-10-31", nullptr, "linear", 2};
  expect_year(october, {2024, "300.00", "300.00", "2100.00", 3, false});
  expect_year(october, {2026, "900.00", "2400.00", "0.00", 9, true});
  expect_year(october, {2027, "0", "2400.00", "0.00", 0, true});
}

TEST(AssetDepreciationTest, DisposalEndsTheScheduleAndFreezesTheBookValue) {
  // Yearly 1200.00, monthly 100; disposed of in March 2026.
  const DepreciationInput asset{"6000.00", "0", "2024-01-20", "2026-03-05", "linear", 5};
  expect_year(asset, {2025, "1200.00", "2400.00", "3600.00", 12, false});
  expect_year(asset, {2026, "300.00", "2700.00", "3300.00", 3, false});
  expect_year(asset, {2027, "0", "2700.00", "3300.00", 0, false});
  expect_year(asset, {2147483647, "0", "2700.00", "3300.00", 0, false});
}

TEST(AssetDepreciationTest, FarYearIsSummedWithoutWalkingTheYears) {
  // 100000.00 a year, from 2000 through 2147483647: 2147481648 full years.
  const DepreciationInput asset{"100000000000000000000", "0", "2000-01-01", nullptr, "linear",
                                1000000000000000};
  expect_year(
      asset, {2147483647, "100000.00", "214748164800000.00", "99999785251835200000.00", 12, false});
}

// The rule as written, one calendar year after the other: the months of the
// life in each year, the year the life ends in taking the rest.
AssetDepreciation depreciate_year_by_year(const DepreciationInput& in, std::int32_t year) {
  const Decimal price = dep_dec(in.price);
  const Date bought = dep_date(in.purchased);
  std::optional<Date> disposed;
  if (in.disposed != nullptr) disposed = dep_date(in.disposed);
  AssetDepreciation out;
  out.book_value_end_of_year = price;
  if (std::string(in.method) != "linear" || in.years < 1 || bought.year() > year) return out;
  const Decimal depreciable = price - dep_dec(in.residual);
  if (!depreciable.is_positive()) {
    out.fully_depreciated = true;
    return out;
  }
  const Decimal monthly =
      ((depreciable / Decimal::from_int(in.years)).round_dp(2) / Decimal::from_int(12)).round_dp(4);
  const std::int32_t last = disposed && disposed->year() < year ? disposed->year() : year;
  const std::int64_t life_end =
      std::int64_t{bought.year()} * 12 + bought.month() - 1 + in.years * 12 - 1;
  Decimal accumulated;
  for (std::int32_t y = bought.year(); y <= last; ++y) {
    const std::int64_t start = y == bought.year() ? bought.month() : 1;
    std::int64_t end = disposed && disposed->year() == y ? disposed->month() : 12;
    const std::int64_t life_end_here = life_end - std::int64_t{y} * 12 + 1;  // its month in y
    end = std::min(end, life_end_here);
    if (end < start) continue;
    const Decimal remaining = depreciable - accumulated;
    Decimal charge = (monthly * Decimal::from_int(end - start + 1)).round_dp(2);
    if (charge > remaining) charge = remaining;
    if (end == life_end_here) charge = remaining;
    accumulated += charge;
    if (y == year) {
      out.depreciation_this_year = charge;
      out.months_in_year = end - start + 1;
    }
  }
  out.accumulated_depreciation = accumulated;
  out.book_value_end_of_year = price - accumulated;
  out.fully_depreciated = accumulated >= depreciable;
  return out;
}

TEST(AssetDepreciationTest, SummedYearsEqualTheYearByYearRule) {
  for (const DepreciationInput& asset : std::vector<DepreciationInput>{
           {"1000.00", "0", "2023-07-15", nullptr, "linear", 5},
           {"38500.00", "6500.00", "2026-03-14", nullptr, "linear", 5},
           {"1349.00", "0", "2026-09-02", nullptr, "linear", 3},
           {"420000.00", "180000.00", "2019-07-01", nullptr, "linear", 30},
           {"12000.00", "0", "2023-04-20", "2026-06-30", "linear", 5},
           {"999.999", "0.5", "2021-11-30", "2029-02-01", "linear", 7},
           {"100", "0", "2021-12-01", nullptr, "linear", 1},
           {"7", "0", "2021-02-01", "2021-01-31", "linear", 2},
       }) {
    for (std::int32_t year = 2018; year <= 2060; ++year) {
      const AssetDepreciation want = depreciate_year_by_year(asset, year);
      SCOPED_TRACE(std::string(asset.price) + " bought " + asset.purchased + ", year " +
                   std::to_string(year));
      const AssetDepreciation got = depreciate(asset, year);
      EXPECT_EQ(got.depreciation_this_year.to_string(), want.depreciation_this_year.to_string());
      EXPECT_EQ(got.accumulated_depreciation.to_string(),
                want.accumulated_depreciation.to_string());
      EXPECT_EQ(got.book_value_end_of_year.to_string(), want.book_value_end_of_year.to_string());
      EXPECT_EQ(got.months_in_year, want.months_in_year);
      EXPECT_EQ(got.fully_depreciated, want.fully_depreciated);
    }
  }
}

TEST(AssetDepreciationTest, LeavingTheDecimalRangeIsAnErrorNotAFigure) {
  const auto refused = compute_asset_depreciation(
      Decimal::max(), Decimal::min(), dep_date("2020-01-01"), std::nullopt, "linear", 5, 2020);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, storage::DomainError::Kind::Validation);
  EXPECT_EQ(refused.error().message, "error.amount_overflow");
}

// A fiscal year is charged its own months: bought 15 June 2025 over five
// years (100.00 a month), a year starting in April charges June 2025 to
// March 2026 to fiscal 2025, and a calendar company keeps its figures. A
// disposal counts by the fiscal period it falls in.
TEST(AssetDepreciationTest, AFiscalYearIsChargedItsOwnMonths) {
  struct Case {
    std::uint32_t start_month;
    const char* disposed;
    std::int32_t year;
    const char* depreciation;
    const char* accumulated;
    std::int64_t months;
  };
  const std::vector<Case> cases = {
      {4, nullptr, 2024, "0", "0", 0},
      {4, nullptr, 2025, "1000.00", "1000.00", 10},
      {4, nullptr, 2026, "1200.00", "2200.00", 12},
      {4, nullptr, 2030, "200.00", "6000.00", 2},  // the rest: 2 months of 2030-31
      {1, nullptr, 2025, "700.00", "700.00", 7},
      {1, nullptr, 2026, "1200.00", "1900.00", 12},
      {13, nullptr, 2025, "700.00", "700.00", 7},  // no month: the calendar
      // Disposed of 10 February 2027: fiscal 2026 runs April to February.
      {4, "2027-02-10", 2026, "1100.00", "2100.00", 11},
      {4, "2027-02-10", 2027, "0", "2100.00", 0},
      {1, "2027-02-10", 2027, "200.00", "2100.00", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_month) + "/" + std::to_string(c.year));
    std::optional<Date> disposed;
    if (c.disposed != nullptr) disposed = dep_date(c.disposed);
    auto got =
        compute_fiscal_year_depreciation(dep_dec("6000.00"), dep_dec("0"), dep_date("2025-06-15"),
                                         disposed, "linear", 5, c.start_month, c.year);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->depreciation_this_year.to_string(), c.depreciation);
    EXPECT_EQ(got->accumulated_depreciation.to_string(), c.accumulated);
    EXPECT_EQ(got->months_in_year, c.months);
  }
}

}  // namespace
}  // namespace tallvane::fixed_assets
