// Closing one fiscal period and running its follow-ups: the monthly
// profit-and-loss mail and the budget alert, each only when the company's own
// setting asks for it (`email_on_period_close`, `budget_alert_enabled`) and
// the period is a month (1..12).
// Thread-safety: stateless; each call uses its own pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::companies {

// What became of each follow-up: none when it was not asked for or not
// attempted; else "sent to …", "failed: …", "sent N to …" or
// "nothing_to_alert (N within budget)".
struct PeriodCloseReport {
  std::optional<std::string> email_status;
  std::optional<std::string> budget_alert_status;
};

// Closes the period, then runs the follow-ups after the connection is back
// in the pool; a failed follow-up is reported, never a failed close.
storage::Result<PeriodCloseReport> close_period_and_follow_up(storage::Pool& pool,
                                                              std::string_view company_id,
                                                              std::int32_t year,
                                                              std::uint8_t period);

}  // namespace tallvane::companies
