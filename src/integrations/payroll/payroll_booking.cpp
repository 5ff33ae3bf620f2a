/*
 * Turns one month's payroll figures into a proposed booking and does the month arithmetic that
 * decides which month a run handles. The period functions form a loop: the stored cursor gives the
 * next period, that period is tested against today, and once stored it is written back as the new
 * cursor. The JSON readers supply figures for the totals. None of these functions returns an
 * error: input that does not read becomes zero or a default month.
 */
#include "integrations/payroll/payroll_booking.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "core/clock.hpp"
#include "core/json_reader.hpp"

namespace tallvane::integrations {

PayrollBookingConfig default_payroll_booking_config() { return PayrollBookingConfig{}; }

void push_payroll_line(std::vector<SuggestedLine>& lines, const std::string& account_id,
                       const core::Decimal& debit, const core::Decimal& credit,
                       std::string description) {
  if (debit.is_zero() && credit.is_zero()) return;
  SuggestedLine line;
  line.account_id = account_id;
  line.debit = debit;
  line.credit = credit;
  line.description = std::move(description);
  lines.push_back(std::move(line));
}

// Four costs are debited and five liabilities credited. The employer's pension share is a cost,
// while the liability holds both shares. With gross 3000, social charges 600, employer pension 200
// and holiday allowance 240 the debits are 4040; wage tax 700, total pension 300, net 2200,
// holiday allowance 240 and social charges 600 credit the same 4040.
SuggestedBooking build_payroll_draft(const PayrollTotals& totals,
                                     const PayrollBookingConfig& config,
                                     std::string_view provider) {
  SuggestedBooking draft;
  // The day comes from the calendar, leap years included: February 2024 gives 2024-02-29.
  draft.date = fmt::format("{:04}-{:02}-{:02}", totals.year, totals.month,
                           core::days_in_month(totals.year, totals.month));
  draft.description = fmt::format("Loonjournaal {} {:02}/{:04} ({} werknemers)", provider,
                                  totals.month, totals.year, totals.employee_count);
  const core::Decimal zero;
  auto& l = draft.lines;
  push_payroll_line(l, config.bruto_loon_account_id, totals.gross_salary, zero, "Brutoloon");
  push_payroll_line(l, config.sociale_lasten_kosten_account_id,
                    totals.employer_social_contributions, zero, "Sociale lasten werkgever");
  push_payroll_line(l, config.pensioen_kosten_account_id, totals.employer_pension_contribution,
                    zero, "Pensioenpremie werkgever");
  push_payroll_line(l, config.vakantiegeld_kosten_account_id, totals.holiday_allowance_accrual,
                    zero, "Reservering vakantiegeld");
  push_payroll_line(l, config.loonheffing_account_id, zero, totals.wage_tax, "Loonheffing");
  push_payroll_line(l, config.pensioen_te_betalen_account_id, zero,
                    totals.total_pension_contribution, "Pensioen te betalen");
  push_payroll_line(l, config.netto_te_betalen_account_id, zero, totals.net_salary,
                    "Netto loon te betalen");
  push_payroll_line(l, config.vakantiegeld_reservering_account_id, zero,
                    totals.holiday_allowance_accrual, "Vakantiegeld reservering");
  push_payroll_line(l, config.sociale_lasten_te_betalen_account_id, zero,
                    totals.employer_social_contributions, "Sociale lasten te betalen");
  return draft;
}

namespace {

// An integer part of the cursor with an optional leading "+"; nothing else.
template <class Int>
std::optional<Int> payroll_cursor_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  Int value{};
  // Reads in base ten, so "03" is 3. A value too large for Int, such as "300" for the month's
  // uint8_t, is an error and not a wrapped number; the end test refuses trailing characters.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<PayrollPeriod> payroll_cursor_month(std::string_view cursor) {
  const auto dash = cursor.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view year_text = cursor.substr(0, dash);
  const std::string_view month_text = cursor.substr(dash + 1);
  if (month_text.find('-') != std::string_view::npos) return std::nullopt;  // three parts
  // A negative year would be split at its own "-": it never reads, as intended.
  const auto year = payroll_cursor_part<std::int32_t>(year_text);
  const auto month = payroll_cursor_part<std::uint8_t>(month_text);
  // 0 and 13 fit a uint8_t and so pass the parse; the range is checked here. The null tests come
  // first because the later ones dereference month.
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  return PayrollPeriod{*year, *month};
}

}  // namespace

PayrollPeriod payroll_period_from_cursor(const std::optional<std::string>& cursor,
                                         core::Date today_utc) {
  // "2025-03" gives April 2025 and "2025-12" gives January 2026. A cursor that does not read falls
  // through to the date below.
  if (cursor) {
    if (const auto last = payroll_cursor_month(*cursor)) {
      if (last->month < 12)
        return PayrollPeriod{last->year, static_cast<std::uint8_t>(last->month + 1)};
      // The year after the largest one does not exist: read as no cursor.
      if (last->year < std::numeric_limits<std::int32_t>::max()) {
        return PayrollPeriod{last->year + 1, 1};
      }
    }
  }
  // In January the month before lies in the previous year: 15 January 2025 gives December 2024.
  if (today_utc.month() == 1) return PayrollPeriod{today_utc.year() - 1, 12};
  return PayrollPeriod{today_utc.year(), static_cast<std::uint8_t>(today_utc.month() - 1)};
}

PayrollPeriod payroll_period_from_cursor(const std::optional<std::string>& cursor) {
  return payroll_period_from_cursor(cursor, core::system_clock().now().utc_date());
}

bool payroll_period_ended(const PayrollPeriod& period, core::Date today_utc) {
  // The year decides first; comparing months alone would call December 2024 unfinished in January
  // 2025. Today's own month has not ended, even on its last day.
  if (period.year != today_utc.year()) return period.year < today_utc.year();
  return period.month < today_utc.month();
}

// payroll_cursor_month must be able to read what this writes, or the next run would fall back to
// the month before today.
std::string payroll_cursor(const PayrollPeriod& period) {
  return fmt::format("{}-{:02}", period.year, period.month);
}

// A missing member, a wrong type and an unreadable text all give zero, so a caller cannot tell
// them from a zero the service reported.
core::Decimal read_json_amount(core::json::Value object, std::string_view key) {
  if (!object.is_object()) return core::Decimal();
  const auto member = object.find(key);
  if (!member) return core::Decimal();
  if (member->is_string()) {
    auto text = member->string();
    if (!text) return core::Decimal();
    auto parsed = core::Decimal::parse(*text);
    return parsed ? *parsed : core::Decimal();
  }
  if (member->is_number()) {
    auto exact = core::json::decimal_from_number(*member);
    return exact ? *exact : core::Decimal();
  }
  return core::Decimal();
}

std::uint32_t read_json_count(core::json::Value object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto member = object.find(key);
  // Unlike an amount, a count sent as a string is not read: "12" in quotes gives 0.
  if (!member || !member->is_number()) return 0;
  auto number = member->number();
  if (!number || number->type != core::json::Number::Type::Unsigned) return 0;
  // Without this test the cast would cut 4294967297 down to 1; here it gives 0.
  if (number->u > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(number->u);
}

}  // namespace tallvane::integrations
