// budget overrun alert — the accounts whose actuals from period 1 through a
// period of a fiscal year reach a threshold percentage of their budget over
// the same periods, and the Dutch plain-text mail that lists them. A budget's
// month n is the fiscal year's period n (in a year from April, period 3 is
// June), so the through-period and the month the mail names are read in the
// company's fiscal calendar. Run on demand or after a period close. The recipient is the installation's `notification_email`
// (company `default`'s row alone) unless the caller names one.
// Thread-safety: stateless; every call reads afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::budgets {

struct BudgetOverrun {
  std::string account_id;
  std::string description;
  core::Decimal budget;    // year-to-date, rounded half-even to 2 decimals
  core::Decimal actual;    // year-to-date, rounded half-even to 2 decimals
  core::Decimal pct_used;  // from the unrounded sums, rounded to 1 decimal
};

// The company's `budget_alert_threshold_pct` (falling back to `default`'s),
// 100 when unset or not a decimal.
core::Decimal budget_alert_threshold(storage::Connection& conn, std::string_view company);

// The period an alert asked without one counts through: the fiscal period
// `today` lies in (for a calendar year its month; in a year from April,
// December is period 9).
std::uint8_t budget_alert_default_period(storage::Connection& conn, std::string_view company,
                                         core::Date today);

// Accounts with a positive year-to-date budget whose unrounded percentage is
// at least `threshold`, highest percentage first (ties keep account order).
// `through_month` is a period of the fiscal year; it counts as 1 when 0 and
// as 12 above 12.
storage::Result<std::vector<BudgetOverrun>> compute_budget_overruns(storage::Connection& conn,
                                                                    const core::Decimal& threshold,
                                                                    std::string_view company,
                                                                    std::int32_t year,
                                                                    std::uint8_t through_month);

struct BudgetAlertMail {
  std::string subject;
  std::string body;
};

// The Dutch mail. It names the calendar month and year of period
// `through_month` of fiscal year `year` in a year starting in `start_month`
// (period 3 of 2025 from April: "juni 2025"; period 10: "januari 2026"); a
// period outside 1..12 is named "?" with the fiscal year.
BudgetAlertMail format_budget_alert_mail(std::int32_t year, std::uint8_t through_month,
                                         const std::vector<BudgetOverrun>& overruns,
                                         std::uint32_t start_month = 1);

struct BudgetAlertOutcome {
  std::vector<BudgetOverrun> overruns;
  std::optional<std::string> sent_to;  // none when nothing was to be reported
};

// Computes the overruns and mails them to `to` (when given and not empty) or
// else to the installation's `notification_email`; none there with accounts
// to report is `error.notification_email_missing`, a failed send the storage
// error "email failed: <reason>". Nothing to report sends nothing.
storage::Result<BudgetAlertOutcome> run_budget_alert(storage::Pool& pool, std::string_view company,
                                                     std::int32_t year, std::uint8_t through_month,
                                                     const std::optional<std::string>& to);

}  // namespace tallvane::budgets
