// The overall date range and the column list of a report: labels, the dates
// of each value column, the positions variance columns point at, the clock's
// year where a definition leaves dates open, and the Dutch month names.
#include "custom_reports/report_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/timestamp.hpp"

namespace tallvane::custom_reports::column_tests {
namespace {

// The parse result is dereferenced without a check, so the text must be valid RFC 3339 with an
// offset, as in 2026-05-20T23:30:00+00:00.
core::ManualClock clock_in(std::string_view rfc3339) {
  return core::ManualClock(*core::Timestamp::parse_rfc3339(rfc3339));
}

// One column as "label first..last" or "label Δ(c,p)" / "label %(c,p)".
std::string describe(const ReportColumn& c) {
  // Each kind is named and there is no default label. Percent breaks out to the return below the
  // switch, so the function ends in a return whichever kind it gets.
  switch (c.kind) {
    case ReportColumn::Kind::Value:
      // A value column without dates of its own prints " all", as the single Totaal column does;
      // the other value columns print both inclusive bounds.
      return c.label + (c.dates ? " " + c.dates->from + ".." + c.dates->to : " all");
    case ReportColumn::Kind::Delta:
      return c.label + " Δ(" + std::to_string(c.current) + "," + std::to_string(c.previous) + ")";
    case ReportColumn::Kind::Percent:
      break;
  }
  return c.label + " %(" + std::to_string(c.current) + "," + std::to_string(c.previous) + ")";
}

std::vector<std::string> describe_all(const std::vector<ReportColumn>& columns) {
  std::vector<std::string> out;
  for (const ReportColumn& c : columns) out.push_back(describe(c));
  return out;
}

// The years and the variance flag keep their defaults, since a period column takes its dates from
// the range passed beside the spec.
ColumnSpec period(PeriodGranularity g) {
  ColumnSpec s;
  s.type = ColumnSpec::Type::Period;
  s.granularity = g;
  return s;
}

// The granularity matters only for PeriodComparison. A plain Comparison is expected to give whole
// years although the default here is Month.
ColumnSpec comparison(ColumnSpec::Type type, std::int32_t current, std::int32_t previous,
                      bool variance, PeriodGranularity g = PeriodGranularity::Month) {
  ColumnSpec s;
  s.type = type;
  s.granularity = g;
  s.current_year = current;
  s.previous_year = previous;
  s.include_variance = variance;
  return s;
}

TEST(ReportColumns, ColumnTables) {
  // Only the year 2026 of this moment shows up in the tables, and only in those where a bound is
  // not a date.
  const core::ManualClock clock = clock_in("2026-05-20T23:30:00+00:00");
  struct Table {
    ColumnSpec spec;
    std::string from, to;
    std::vector<std::string> expected;
  };
  // A range that starts or ends inside a period is widened to whole periods: 2024-11-15 to
  // 2025-02-10 gives four full months, from 1 November to 28 February. A reversed range gives an
  // empty list. Each bound is judged by itself: with the first one unreadable and the last one
  // 2026-05-31, the list runs from January 2026 to Q2. In comparisons the current year comes first
  // even when it is the earlier one, as with 2022 and 2024.
  const Table tables[] = {
      {ColumnSpec{}, "2024-01-01", "2024-12-31", {"Totaal all"}},
      {period(PeriodGranularity::Month),
       "2024-11-15",
       "2025-02-10",
       {"nov-2024 2024-11-01..2024-11-30", "dec-2024 2024-12-01..2024-12-31",
        "jan-2025 2025-01-01..2025-01-31", "feb-2025 2025-02-01..2025-02-28"}},
      {period(PeriodGranularity::Quarter),
       "2024-02-01",
       "2024-08-31",
       {"Q1 2024 2024-01-01..2024-03-31", "Q2 2024 2024-04-01..2024-06-30",
        "Q3 2024 2024-07-01..2024-09-30"}},
      {period(PeriodGranularity::Year),
       "2023-07-01",
       "2024-02-01",
       {"2023 2023-01-01..2023-12-31", "2024 2024-01-01..2024-12-31"}},
      {period(PeriodGranularity::Month), "2024-06-01", "2024-01-01", {}},
      // Bounds that are not dates stand for the clock's current year.
      {period(PeriodGranularity::Quarter),
       "2025-10-01') UNION SELECT 1 --",
       "2026-05-31",
       {"Q1 2026 2026-01-01..2026-03-31", "Q2 2026 2026-04-01..2026-06-30"}},
      {period(PeriodGranularity::Year), "eerste", "laatste", {"2026 2026-01-01..2026-12-31"}},
      {comparison(ColumnSpec::Type::Comparison, 2024, 2023, false),
       "",
       "",
       {"2024 2024-01-01..2024-12-31", "2023 2023-01-01..2023-12-31"}},
      {comparison(ColumnSpec::Type::Comparison, 2022, 2024, true),
       "",
       "",
       {"2022 2022-01-01..2022-12-31", "2024 2024-01-01..2024-12-31", "Δ Δ(0,1)", "% %(0,1)"}},
      {comparison(ColumnSpec::Type::PeriodComparison, 2024, 2023, true, PeriodGranularity::Year),
       "",
       "",
       {"Jaar-2024 2024-01-01..2024-12-31", "Jaar-2023 2023-01-01..2023-12-31", "Δ-Jaar Δ(0,1)",
        "%-Jaar %(0,1)"}},
      {comparison(ColumnSpec::Type::PeriodComparison, 2025, 2024, false,
                  PeriodGranularity::Quarter),
       "",
       "",
       {"Q1-2025 2025-01-01..2025-03-31", "Q1-2024 2024-01-01..2024-03-31",
        "Q2-2025 2025-04-01..2025-06-30", "Q2-2024 2024-04-01..2024-06-30",
        "Q3-2025 2025-07-01..2025-09-30", "Q3-2024 2024-07-01..2024-09-30",
        "Q4-2025 2025-10-01..2025-12-31", "Q4-2024 2024-10-01..2024-12-31"}},
  };
  // The bounds are printed on failure because the tables have no names; the comparison tables
  // leave both empty.
  for (const Table& t : tables) {
    EXPECT_EQ(describe_all(build_report_columns(t.spec, t.from, t.to, clock)), t.expected)
        << t.from << " " << t.to;
  }
}

TEST(ReportColumns, MonthComparisonWithVarianceHasFourColumnsPerMonth) {
  const core::ManualClock clock = clock_in("2026-01-01T00:00:00+00:00");
  const auto columns = build_report_columns(
      comparison(ColumnSpec::Type::PeriodComparison, 2024, 2023, true), "", "", clock);
  // Twelve months of four columns make 48. This has to be an ASSERT, because the lines below index
  // as far as 47.
  ASSERT_EQ(columns.size(), 48U);
  // Month m starts at position 4 * (m - 1), so February takes 4 to 7: current year, previous year,
  // difference, percentage. The variance columns hold absolute positions in the whole list, hence
  // (4,5) here and (44,45) for December.
  EXPECT_EQ(describe(columns[4]), "feb-2024 2024-02-01..2024-02-29");
  EXPECT_EQ(describe(columns[5]), "feb-2023 2023-02-01..2023-02-28");
  EXPECT_EQ(describe(columns[6]), "Δ-feb Δ(4,5)");
  EXPECT_EQ(describe(columns[47]), "%-dec %(44,45)");
}

TEST(ReportColumns, DateRangeByKindFilterAndClock) {
  ReportConfig config;
  config.filter.date_range = DateRange{"2025-03-01", "2025-01-01"};
  const core::ManualClock clock = clock_in("2031-12-31T23:59:59+00:00");
  // A filter range is taken as given, neither parsed nor reordered.
  EXPECT_EQ(resolve_report_date_range(config, clock), (DateRange{"2025-03-01", "2025-01-01"}));
  // The filter range set above is still present, yet the years of the comparison decide. The range
  // runs from the earlier year to the later one, so current 2022 and previous 2024 give 2022-01-01
  // to 2024-12-31.
  config.columns = comparison(ColumnSpec::Type::Comparison, 2022, 2024, false);
  EXPECT_EQ(resolve_report_date_range(config, clock), (DateRange{"2022-01-01", "2024-12-31"}));
  config.columns = period(PeriodGranularity::Year);
  // With neither a filter range nor comparison years left, the clock's year is the last resort.
  config.filter.date_range.reset();
  EXPECT_EQ(resolve_report_date_range(config, clock), (DateRange{"2031-01-01", "2031-12-31"}));
  // Empty bounds lead to the same year as the overall range above, so the column list and the
  // range agree when the definition leaves dates open.
  EXPECT_EQ(describe_all(build_report_columns(config.columns, "", "", clock)),
            std::vector<std::string>{"2031 2031-01-01..2031-12-31"});
}

TEST(ReportColumns, ALongPeriodStopsPastTheCap) {
  const core::ManualClock clock = clock_in("2026-01-01T00:00:00+00:00");
  // 1970 to 2099 by month would be 1560 columns; the list ends one past the cap.
  const auto columns =
      build_report_columns(period(PeriodGranularity::Month), "1970-01-01", "2099-12-31", clock);
  // The one extra column lets a caller see from the size alone that the cap was passed, without
  // all 1560 being built.
  EXPECT_EQ(columns.size(), kMaxReportColumns + 1);
  const auto years =
      build_report_columns(period(PeriodGranularity::Year), "1970-01-01", "2099-12-31", clock);
  // The same 130 years counted by year stay under the cap, so this list is complete.
  EXPECT_EQ(years.size(), 130U);
}

TEST(ReportColumns, MonthNamesAndLengths) {
  const char* names[] = {"??",  "jan", "feb", "mrt", "apr", "mei", "jun",
                         "jul", "aug", "sep", "okt", "nov", "dec", "??"};
  // The index is the month number itself, so the two placeholders at 0 and 13 stand for months
  // outside 1 to 12 and the loop stays inside the fourteen names.
  for (std::uint32_t m = 0; m <= 13; ++m) EXPECT_EQ(month_abbreviation(m), names[m]) << m;
  struct Length {
    std::int32_t year;
    std::uint32_t month, days;
  };
  // 1900 and 2000 cover the century rule: a year divisible by 100 is a leap year only if it is
  // also divisible by 400. Months 0 and 13 fall back to 30 days instead of failing.
  for (const Length& l :
       {Length{2024, 2, 29}, Length{2023, 2, 28}, Length{1900, 2, 28}, Length{2000, 2, 29},
        Length{2023, 4, 30}, Length{2023, 12, 31}, Length{2023, 13, 30}, Length{2023, 0, 30}}) {
    EXPECT_EQ(days_in_month(l.year, l.month), l.days) << l.year << "-" << l.month;
  }
}

}  // namespace
}  // namespace tallvane::custom_reports::column_tests
