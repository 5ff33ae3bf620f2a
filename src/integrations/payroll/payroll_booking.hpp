// integrations/payroll — what the three payroll connectors share: one month's
// figures (`PayrollTotals`), the month's journal entry proposed from them
// (`build_payroll_draft`), which month a run asks for (`payroll_period_from_cursor`)
// and the exact reading of amounts out of a service's JSON answer.
//
// A run handles one month. The cursor is the last month stored ("2025-03");
// the next run asks for the month after it, but only once that month has
// ended: figures of a running month are not final, and a draft made from
// them would never be replaced (one draft per month).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_value.hpp"
#include "integrations/config_records.hpp"
#include "integrations/suggested_booking.hpp"

namespace tallvane::integrations {

// One month of one payroll administration, as the service reports it
// (no rounding, no sign check).
struct PayrollTotals {
  core::Decimal gross_salary;
  core::Decimal employer_social_contributions;
  core::Decimal employer_pension_contribution;
  core::Decimal holiday_allowance_accrual;
  core::Decimal wage_tax;
  core::Decimal total_pension_contribution;  // employer's and employees' shares
  core::Decimal net_salary;
  std::int32_t year = 0;
  std::uint32_t employee_count = 0;
  std::uint8_t month = 1;  // 1 to 12

  friend bool operator==(const PayrollTotals&, const PayrollTotals&) = default;
};

// All nine accounts at their defaults ("4100" ... "1860"), mode never.
PayrollBookingConfig default_payroll_booking_config();

// Appends a line without relation or matched transaction, unless both
// amounts are zero (whatever their sign or scale).
void push_payroll_line(std::vector<SuggestedLine>& lines, const std::string& account_id,
                       const core::Decimal& debit, const core::Decimal& credit,
                       std::string description);

// Dated the last day of the month, described "Loonjournaal <provider> MM/YYYY
// (<n> werknemers)", nine lines at most (cost and liability of the social
// charges and of the holiday allowance both), zero lines left out, no
// balancing line and no issues: a draft whose sides differ is refused when
// it is confirmed.
SuggestedBooking build_payroll_draft(const PayrollTotals& totals,
                                     const PayrollBookingConfig& config, std::string_view provider);

struct PayrollPeriod {
  std::int32_t year = 0;
  std::uint8_t month = 1;

  friend bool operator==(const PayrollPeriod&, const PayrollPeriod&) = default;
};

// The month after the cursor "YYYY-MM" (each part may carry a leading "+",
// the month 1 to 12); without a cursor, or one that does not read, the month
// before `today_utc`. Never fails.
PayrollPeriod payroll_period_from_cursor(const std::optional<std::string>& cursor,
                                         core::Date today_utc);
// As above on today's UTC date.
PayrollPeriod payroll_period_from_cursor(const std::optional<std::string>& cursor);

// True when the whole month lies before `today_utc`'s month.
bool payroll_period_ended(const PayrollPeriod& period, core::Date today_utc);

// "YYYY-MM": the cursor of a stored month (2025-03).
std::string payroll_cursor(const PayrollPeriod& period);

// The member `key` of a JSON object as an exact decimal: a string read as a
// plain decimal (point as separator), a number from its text as written (never
// through a double); anything else, or a text that does not read, is zero.
core::Decimal read_json_amount(core::json::Value object, std::string_view key);

// The member `key` as a non-negative integer that fits 32 bits, else 0.
std::uint32_t read_json_count(core::json::Value object, std::string_view key);

}  // namespace tallvane::integrations
