// period close follow-ups — the seam through which a period close sends the
// monthly profit-and-loss mail and the budget overrun alert. The mail and the
// budgets live elsewhere; until they plug in their implementation the default
// attempts nothing (logged at debug level), so a close sends nothing.
// Thread-safety: the installed follow-ups are shared by every handler thread
// and must be safe to call concurrently; install before serving.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::companies {

struct BudgetAlertSent {
  std::size_t overruns = 0;
  std::optional<std::string> recipient;  // none when nothing was mailed
};

class PeriodCloseFollowUps {
 public:
  virtual ~PeriodCloseFollowUps() = default;
  // The monthly profit-and-loss mail to the company's accountant: the address
  // it went to, or the failure text. nullopt: no mail service, not attempted.
  virtual std::optional<std::expected<std::string, std::string>> send_monthly_pl_email(
      storage::Pool& db, std::string_view company_id, std::int32_t year,
      std::uint8_t month) const = 0;
  // The budget overrun alert through `month`. nullopt: not attempted.
  virtual std::optional<storage::Result<BudgetAlertSent>> run_budget_alert(
      storage::Pool& db, std::string_view company_id, std::int32_t year,
      std::uint8_t month) const = 0;
};

// The follow-ups in effect (never null).
std::shared_ptr<const PeriodCloseFollowUps> period_close_followups();
// Installs the mail and budget follow-ups; nullptr restores the default.
void set_period_close_followups(std::shared_ptr<const PeriodCloseFollowUps> followups);

}  // namespace tallvane::companies
