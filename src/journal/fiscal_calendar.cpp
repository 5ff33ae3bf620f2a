/*
 * Converts between calendar dates and a company's fiscal years and periods in both directions, and
 * settles or tests the year and period of a booking. The arithmetic depends only on its arguments
 * and a start month; the functions that take a connection read that month from the company's
 * settings, then hand over to the arithmetic. Nothing is kept between calls, so a changed start
 * month counts from the next call. Ordinary periods run from 1 to 12, one calendar month each; 0
 * and numbers above 12 are accepted only as special periods at the two ends of the year.
 */
#include "journal/fiscal_calendar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "storage/periods_repo.hpp"
#include "storage/settings.hpp"

namespace tallvane::journal {

// A fiscal year bears the number of the calendar year it starts in. With start month 4, February
// 2024 gives year 2023 and period (2 + 12 - 4) % 12 + 1 = 11. Adding 12 before subtracting keeps
// the unsigned difference from wrapping when the month lies before the start month.
FiscalPeriodRef fiscal_period_for(core::Date date, std::uint32_t start_month) {
  if (start_month < 1 || start_month > 12) start_month = 1;
  const std::uint32_t month = date.month();
  FiscalPeriodRef ref;
  ref.fiscal_year = month >= start_month ? date.year() : date.year() - 1;
  // The inverse of the period-to-month rule the periods are made by.
  ref.period_number = static_cast<std::uint8_t>(((month + 12 - start_month) % 12) + 1);
  return ref;
}

// check_fiscal_period reads the same setting by itself, so a change to the key or to the "1"
// passed with it belongs in both places.
std::uint32_t fiscal_year_start_month(storage::Connection& conn, std::string_view company_id) {
  return storage::parse_start_month(
      storage::setting_get(conn, company_id, "fiscal_year_start_month", "1"));
}

storage::Result<FiscalPeriodRef> fiscal_period_of(storage::Connection& conn,
                                                  std::string_view company_id, core::Date date) {
  return fiscal_period_for(date, fiscal_year_start_month(conn, company_id));
}

storage::Result<FiscalPeriodDays> fiscal_period_days(std::int64_t fiscal_year,
                                                     std::uint32_t period_number,
                                                     std::uint32_t start_month) {
  // The same fallback as in fiscal_period_for; if the two differed, a date's period would no
  // longer lead back to the month of that date.
  if (start_month < 1 || start_month > 12) start_month = 1;
  // Special periods borrow the days of their neighbour: 0 gets those of period 1, 13 those of
  // period 12.
  const std::uint32_t period = std::clamp<std::uint32_t>(period_number, 1, 12);
  // Period p lies in the (p - 1)th month from the start month.
  const std::uint32_t months_on = start_month - 1 + period - 1;
  // Year 2023, period 11, start month 4: months_on is 3 + 10 = 13, which gives 2024 and month 2.
  const std::int64_t year = fiscal_year + months_on / 12;
  const std::uint32_t month = months_on % 12 + 1;
  // Tested in 64 bits before the cast below, so a huge year fails here and cannot wrap into a
  // valid one.
  if (year >= core::Date::kMinYear && year <= core::Date::kMaxYear) {
    const auto first = core::Date::from_ymd(static_cast<std::int32_t>(year), month, 1);
    if (first) return FiscalPeriodDays{*first, first->last_of_month()};
  }
  // The leap years repeat every 400 years, so the day named is the one the
  // calendar would have.
  const auto same_leap_year = static_cast<std::int32_t>(2000 + (year % 400 + 400) % 400);
  return storage::fail(storage::DomainError::validation(
      fmt::format("error.invalid_date|year={}&month={}&day={}", year, month,
                  core::days_in_month(same_leap_year, month))));
}

storage::Result<FiscalPeriodDays> fiscal_period_days_of(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::int64_t fiscal_year,
                                                        std::uint32_t period_number) {
  return fiscal_period_days(fiscal_year, period_number, fiscal_year_start_month(conn, company_id));
}

storage::Result<FiscalPeriodDays> fiscal_year_days(std::int64_t fiscal_year,
                                                   std::uint32_t start_month) {
  // With a start month after January the year ends in the next calendar year, so its last period
  // can be out of range although its first is not.
  auto first = fiscal_period_days(fiscal_year, 1, start_month);
  if (!first) return first;
  auto last = fiscal_period_days(fiscal_year, 12, start_month);
  if (!last) return last;
  return FiscalPeriodDays{first->first_day, last->last_day};
}

storage::Result<FiscalPeriodDays> fiscal_year_days_of(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::int64_t fiscal_year) {
  return fiscal_year_days(fiscal_year, fiscal_year_start_month(conn, company_id));
}

// Overwrites whatever year and period the booking had, always with an ordinary period: a special
// period 0 or 13 does not survive this call.
storage::Result<void> assign_fiscal_period(storage::Connection& conn,
                                           storage::Transaction& transaction) {
  auto ref = fiscal_period_of(conn, transaction.company_id, transaction.date);
  if (!ref) return storage::fail(ref.error());
  transaction.fiscal_year = ref->fiscal_year;
  transaction.period_number = ref->period_number;
  return {};
}

// With start month 1, period 13 of 2024 fits any day of December 2024 but none of November, and
// period 0 only days of January. Negative periods never fit.
bool fits_fiscal_period(core::Date date, std::int64_t fiscal_year, std::int64_t period_number,
                        std::uint32_t start_month) {
  const FiscalPeriodRef ref = fiscal_period_for(date, start_month);
  if (fiscal_year != ref.fiscal_year) return false;
  if (period_number == ref.period_number) return true;
  // The opening stands at the year's start, closing entries at its end; a
  // special period elsewhere in the year would slip past a closed month.
  if (period_number == 0 && ref.period_number == 1) return true;
  return period_number > 12 && ref.period_number == 12;
}

storage::Result<void> check_fiscal_period(storage::Connection& conn,
                                          const storage::Transaction& transaction) {
  const std::uint32_t start_month = storage::parse_start_month(
      storage::setting_get(conn, transaction.company_id, "fiscal_year_start_month", "1"));
  const FiscalPeriodRef ref = fiscal_period_for(transaction.date, start_month);
  if (fits_fiscal_period(transaction.date, transaction.fiscal_year, transaction.period_number,
                         start_month)) {
    return {};
  }
  // The message names the ordinary period the date falls in, not the numbers the booking carried.
  return storage::fail(storage::DomainError::validation(
      fmt::format("error.booking.period_mismatch|date={}&fiscal_year={}&period_number={}",
                  transaction.date.to_string(), ref.fiscal_year, ref.period_number)));
}

}  // namespace tallvane::journal
