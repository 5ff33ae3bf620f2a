/*
 * Checks how calendar dates are read from text, built from numbers, moved by days or months, and
 * compared. Dates run from 0001-01-01 to 9999-12-31, and a step outside that range gives no date
 * instead of wrapping or clamping. Nearly every test builds its dates through the strict parser,
 * so a fault there makes many of them fail at once; look at the strict table first.
 */
#include "core/date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallvane::core {
namespace {

// Meant for valid literals only: value() throws on text that does not parse, which ends the test.
Date d(std::string_view text) { return Date::parse(text).value(); }

TEST(DateParse, StrictFormTable) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Covers the century rule (2000 is a leap year, 1900 is not), both ends of the range, and forms
  // that are nearly right, such as a missing zero, a space or a trailing time.
  const Case cases[] = {
      {"2024-02-29", true},   {"2023-02-28", true},        {"2000-02-29", true},
      {"2024-12-31", true},   {"0001-01-01", true},        {"9999-12-31", true},
      {"2024-02-30", false},  {"2023-02-29", false},       {"1900-02-29", false},
      {"2024-04-31", false},  {"2024-13-01", false},       {"2024-00-10", false},
      {"2024-01-00", false},  {"2024-2-3", false},         {"2024-02-3", false},
      {"24-02-03", false},    {"2024/02/03", false},       {" 2024-02-03", false},
      {"2024-02-03 ", false}, {"2024-02-03T00:00", false}, {"", false},
      {"0000-01-01", false},  {"+2024-02-03", false},      {"2024-02-0a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto date = Date::parse(c.text);
    EXPECT_EQ(date.has_value(), c.ok);
    if (date) {
      // Accepted text must come back unchanged, so the strict form is also the output form.
      EXPECT_EQ(date->to_string(), c.text);
    }
  }
}

TEST(DateParse, LenientFormAllowsOneDigitMonthAndDay) {
  EXPECT_EQ(Date::parse_lenient("2024-2-5"), d("2024-02-05"));
  EXPECT_EQ(Date::parse_lenient("2024-02-5"), d("2024-02-05"));
  EXPECT_EQ(Date::parse_lenient("2024-12-31"), d("2024-12-31"));
  // Leniency concerns the number of digits only: a day that does not exist, a three-digit or empty
  // month and a two-digit year are still refused.
  EXPECT_FALSE(Date::parse_lenient("2024-2-30"));
  EXPECT_FALSE(Date::parse_lenient("2024-002-05"));
  EXPECT_FALSE(Date::parse_lenient("2024--5"));
  EXPECT_FALSE(Date::parse_lenient("24-2-5"));
}

TEST(DateFromYmd, ValidDatesAndCodedErrors) {
  EXPECT_EQ(date_from_ymd(2024, 2, 29).value(), d("2024-02-29"));
  EXPECT_EQ(date_from_ymd(2024, 12, 31).value(), d("2024-12-31"));
  EXPECT_EQ(date_from_ymd(2025, 1, 1).value(), d("2025-01-01"));

  struct Case {
    std::int32_t y;
    std::uint32_t m, dd;
    std::string_view error;
  };
  // The error is a code, a bar and the three inputs as key=value pairs. The inputs appear as they
  // were given: -5 keeps its sign, and 4294967295 is not narrowed to another month number.
  const Case cases[] = {
      {2023, 2, 29, "error.invalid_date|year=2023&month=2&day=29"},
      {2024, 13, 1, "error.invalid_date|year=2024&month=13&day=1"},
      {2024, 1, 0, "error.invalid_date|year=2024&month=1&day=0"},
      {-5, 2, 30, "error.invalid_date|year=-5&month=2&day=30"},
      {10000, 1, 1, "error.invalid_date|year=10000&month=1&day=1"},
      {2024, 4294967295u, 1, "error.invalid_date|year=2024&month=4294967295&day=1"},
  };
  for (const auto& c : cases) {
    const auto r = date_from_ymd(c.y, c.m, c.dd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DateCalendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 2), 28u);
  EXPECT_EQ(days_in_month(2024, 4), 30u);
  EXPECT_EQ(days_in_month(2024, 12), 31u);
  // A month outside 1 to 12 has zero days, so no day number can be valid in it.
  EXPECT_EQ(days_in_month(2024, 13), 0u);
}

TEST(DateArithmetic, DaysAcrossMonthsYearsAndLeapDays) {
  EXPECT_EQ(d("2024-02-28").add_days(1), d("2024-02-29"));
  EXPECT_EQ(d("2024-02-29").add_days(1), d("2024-03-01"));
  EXPECT_EQ(d("2023-02-28").add_days(1), d("2023-03-01"));
  EXPECT_EQ(d("2024-12-31").add_days(1), d("2025-01-01"));
  EXPECT_EQ(d("2025-01-01").add_days(-1), d("2024-12-31"));
  EXPECT_EQ(d("2024-01-01").add_days(366), d("2025-01-01"));
  EXPECT_EQ(d("1970-01-01").days_since_epoch(), 0);
  // From 1970 to 2000 there are 30 x 365 + 7 leap days = 10957 days; January and leap February add
  // 60, which makes 11017.
  EXPECT_EQ(d("2000-03-01").days_since_epoch(), 11017);
  EXPECT_EQ(Date::from_days(11017), d("2000-03-01"));
  // The start day is not counted, so the first and last day of a 366-day year are 365 apart. The
  // sign follows the order of the arguments.
  EXPECT_EQ(days_between(d("2024-01-01"), d("2024-12-31")), 365);
  EXPECT_EQ(days_between(d("2024-12-31"), d("2024-01-01")), -365);
  EXPECT_FALSE(d("9999-12-31").add_days(1));
  EXPECT_FALSE(d("0001-01-01").add_days(-1));
  // An extreme count must be refused before the addition can overflow.
  EXPECT_FALSE(d("2024-01-01").add_days(INT64_MAX));
}

TEST(DateArithmetic, MonthsClampToTheMonthEnd) {
  struct Case {
    std::string_view from;
    std::int64_t months;
    std::string_view to;
  };
  // The day is cut to the length of the target month: January 31 plus one month is February 29 in
  // 2024 and February 28 in 2023. Going back 13 months from January 2024 crosses two year
  // boundaries and ends in December 2022.
  const Case cases[] = {
      {"2024-01-31", 1, "2024-02-29"},   {"2023-01-31", 1, "2023-02-28"},
      {"2024-03-31", -1, "2024-02-29"},  {"2024-05-31", 1, "2024-06-30"},
      {"2024-01-15", 12, "2025-01-15"},  {"2024-11-30", 3, "2025-02-28"},
      {"2024-01-31", -13, "2022-12-31"}, {"2024-02-29", 0, "2024-02-29"},
      {"2024-08-31", -6, "2024-02-29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + std::to_string(c.months));
    const auto r = d(c.from).add_months(c.months);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_string(), c.to);
  }
  EXPECT_EQ(d("2024-02-29").add_years(1), d("2025-02-28"));
  EXPECT_EQ(d("2024-02-29").add_years(4), d("2028-02-29"));
  EXPECT_FALSE(d("9999-12-01").add_months(1));
  EXPECT_FALSE(d("0001-01-31").add_months(-1));
  // INT64_MIN has no positive counterpart, so code that negates the count to subtract it would
  // overflow here.
  EXPECT_FALSE(d("2024-01-01").add_months(INT64_MIN));
}

TEST(DateParts, MonthEndsWeekdaysAndDayOfYear) {
  EXPECT_EQ(d("2024-02-10").last_of_month(), d("2024-02-29"));
  EXPECT_EQ(d("2023-02-10").last_of_month(), d("2023-02-28"));
  EXPECT_EQ(d("2024-09-10").last_of_month(), d("2024-09-30"));
  EXPECT_EQ(d("2024-09-10").first_of_month(), d("2024-09-01"));
  EXPECT_EQ(d("2024-09-10").first_of_year(), d("2024-01-01"));
  EXPECT_EQ(d("2024-09-10").last_of_year(), d("2024-12-31"));

  EXPECT_EQ(d("2024-01-01").weekday(), 0u);  // Monday
  EXPECT_EQ(d("1970-01-01").weekday(), 3u);  // Thursday
  EXPECT_EQ(d("2025-03-09").weekday(), 6u);  // Sunday
  // This day lies 719162 days before the epoch, so the remainder by seven has to work for negative
  // day numbers too.
  EXPECT_EQ(d("0001-01-01").weekday(), 0u);  // Monday in the proleptic calendar

  EXPECT_EQ(d("2024-01-01").day_of_year(), 1u);
  EXPECT_EQ(d("2024-12-31").day_of_year(), 366u);
  EXPECT_EQ(d("2023-12-31").day_of_year(), 365u);
  // 31 + 29 + 1 = 61; in a common year March 1 is day 60.
  EXPECT_EQ(d("2024-03-01").day_of_year(), 61u);
}

TEST(DateOrder, ComparesChronologicallyLikeItsText) {
  EXPECT_LT(d("2024-02-29"), d("2024-03-01"));
  EXPECT_LT(d("2023-12-31"), d("2024-01-01"));
  EXPECT_EQ(d("2024-05-05"), Date::from_ymd(2024, 5, 5));
  EXPECT_EQ(Date().to_string(), "1970-01-01");
  // Years are padded to four digits. Without the zero, "999" would sort after "1000" and text
  // order would no longer match date order.
  EXPECT_LT(d("0999-01-01").to_string(), d("1000-01-01").to_string());
}

}  // namespace
}  // namespace tallvane::core
