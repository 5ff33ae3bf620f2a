/*
 * Keeps the marks that say which VAT returns have been filed, and answers questions about periods,
 * days and months from them. Marks are rows of vat_return_status; list_filed_periods turns them
 * into day ranges, and FiledMonths turns those into a set of month numbers plus the company's
 * filing rhythm. Questions about coverage are then lookups in that set, so a quarter mark and
 * three month marks count alike. The two check functions are separate from mark_return_filed,
 * which does not call them: a caller that wants a period refused has to run them first.
 */
#include "vat/return_status.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "storage/records/columns.hpp"

namespace tallvane::vat {

// Returns the refusal, or nothing when type and number fit together: quarter 4 passes, quarter 5
// does not. The type is matched exactly, in lower case.
std::optional<storage::DomainError> check_return_period(std::string_view type,
                                                        std::int64_t number) {
  std::int64_t last = 0;
  if (type == "month") {
    last = 12;
  } else if (type == "quarter") {
    last = 4;
  } else if (type == "year") {
    last = 1;
  } else {
    return storage::DomainError::validation("error.invalid_period_type");
  }
  // A filed mark for a period that cannot exist would count in the checks
  // that read these rows.
  if (number < 1 || number > last) {
    return storage::DomainError::validation("error.invalid_period_number");
  }
  return std::nullopt;
}

namespace {

// A calendar month as one number, so that months follow each other.
std::int64_t return_month_index(std::int64_t year, std::int64_t month) {
  // The -1 makes December and the next January neighbours: 2023 * 12 + 11 = 24287 and 2024 * 12 +
  // 0 = 24288. Ranges over a year's end can then be walked with a plain ++.
  return year * 12 + month - 1;
}

// The last calendar month of a month, quarter or year.
std::int64_t return_last_month(const ReturnPeriod& period) {
  // Quarter 2 ends in month 6. Any type other than month and quarter is taken as a whole year.
  if (period.period_type == "month") return period.period_number;
  if (period.period_type == "quarter") return 3 * period.period_number;
  return 12;
}

}  // namespace

// A period has ended once today lies in a later month than its last one. Quarter 1 is refused
// through 31 March and accepted from 1 April. The number is expected to have passed
// check_return_period.
std::optional<storage::DomainError> check_return_period_ended(std::string_view company_id,
                                                              const ReturnPeriod& period,
                                                              const core::Date& today) {
  // By month numbers, not by day texts: a year of five digits would sort
  // before today's as text.
  if (return_month_index(period.year, return_last_month(period)) <
      return_month_index(today.year(), today.month())) {
    return std::nullopt;
  }
  return storage::DomainError::validation(fmt::format(
      "error.period_not_ended|company_id={}&fiscal_year={}&period_type={}&period_number={}&"
      "period_end={}",
      company_id, period.year, period.period_type, period.period_number,
      return_period_days(period).last_day));
}

ReturnPeriod return_period_holding(const core::Date& day, bool monthly) {
  if (monthly) return ReturnPeriod{day.year(), "month", std::int64_t{day.month()}};
  // Integer division groups the months by three: May gives (5 - 1) / 3 + 1 = 2. Without the -1,
  // March would land in quarter 2.
  return ReturnPeriod{day.year(), "quarter", std::int64_t{(day.month() - 1) / 3 + 1}};
}

// Month 12 and quarter 4 roll over to number 1 of the next year; the type stays the same.
ReturnPeriod next_return_period(const ReturnPeriod& period) {
  const std::int64_t last = period.period_type == "month" ? 12 : 4;
  if (period.period_number < last) {
    return ReturnPeriod{period.year, period.period_type, period.period_number + 1};
  }
  return ReturnPeriod{period.year + 1, period.period_type, 1};
}

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool return_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so it must be 1 to 12; return_period_days clamps its
// numbers to ensure that.
std::int64_t return_month_last_day(std::int64_t year, std::int64_t month) {
  static constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                         31, 31, 30, 31, 30, 31};
  if (month == 2 && return_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

std::string return_day_text(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Zero padding makes text order equal to date order for years of up to four digits, which the
  // comparisons of day texts rely on.
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The stored days, else (a row written without them) those its key names;
// none for a mark kept from before whose number its type cannot have: it
// names no days and guards nothing.
std::optional<ReturnPeriodDays> return_stored_days(const storage::Row& row,
                                                   const ReturnPeriod& period) {
  auto first = row.text("period_start");
  auto last = row.text("period_end");
  // Both days are needed; a row with just one of them is treated like a row with none.
  if (first && last) return ReturnPeriodDays{*first, *last};
  // Has to come before return_period_days, which clamps: a mark for month 13 would otherwise be
  // given the days of December.
  if (check_return_period(period.period_type, period.period_number)) return std::nullopt;
  return return_period_days(period);
}

}  // namespace

// Quarter 2 gives months 3 * 2 - 2 = 4 to 3 * 2 = 6, so 1 April to 30 June. Numbers out of range
// are clamped and not refused, and a type other than month or quarter yields the whole year.
ReturnPeriodDays return_period_days(const ReturnPeriod& period) {
  std::int64_t first_month = 1;
  std::int64_t last_month = 12;
  if (period.period_type == "month") {
    first_month = last_month = std::clamp<std::int64_t>(period.period_number, 1, 12);
  } else if (period.period_type == "quarter") {
    const std::int64_t q = std::clamp<std::int64_t>(period.period_number, 1, 4);
    first_month = 3 * q - 2;
    last_month = 3 * q;
  }
  return ReturnPeriodDays{
      return_day_text(period.year, first_month, 1),
      return_day_text(period.year, last_month, return_month_last_day(period.year, last_month))};
}

// Lists the marks of one year for display of each row: a mark whose days cannot be told stays in
// the list with both days empty, whereas list_filed_periods leaves it out.
storage::Result<std::vector<FiledReturn>> list_filed_returns(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t year) {
  auto rows = conn.query(
      "SELECT period_type, period_number, period_start, period_end, filed_at, filed_by, "
      "reference FROM vat_return_status "
      "WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_type, period_number",
      {std::string(company_id), std::int64_t{year}});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<FiledReturn> filed;
  filed.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    const ReturnPeriod period{year, row.str("period_type"), row.int64("period_number")};
    auto days = return_stored_days(row, period);
    filed.push_back(FiledReturn{period.period_type, period.period_number,
                                days ? std::optional(days->first_day) : std::nullopt,
                                days ? std::optional(days->last_day) : std::nullopt,
                                row.str("filed_at"), row.text("filed_by"), row.text("reference")});
  }
  return filed;
}

storage::Result<std::vector<FiledPeriod>> list_filed_periods(storage::Connection& conn,
                                                             std::string_view company_id) {
  // Rows stored without a start sort first, because SQLite puts NULL before other values, even
  // though their days are worked out afterwards. The result is thus not strictly in day order, and
  // FiledMonths does not count on it.
  auto rows = conn.query(
      "SELECT fiscal_year, period_type, period_number, period_start, period_end "
      "FROM vat_return_status WHERE company_id = ?1 ORDER BY period_start, period_type",
      {std::string(company_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<FiledPeriod> filed;
  filed.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    const ReturnPeriod period{static_cast<std::int32_t>(row.int64("fiscal_year")),
                              row.str("period_type"), row.int64("period_number")};
    auto days = return_stored_days(row, period);
    if (!days) continue;
    filed.push_back(
        FiledPeriod{period.year, period.period_type, period.period_number, std::move(*days)});
  }
  return filed;
}

namespace {

// The defaults form the empty range: with last below first, a loop from first to last does not
// run.
struct FiledMonthRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
};

// The months from a mark's first day to its last; an empty range for days
// that do not read or run backwards, and never more than a year's twelve
// (no mark holds more), so a damaged row cannot guard the whole calendar.
FiledMonthRange filed_month_range(const ReturnPeriodDays& days) {
  const auto first = core::Date::parse(days.first_day);
  const auto last = core::Date::parse(days.last_day);
  if (!first || !last) return {};
  // Whole months are counted, whatever day of the month the range begins or ends on.
  FiledMonthRange range{return_month_index(first->year(), first->month()),
                        return_month_index(last->year(), last->month())};
  // January to December differ by 11, so twelve months pass; a range reaching the next January
  // differs by 12 and comes back empty.
  if (range.last < range.first || range.last - range.first >= 12) return {};
  return range;
}

}  // namespace

// Gathers the covered months and, in the same pass, the rhythm: the month or quarter mark with the
// latest last day decides files_monthly_.
FiledMonths::FiledMonths(const std::vector<FiledPeriod>& marks) {
  std::optional<std::string> latest_end;
  for (const FiledPeriod& mark : marks) {
    const FiledMonthRange range = filed_month_range(mark.days);
    if (range.last < range.first) continue;
    for (std::int64_t m = range.first; m <= range.last; ++m) months_.insert(m);
    const bool month = mark.period_type == "month";
    // A year mark has added its months above but says nothing about monthly or quarterly filing.
    if (!month && mark.period_type != "quarter") continue;
    const std::string& end = mark.days.last_day;
    // On equal end days the quarter wins in whichever order the marks arrive: with March and
    // quarter 1 both ending on 31 March, the company counts as a quarterly filer.
    if (!latest_end || end > *latest_end || (end == *latest_end && !month)) {
      latest_end = end;
      files_monthly_ = month;
    }
  }
}

bool FiledMonths::month_filed(std::int32_t year, unsigned month) const {
  return months_.contains(return_month_index(year, month));
}

// Asks whether each month of the period is covered, by whatever marks: January, February and March
// marks together make quarter 1 filed.
bool FiledMonths::period_filed(const ReturnPeriod& period) const {
  const FiledMonthRange range = filed_month_range(return_period_days(period));
  // Without this, an empty range would skip the loop and be reported as filed.
  if (range.last < range.first) return false;
  for (std::int64_t m = range.first; m <= range.last; ++m) {
    if (!months_.contains(m)) return false;
  }
  return true;
}

// For a monthly filer a day in February gives month 2 even when the whole quarter is covered. The
// month is also the answer when the quarter is not fully covered, and it is returned without
// testing that the month itself is filed.
ReturnPeriod FiledMonths::filed_period_of(const core::Date& day) const {
  const ReturnPeriod quarter = return_period_holding(day, false);
  if (!files_monthly_ && period_filed(quarter)) return quarter;
  return return_period_holding(day, true);
}

// Counts by month, so 15 February to 10 April needs February, March and April. If the first month
// lies after the last, the loop does not run and the answer is true; returns_over_days therefore
// tests the order of the days itself.
bool FiledMonths::months_filed(const core::Date& first, const core::Date& last) const {
  const std::int64_t to = return_month_index(last.year(), last.month());
  for (std::int64_t m = return_month_index(first.year(), first.month()); m <= to; ++m) {
    if (!months_.contains(m)) return false;
  }
  return true;
}

storage::Result<FiledMonths> load_filed_months(storage::Connection& conn,
                                               std::string_view company_id) {
  auto marks = list_filed_periods(conn, company_id);
  if (!marks) return storage::fail(std::move(marks.error()));
  return FiledMonths(*marks);
}

storage::Result<FilingRhythms> installation_filing_rhythms(storage::Connection& conn) {
  // The companies that file: a scenario copy or the system's own files none,
  // and would count as a quarterly filer.
  auto companies = conn.query(
      "SELECT id FROM companies WHERE COALESCE(is_scenario, 0) = 0 AND id <> 'system' "
      "ORDER BY id");
  if (!companies) return storage::fail(std::move(companies.error()));
  FilingRhythms rhythms;
  for (const storage::Row& row : *companies) {
    auto filed = load_filed_months(conn, row.str("id"));
    if (!filed) return storage::fail(std::move(filed.error()));
    (filed->files_monthly() ? rhythms.monthly : rhythms.quarterly) = true;
    // Once both rhythms have been seen, further companies cannot change the answer, so their marks
    // are not loaded.
    if (rhythms.monthly && rhythms.quarterly) break;
  }
  return rhythms;
}

// Counts the quarter and month marks that touch the days, and tells whether the days are wholly
// covered. The two can differ: 15 February to 10 April with just quarter 1 filed gives one
// quarter, but April is open and all_filed is false.
storage::Result<ReturnsOverDays> returns_over_days(storage::Connection& conn,
                                                   std::string_view company_id,
                                                   const core::Date& first_day,
                                                   const core::Date& last_day) {
  auto marks = list_filed_periods(conn, company_id);
  if (!marks) return storage::fail(std::move(marks.error()));
  const std::string first = first_day.to_string();
  const std::string last = last_day.to_string();
  ReturnsOverDays over;
  for (const FiledPeriod& mark : *marks) {
    // Skips marks that end before the range or start after it; sharing a single day is enough to
    // count.
    if (mark.days.last_day < first || mark.days.first_day > last) continue;
    if (mark.period_type == "quarter") ++over.quarters;
    if (mark.period_type == "month") ++over.months;
  }
  // Year marks are in neither count above, yet their months do help to fill the range here.
  over.all_filed = first_day <= last_day && FiledMonths(*marks).months_filed(first_day, last_day);
  return over;
}

// Marking the same period again replaces its row, including the time, user and reference. The
// number is stored as given while the days come from the clamping return_period_days, so the
// period must have passed check_return_period for the two to agree.
storage::Result<void> mark_return_filed(storage::Connection& conn, std::string_view company_id,
                                        const ReturnPeriod& period,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& reference) {
  const ReturnPeriodDays days = return_period_days(period);
  auto r = conn.execute(
      "INSERT OR REPLACE INTO vat_return_status (company_id, fiscal_year, period_type, "
      "period_number, period_start, period_end, filed_at, filed_by, reference) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'), ?7, ?8)",
      {std::string(company_id), std::int64_t{period.year}, period.period_type, period.period_number,
       days.first_day, days.last_day, storage::columns::optional_value(user),
       storage::columns::optional_value(reference)});
  if (!r) return storage::fail(std::move(r.error()));
  return {};
}

// Removing a mark that does not exist is a success too, since the count of deleted rows is not
// looked at.
storage::Result<void> unmark_return_filed(storage::Connection& conn, std::string_view company_id,
                                          const ReturnPeriod& period) {
  auto deleted = conn.execute(
      "DELETE FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 AND "
      "period_type = ?3 AND period_number = ?4",
      {std::string(company_id), std::int64_t{period.year}, period.period_type,
       period.period_number});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  return {};
}

// Covers the marks of all companies. One missing day is enough to be listed, matching
// return_stored_days, which then ignores the stored days.
storage::Result<std::vector<MarkWithoutDays>> marks_without_days(storage::Connection& conn) {
  auto rows = conn.query(
      "SELECT company_id, fiscal_year, period_type, period_number, filed_at, reference "
      "FROM vat_return_status WHERE period_start IS NULL OR period_end IS NULL "
      "ORDER BY company_id, fiscal_year, period_type, period_number");
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<MarkWithoutDays> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) {
    // Columns are read by position here, so the order in the SELECT and the order of these
    // arguments have to change together.
    out.push_back(MarkWithoutDays{row.str(0), row.int64(1), row.str(2), row.int64(3), row.str(4),
                                  row.text(5)});
  }
  return out;
}

// Company c1's mark for quarter 2 of 2023 reads "c1: quarter 2 of 2023, filed" and then the stored
// time; the reference in brackets follows when there is one.
std::string describe_mark_without_days(const MarkWithoutDays& mark) {
  std::string out = fmt::format("{}: {} {} of {}, filed {}", mark.company_id, mark.period_type,
                                mark.period_number, mark.fiscal_year, mark.filed_at);
  if (mark.reference) out += fmt::format(" (reference {})", *mark.reference);
  return out;
}

}  // namespace tallvane::vat
