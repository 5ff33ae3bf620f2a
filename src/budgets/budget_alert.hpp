// budget overrun alert — the accounts whose actuals from month 1 through a
// month reach a threshold percentage of their budget over the same months,
// and the Dutch plain-text mail that lists them. Run on demand or after a
// period close. The recipient is the installation's `notification_email`
// (company `default`'s row alone) unless the caller names one.
// Thread-safety: stateless; every call reads afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Accounts with a positive year-to-date budget whose unrounded percentage is
// at least `threshold`, highest percentage first (ties keep account order).
// `through_month` counts as 1 when 0 and as 12 above 12.
storage::Result<std::vector<BudgetOverrun>> compute_budget_overruns(storage::Connection& conn,
                                                                    const core::Decimal& threshold,
                                                                    std::string_view company,
                                                                    std::int32_t year,
                                                                    std::uint8_t through_month);

struct BudgetAlertMail {
  std::string subject;
  std::string body;
};

// The Dutch mail; a month outside 1..12 is named "?".
BudgetAlertMail format_budget_alert_mail(std::int32_t year, std::uint8_t through_month,
                                         const std::vector<BudgetOverrun>& overruns);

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
