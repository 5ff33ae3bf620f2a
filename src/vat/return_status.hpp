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
#include <utility>
#include <vector>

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

// The calendar quarters the company filed a quarterly return for, as (year,
// quarter) pairs in year and quarter order. Monthly and yearly marks are left
// out: they say nothing about a quarter.
storage::Result<std::vector<std::pair<std::int32_t, std::int64_t>>> list_filed_quarters(
    storage::Connection& conn, std::string_view company_id);

// How many quarterly and monthly marks name a period that lies wholly
// within `first_day` to `last_day` (of a fiscal year from April, the
// quarters April-June to January-March).
struct FiledCounts {
  std::int64_t quarters = 0;
  std::int64_t months = 0;
};
storage::Result<FiledCounts> count_filed_within(storage::Connection& conn, std::string_view company_id,
                               std::string_view first_day, std::string_view last_day);

// Marks the period filed now by `user` (none for an API key), replacing an
// earlier mark of it. The period must have passed check_return_period.
storage::Result<void> mark_return_filed(storage::Connection& conn, std::string_view company_id,
                                        const ReturnPeriod& period,
                                        const std::optional<std::string>& user,
                                        const std::optional<std::string>& reference);

// Not found ("VatReturnStatus", "year/type/number") when the period has no mark.
storage::Result<void> unmark_return_filed(storage::Connection& conn, std::string_view company_id,
                                          const ReturnPeriod& period);

}  // namespace tallvane::vat
