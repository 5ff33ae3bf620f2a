// Which VAT returns a company has filed. The tax office asks for the return
// per calendar month or quarter (or year), whatever the company's fiscal
// year, so a mark names a calendar period: its year (the column and field
// `fiscal_year`, kept by that name), its type ("month", "quarter", "year")
// and its number (month 1 is January, quarter 1 January to March), and it
// stores the period's first and last day, by which every reader takes it.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/date.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::vat {

struct ReturnPeriod {
  std::int32_t year = 0;  // the calendar year the period lies in
  std::string period_type;
  std::int64_t period_number = 0;
};

// Validation "error.invalid_period_type" for a type other than month,
// quarter or year; "error.invalid_period_number" for a number outside 1-12,
// 1-4 or 1. None when the period can exist.
std::optional<storage::DomainError> check_return_period(std::string_view type, std::int64_t number);

// Validation "error.period_not_ended|company_id=&fiscal_year=&period_type=
// &period_number=&period_end=" for a period whose last day is today or
// later: a return is filed once its period is over. None when it has ended.
// The period must have passed check_return_period.
std::optional<storage::DomainError> check_return_period_ended(std::string_view company_id,
                                                              const ReturnPeriod& period,
                                                              const core::Date& today);

// The calendar month (`monthly`) or quarter that holds `day`, and the one
// of the same type after a month or quarter.
ReturnPeriod return_period_holding(const core::Date& day, bool monthly);
ReturnPeriod next_return_period(const ReturnPeriod& period);

// The first and last day of a calendar return period, "%Y-%m-%d" (the year
// written with at least four digits). The period must have passed
// check_return_period.
struct ReturnPeriodDays {
  std::string first_day;
  std::string last_day;
  friend bool operator==(const ReturnPeriodDays&, const ReturnPeriodDays&) = default;
};
ReturnPeriodDays return_period_days(const ReturnPeriod& period);

struct FiledReturn {
  std::string period_type;
  std::int64_t period_number = 0;
  std::optional<std::string> period_start;  // none: a mark kept from before with a
  std::optional<std::string> period_end;    // number its type cannot have
  std::string filed_at;
  std::optional<std::string> filed_by;
  std::optional<std::string> reference;
};

// The marks of a calendar year by period type and number.
storage::Result<std::vector<FiledReturn>> list_filed_returns(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t year);

// Every mark of the company, of any year, by first day.
struct FiledPeriod {
  std::int32_t year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
  ReturnPeriodDays days;
};
storage::Result<std::vector<FiledPeriod>> list_filed_periods(storage::Connection& conn,
                                                             std::string_view company_id);

// The one reading of "is this period filed" for every reader of the marks:
// a calendar month is filed when a month mark names it or a quarter or year
// mark holds it, so a quarter whose three months were marked one by one is
// filed like one marked whole, and a booking is guarded by the month of its
// date. A mark kept from before that names no days guards nothing.
class FiledMonths {
 public:
  FiledMonths() = default;
  explicit FiledMonths(const std::vector<FiledPeriod>& marks);

  bool empty() const { return months_.empty(); }
  bool month_filed(std::int32_t year, unsigned month) const;
  bool date_filed(const core::Date& day) const { return month_filed(day.year(), day.month()); }
  // Every month of the period filed. The period must have passed
  // check_return_period.
  bool period_filed(const ReturnPeriod& period) const;
  // Every month from `first`'s to `last`'s filed; none in the range is true.
  bool months_filed(const core::Date& first, const core::Date& last) const;
  // The return the tax office asks of the company: monthly when its latest
  // month or quarter mark (by last day, a quarter winning a tie) is a month
  // mark; quarterly otherwise, also with no marks at all.
  bool files_monthly() const { return files_monthly_; }
  // The filed return that holds `day`, as a refusal names it: its month for
  // a monthly filer or a quarter not filed whole, else its quarter.
  ReturnPeriod filed_period_of(const core::Date& day) const;

 private:
  std::unordered_set<std::int64_t> months_;  // year * 12 + month - 1
  bool files_monthly_ = false;
};

storage::Result<FiledMonths> load_filed_months(storage::Connection& conn,
                                               std::string_view company_id);

// Which returns the companies of the installation file: monthly when a
// company's marks make it a monthly filer, quarterly when a company's make
// it a quarterly one (also a company without marks).
struct FilingRhythms {
  bool quarterly = false;
  bool monthly = false;
};
storage::Result<FilingRhythms> installation_filing_rhythms(storage::Connection& conn);

// The returns over a fiscal year's days, `first_day` to `last_day` (of a
// year from May, 1 May to 30 April): the quarterly and monthly marks whose
// period overlaps those days (a year from May overlaps five calendar
// quarters), and whether every calendar month of the days is filed, which
// for a quarterly filer means every quarter overlapping them and for a
// monthly filer every month.
struct ReturnsOverDays {
  std::int64_t quarters = 0;
  std::int64_t months = 0;
  bool all_filed = false;
};
storage::Result<ReturnsOverDays> returns_over_days(storage::Connection& conn,
                                                   std::string_view company_id,
                                                   const core::Date& first_day,
                                                   const core::Date& last_day);

// A mark stored without its days, left as it stands: one whose number its
// type cannot have, one of a company that no longer exists, or one an older
// start left without its days when it converted the fiscal marks in part (a
// statement of the conversion refused beside a registered long write), of
// which nothing tells whether it names a fiscal or a calendar period in a
// company whose year does not start in January. The readers take it as the
// calendar period its key names, as before; an administrator checks it and
// files that return again with its days.
struct MarkWithoutDays {
  std::string company_id;
  std::int64_t fiscal_year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
  std::string filed_at;
  std::optional<std::string> reference;
};
// Every such mark, by company and key.
storage::Result<std::vector<MarkWithoutDays>> marks_without_days(storage::Connection& conn);
// "<company>: <type> <number> of <year>" (with its reference), for a log line.
std::string describe_mark_without_days(const MarkWithoutDays& mark);

// Marks the period filed now by `user` (none for an API key), replacing an
// earlier mark of it. The period must have passed check_return_period.
storage::Result<void> mark_return_filed(storage::Connection& conn, std::string_view company_id,
                                        const ReturnPeriod& period,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& reference);

// Withdraws the period's mark; a period without one is left as it is.
storage::Result<void> unmark_return_filed(storage::Connection& conn, std::string_view company_id,
                                          const ReturnPeriod& period);

}  // namespace tallvane::vat
