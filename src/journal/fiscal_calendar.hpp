// Which fiscal year and period a date belongs to. A company's fiscal year
// starts on the first of its `fiscal_year_start_month` (setting, default 1)
// and is named by the calendar year it starts in, the rule by which its twelve
// periods are made and its year is closed: with start month 4, 2025-02-10
// lies in fiscal year 2024, period 11. Every booking road takes a booking's
// year and period from here, never from the calendar or the client.
// Thread-safety: stateless; the Connection as the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/date.hpp"
#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

struct FiscalPeriodRef {
  std::int32_t fiscal_year = 0;
  std::uint8_t period_number = 0;
  friend bool operator==(const FiscalPeriodRef&, const FiscalPeriodRef&) = default;
};

// The fiscal year and period (1 to 12) of `date` for a year starting in
// `start_month` (1 to 12; other values count as 1).
FiscalPeriodRef fiscal_period_for(core::Date date, std::uint32_t start_month);

// fiscal_period_for with the company's start month from its settings.
storage::Result<FiscalPeriodRef> fiscal_period_of(storage::Connection& conn,
                                                  std::string_view company_id, core::Date date);

// The first and the last day of a fiscal period.
struct FiscalPeriodDays {
  core::Date first_day;
  core::Date last_day;
  friend bool operator==(const FiscalPeriodDays&, const FiscalPeriodDays&) = default;
};

// The inverse of fiscal_period_for: the days of period `period_number` of
// `fiscal_year` for a year starting in `start_month` (other values count as
// 1). The special periods stand at the year's edges, where
// check_fiscal_period lets them: 0 (the opening) has period 1's days, beyond
// 12 (closing entries) period 12's. A period whose days lie outside the years
// 1 to 9999 is the coded validation error
// "error.invalid_date|year={}&month={}&day={}" naming its last day.
storage::Result<FiscalPeriodDays> fiscal_period_days(std::int64_t fiscal_year,
                                                     std::uint32_t period_number,
                                                     std::uint32_t start_month);

// fiscal_period_days with the company's start month from its settings.
storage::Result<FiscalPeriodDays> fiscal_period_days_of(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::int64_t fiscal_year,
                                                        std::uint32_t period_number);

// The first day of period 1 and the last day of period 12 of `fiscal_year`
// (2025-04-01 to 2026-03-31 for 2025 of a year from April): the days every
// report, document and export of a fiscal year names and covers. Fails as
// fiscal_period_days does.
storage::Result<FiscalPeriodDays> fiscal_year_days(std::int64_t fiscal_year,
                                                   std::uint32_t start_month);

// fiscal_year_days with the company's start month from its settings.
storage::Result<FiscalPeriodDays> fiscal_year_days_of(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::int64_t fiscal_year);

// The company's `fiscal_year_start_month` (1 to 12; 1 when absent or
// unreadable), as the functions above read it.
std::uint32_t fiscal_year_start_month(storage::Connection& conn, std::string_view company_id);

// Sets the booking's fiscal year and period from its date (for bookings the
// server builds itself: reversals, batches, imports, quick bookings).
storage::Result<void> assign_fiscal_period(storage::Connection& conn,
                                           storage::Transaction& transaction);

// Whether a booking dated `date` may carry `fiscal_year` and `period_number`
// in a year starting in `start_month`: its date's own year and period, or
// that year's opening (0) in period 1 or a closing period (beyond 12) in
// period 12. The rule check_fiscal_period applies.
bool fits_fiscal_period(core::Date date, std::int64_t fiscal_year, std::int64_t period_number,
                        std::uint32_t start_month);

// Passes when the booking's fiscal year and period are those of its date,
// or when the year is its date's and the period a special one at the year's
// edge: 0 (the opening) for a date in period 1, beyond 12 (closing entries)
// for a date in period 12. Otherwise the coded validation error
// "error.booking.period_mismatch" naming the date's year and period.
storage::Result<void> check_fiscal_period(storage::Connection& conn,
                                          const storage::Transaction& transaction);

}  // namespace tallvane::journal
