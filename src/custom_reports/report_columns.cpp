/*
 * Turns a report's column settings, the clock and the company's fiscal start month into an overall
 * date range and an ordered column list. Dates are built as zero-padded text, so that comparing
 * them as text follows the calendar. Period reports count from one bound to the other on an
 * integer scale, while comparisons place the current and previous value columns side by side.
 * Difference and percentage columns hold no dates, only the positions of those two neighbours, so
 * the order in which columns are appended matters. Fiscal years and periods come from the journal
 * calendar, with calendar dates as the fallback.
 */
#include "custom_reports/report_columns.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/date.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::custom_reports {

namespace {

constexpr std::array<std::string_view, 12> kDutchMonthAbbreviations = {
    "jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};

// The year is padded to four digits because the range is compared as text: "0999" sorts before
// "2024", "999" would not.
DateRange report_calendar_dates(std::int32_t year) {
  return {fmt::format("{:04}-01-01", year), fmt::format("{:04}-12-31", year)};
}

DateRange report_day_range(const journal::FiscalPeriodDays& days) {
  return {days.first_day.to_string(), days.last_day.to_string()};
}

// The first and last day of fiscal year `year`. A year whose days leave the
// calendar's range holds no booking; it keeps the calendar year's text.
DateRange report_year_dates(std::int32_t year, std::uint32_t start_month) {
  auto days = journal::fiscal_year_days(year, start_month);
  return days ? report_day_range(*days) : report_calendar_dates(year);
}

// A fiscal year by the calendar years it spans: "2025", or "2025/2026" for a
// year from April.
std::string report_year_label(std::int32_t year, std::uint32_t start_month) {
  // A start month outside 1 to 12 counts as January, the same reading as `from_january` in
  // compared_report_periods.
  if (start_month <= 1 || start_month > 12) return fmt::format("{:04}", year);
  // Widened to 64 bits before adding 1, so the largest 32-bit year does not overflow.
  return fmt::format("{:04}/{:04}", year, std::int64_t{year} + 1);
}

DateRange report_month_dates(std::int32_t year, std::uint32_t month) {
  return {fmt::format("{:04}-{:02}-01", year, month),
          fmt::format("{:04}-{:02}-{:02}", year, month, days_in_month(year, month))};
}

// The quarter's last month is three times its number and its first lies two earlier: quarter 3
// gives months 7 to 9, "2024-07-01" to "2024-09-30". `quarter` must be 1 to 4.
DateRange report_quarter_dates(std::int32_t year, std::uint32_t quarter) {
  return {fmt::format("{:04}-{:02}-01", year, 3 * quarter - 2),
          fmt::format("{:04}-{:02}-{:02}", year, 3 * quarter, days_in_month(year, 3 * quarter))};
}

// The fiscal year the clock's UTC day lies in.
std::int32_t report_current_year(const core::Clock& clock, std::uint32_t start_month) {
  return journal::fiscal_period_for(clock.now().utc_date(), start_month).fiscal_year;
}

// The two zeros fill the positions that only Delta and Percent columns use.
ReportColumn report_value_column(std::string label, DateRange dates) {
  return ReportColumn{std::move(label), ReportColumn::Kind::Value, std::move(dates), 0, 0};
}

// The month, quarter or year columns from the period holding `from` to the one
// holding `to`. Stops one past the column cap: the engine refuses such a list
// whole, so building a century of months would be wasted work.
std::vector<ReportColumn> report_period_columns(PeriodGranularity granularity, core::Date from,
                                                core::Date to, std::uint32_t start_month) {
  std::vector<ReportColumn> out;
  // Periods counted on one scale: months since year 0, quarters, or fiscal years.
  const auto index_of = [granularity, start_month](core::Date d) -> std::int64_t {
    // The month is counted from 0 so that division gives the year back: 2024-03-15 is 2024 * 12 +
    // 2 = 24290, and as a quarter 24290 / 3 = 8096.
    const std::int64_t month0 = std::int64_t{d.year()} * 12 + (d.month() - 1);
    switch (granularity) {
      case PeriodGranularity::Month:
        return month0;
      case PeriodGranularity::Quarter:
        return month0 / 3;
      case PeriodGranularity::Year:
        break;
    }
    // Years are counted by fiscal year, whereas months and quarters above stay on the calendar
    // whatever the start month.
    return journal::fiscal_period_for(d, start_month).fiscal_year;
  };
  const std::int64_t last = index_of(to);
  // `<=` on the size lets the list reach 401 columns, one over the cap, which is what makes a list
  // that is too long recognisable. A `to` before `from` gives no columns.
  for (std::int64_t i = index_of(from); i <= last && out.size() <= kMaxReportColumns; ++i) {
    switch (granularity) {
      case PeriodGranularity::Month: {
        // Undoes index_of: 24290 / 12 is 2024 and 24290 % 12 + 1 is month 3, labelled "mrt-2024".
        const auto year = static_cast<std::int32_t>(i / 12);
        const auto month = static_cast<std::uint32_t>(i % 12 + 1);
        out.push_back(report_value_column(fmt::format("{}-{:04}", month_abbreviation(month), year),
                                          report_month_dates(year, month)));
        break;
      }
      case PeriodGranularity::Quarter: {
        // Index 8096 gives year 2024 and remainder 0, so "Q1 2024".
        const auto year = static_cast<std::int32_t>(i / 4);
        const auto quarter = static_cast<std::uint32_t>(i % 4 + 1);
        out.push_back(report_value_column(fmt::format("Q{} {:04}", quarter, year),
                                          report_quarter_dates(year, quarter)));
        break;
      }
      case PeriodGranularity::Year: {
        const auto year = static_cast<std::int32_t>(i);
        out.push_back(report_value_column(report_year_label(year, start_month),
                                          report_year_dates(year, start_month)));
        break;
      }
    }
  }
  return out;
}

// One period of a comparison with its dates in both years. `label` carries no year, since it also
// names the variance columns, as in "Δ-apr".
struct ComparedReportPeriod {
  std::string label;
  DateRange current;
  DateRange previous;
  // The two value columns' labels; empty: the label and the year.
  std::string current_label;
  std::string previous_label;
};

// A year from January compares calendar months and quarters; a fiscal year
// from another month compares its own periods, period 1 first: the months by
// their calendar year, the quarters (three periods each) and the year by the
// fiscal year's label.
std::vector<ComparedReportPeriod> compared_report_periods(const ColumnSpec& spec,
                                                          std::uint32_t start_month) {
  std::vector<ComparedReportPeriod> out;
  // Joins fiscal periods `first` to `last` into one range, from the first day of the one to the
  // last day of the other; nullopt when the calendar cannot give either period.
  const auto period_dates = [start_month](std::int32_t year, std::uint32_t first,
                                          std::uint32_t last) -> std::optional<DateRange> {
    auto from = journal::fiscal_period_days(year, first, start_month);
    auto to = journal::fiscal_period_days(year, last, start_month);
    if (!from || !to) return std::nullopt;
    return DateRange{from->first_day.to_string(), to->last_day.to_string()};
  };
  const bool from_january = start_month <= 1 || start_month > 12;
  switch (spec.granularity) {
    case PeriodGranularity::Month:
      for (std::uint32_t m = 1; m <= 12; ++m) {
        // Maps fiscal period m to its calendar month, used for the name alone. With a start in
        // April, m = 1 gives 3 % 12 + 1 = 4, and m = 10 gives 12 % 12 + 1 = 1, January.
        const std::uint32_t month = from_january ? m : (start_month - 1 + m - 1) % 12 + 1;
        auto current = period_dates(spec.current_year, m, m);
        auto previous = period_dates(spec.previous_year, m, m);
        // If either year lacks the period, both sides take calendar month m, so a pair never mixes
        // the two calendars. The empty labels leave the naming to build_report_columns, which
        // makes "jan-2025".
        if (from_january || !current || !previous) {
          out.push_back({std::string(month_abbreviation(m)),
                         report_month_dates(spec.current_year, m),
                         report_month_dates(spec.previous_year, m), "", ""});
          continue;
        }
        const std::string name(month_abbreviation(month));
        // The year in each label comes from that range's own first day, not from the spec: period
        // 10 of 2025 with a start in April begins on 2026-01-01, hence "jan-2026".
        out.push_back({name, *current, *previous,
                       fmt::format("{}-{}", name, current->from.substr(0, 4)),
                       fmt::format("{}-{}", name, previous->from.substr(0, 4))});
      }
      break;
    case PeriodGranularity::Quarter:
      for (std::uint32_t q = 1; q <= 4; ++q) {
        // Quarter q covers periods 3q - 2 to 3q: quarter 2 is periods 4 to 6, which is July to
        // September for a year from April.
        auto current = period_dates(spec.current_year, 3 * q - 2, 3 * q);
        auto previous = period_dates(spec.previous_year, 3 * q - 2, 3 * q);
        if (from_january || !current || !previous) {
          out.push_back({fmt::format("Q{}", q), report_quarter_dates(spec.current_year, q),
                         report_quarter_dates(spec.previous_year, q), "", ""});
          continue;
        }
        const std::string name = fmt::format("Q{}", q);
        out.push_back({name, *current, *previous,
                       name + "-" + report_year_label(spec.current_year, start_month),
                       name + "-" + report_year_label(spec.previous_year, start_month)});
      }
      break;
    case PeriodGranularity::Year:
      // Both labels are filled in even for a January year ("Jaar-2025"), so the label fallback is
      // not used here.
      out.push_back({"Jaar", report_year_dates(spec.current_year, start_month),
                     report_year_dates(spec.previous_year, start_month),
                     "Jaar-" + report_year_label(spec.current_year, start_month),
                     "Jaar-" + report_year_label(spec.previous_year, start_month)});
      break;
  }
  return out;
}

// `current` is the position of the current year's value column; the previous year's must stand
// directly after it, as `current + 1` assumes.
void add_report_variance_columns(std::vector<ReportColumn>& out, std::string_view suffix,
                                 std::size_t current) {
  out.push_back(ReportColumn{fmt::format("Δ{}", suffix), ReportColumn::Kind::Delta, std::nullopt,
                             current, current + 1});
  out.push_back(ReportColumn{fmt::format("%{}", suffix), ReportColumn::Kind::Percent, std::nullopt,
                             current, current + 1});
}

}  // namespace

std::string_view month_abbreviation(std::uint32_t month) {
  // The check comes before the subtraction, since month 0 would wrap to a huge index. The returned
  // view points at string literals and stays valid.
  if (month < 1 || month > 12) return "??";
  return kDutchMonthAbbreviations[month - 1];
}

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    case 2:
      // Century years are leap only when divisible by 400: 2000 and 2024 have 29 days, 1900 has
      // 28.
      return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
    default:
      return 30;
  }
}

DateRange resolve_report_date_range(const ReportConfig& config, const core::Clock& clock,
                                    std::uint32_t start_month) {
  const ColumnSpec& columns = config.columns;
  if (columns.type == ColumnSpec::Type::Comparison ||
      columns.type == ColumnSpec::Type::PeriodComparison) {
    // The years may come in either order, so the lower gives the start and the higher the end:
    // 2025 against 2023 covers 2024 too. std::minmax returns references, valid here because
    // `columns` outlives them.
    const auto [low, high] = std::minmax(columns.current_year, columns.previous_year);
    return {report_year_dates(low, start_month).from, report_year_dates(high, start_month).to};
  }
  // Reached only for total and period reports; a comparison has returned above, without using the
  // filter's date range.
  if (config.filter.date_range) return *config.filter.date_range;
  return report_year_dates(report_current_year(clock, start_month), start_month);
}

std::vector<ReportColumn> build_report_columns(const ColumnSpec& columns, std::string_view from,
                                               std::string_view to, const core::Clock& clock,
                                               std::uint32_t start_month) {
  std::vector<ReportColumn> out;
  switch (columns.type) {
    case ColumnSpec::Type::Total:
      out.push_back(ReportColumn{"Totaal", ReportColumn::Kind::Value, std::nullopt, 0, 0});
      break;
    case ColumnSpec::Type::Period: {
      // Supplies the fallback bounds. Each bound falls back on its own, so a readable `from` is
      // kept when `to` is not a date.
      const DateRange current =
          report_year_dates(report_current_year(clock, start_month), start_month);
      const core::Date first = core::Date::parse(from).value_or(*core::Date::parse(current.from));
      const core::Date last = core::Date::parse(to).value_or(*core::Date::parse(current.to));
      out = report_period_columns(columns.granularity, first, last, start_month);
      break;
    }
    case ColumnSpec::Type::Comparison:
      out.push_back(report_value_column(report_year_label(columns.current_year, start_month),
                                        report_year_dates(columns.current_year, start_month)));
      out.push_back(report_value_column(report_year_label(columns.previous_year, start_month),
                                        report_year_dates(columns.previous_year, start_month)));
      // The current year was added at position 0 and the previous at 1, the pair the variance
      // columns refer to.
      if (columns.include_variance) add_report_variance_columns(out, "", 0);
      break;
    case ColumnSpec::Type::PeriodComparison:
      for (ComparedReportPeriod& period : compared_report_periods(columns, start_month)) {
        // Taken before the pair is added, so it is the position of this period's current column.
        // With variance each period adds four columns, so the second starts at 4 and compares 4
        // with 5.
        const std::size_t n = out.size();
        out.push_back(
            report_value_column(period.current_label.empty()
                                    ? fmt::format("{}-{:04}", period.label, columns.current_year)
                                    : std::move(period.current_label),
                                std::move(period.current)));
        out.push_back(
            report_value_column(period.previous_label.empty()
                                    ? fmt::format("{}-{:04}", period.label, columns.previous_year)
                                    : std::move(period.previous_label),
                                std::move(period.previous)));
        if (columns.include_variance) add_report_variance_columns(out, "-" + period.label, n);
      }
      break;
  }
  return out;
}

}  // namespace tallvane::custom_reports
