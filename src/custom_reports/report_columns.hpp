// custom reports — the overall date range of a report and its column list:
// value columns (each with the dates its lines must fall between, or the whole
// range for a single total) and the difference and percentage columns that
// point at two value columns. Labels are Dutch ("jan-2024", "Q3 2024", "Δ").
// Column dates are data, never SQL text: the engine places each line's date
// in its columns itself, so no date from a definition reaches a statement's text.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "custom_reports/report_definition.hpp"

namespace tallvane::custom_reports {

// More columns than this are refused ("error.report.too_many_columns"): every
// column costs each row a cell, and a month per column over a century would
// make answers of thousands of cells per row.
inline constexpr std::size_t kMaxReportColumns = 400;

struct ReportColumn {
  enum class Kind : std::uint8_t { Value, Delta, Percent };
  std::string label;
  Kind kind = Kind::Value;
  // Value: the first and last date (text "%Y-%m-%d", compared as text) of the
  // column's lines; none for the single total column (the overall range alone).
  std::optional<DateRange> dates;
  // Delta and Percent: positions of the two value columns compared.
  std::size_t current = 0;
  std::size_t previous = 0;

  friend bool operator==(const ReportColumn&, const ReportColumn&) = default;
};

// "jan", "feb", "mrt", ... "dec"; "??" for any other number.
std::string_view month_abbreviation(std::uint32_t month);
// The last day of the month; 30 for a month outside 1..12.
std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);

// A year below is a fiscal year of a company whose years begin on the first
// of `start_month` (1 to 12; other values count as 1), from its first to its
// last day: 2025 of a year from April is 2025-04-01 to 2026-03-31, its
// columns labelled "2025/2026". A year from January is the calendar year,
// labelled "2025".

// The dates the whole report covers: the span of the two comparison years;
// else the filter's date range as given (not parsed); else the fiscal year of
// the clock's current UTC day.
DateRange resolve_report_date_range(const ReportConfig& config, const core::Clock& clock,
                                    std::uint32_t start_month = 1);

// The column list in order. A period report counts its calendar months and
// quarters, or its fiscal years, from the one holding `from` to the one
// holding `to`; a bound that is not a date stands for the first or last day
// of the fiscal year of the clock's current UTC day. A comparison of months or
// quarters of a year from another month than January compares the fiscal
// years' own periods, period 1 first, each month labelled by its calendar
// year ("apr-2025" … "mrt-2026"), each quarter by its fiscal year
// ("Q1-2025/2026").
std::vector<ReportColumn> build_report_columns(const ColumnSpec& columns, std::string_view from,
                                               std::string_view to, const core::Clock& clock,
                                               std::uint32_t start_month = 1);

}  // namespace tallvane::custom_reports
