// Fiscal-period repository: the twelve monthly periods of a company's fiscal
// year (`fiscal_periods`), made from the company's start month, read, counted
// and closed (Open only ever moves to Closed here). The journal service asks it
// for the period of every booking it writes. Thread-safety: as the Connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/fiscal_period.hpp"

namespace tallvane::storage {

// The start month from the setting text: an unsigned whole number (one
// leading "+" allowed, nothing else around it), clamped to 1..12; text that
// does not read gives 1.
std::uint32_t parse_start_month(std::string_view setting);

// The twelve periods of fiscal year `year` starting in month `start_month`
// (1..12): period p lies in month ((p + S - 2) mod 12) + 1, in calendar year
// `year`, or the next one for months before S. Validation error when a date
// falls outside the years 1 to 9999.
Result<std::vector<FiscalPeriod>> generate_fiscal_periods(std::string_view company_id,
                                                          std::int32_t year,
                                                          std::uint32_t start_month);

// Makes the twelve periods of the year from the setting
// `fiscal_year_start_month` (fallback "1"), in one INSERT OR IGNORE: periods
// that exist stay exactly as they are, their status included.
Result<void> ensure_fiscal_periods(Connection& conn, std::string_view company_id,
                                   std::int32_t year);

Result<std::optional<FiscalPeriod>> get_fiscal_period(Connection& conn, std::string_view company_id,
                                                      std::int32_t year, std::uint8_t period);
// Ordered by period number.
Result<std::vector<FiscalPeriod>> list_fiscal_periods(Connection& conn, std::string_view company_id,
                                                      std::int32_t year);
// A missing period, or one already closed, is no error.
Result<void> close_fiscal_period(Connection& conn, std::string_view company_id, std::int32_t year,
                                 std::uint8_t period);
Result<void> close_fiscal_year_periods(Connection& conn, std::string_view company_id,
                                       std::int32_t year);
// Closed periods of the company over all years.
Result<std::int64_t> count_closed_periods(Connection& conn, std::string_view company_id);
// (open, closed) of one year; (0, 0) when it has no periods.
Result<std::pair<std::int64_t, std::int64_t>> count_open_closed_periods(Connection& conn,
                                                                        std::string_view company_id,
                                                                        std::int32_t year);

}  // namespace tallvane::storage
