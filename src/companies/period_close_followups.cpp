/*
 * Holds the process-wide follow-ups behind a mutex, starting with a default that only logs and
 * attempts nothing.
 */
#include "companies/period_close_followups.hpp"

#include <mutex>
#include <utility>

#include "core/logging.hpp"

namespace tallvane::companies {

namespace {

class NoFollowUps final : public PeriodCloseFollowUps {
 public:
  std::optional<std::expected<std::string, std::string>> send_monthly_pl_email(
      storage::Pool&, std::string_view company_id, std::int32_t year,
      std::uint8_t month) const override {
    core::log::get("tallvane::companies")
        .debug("no mail service: monthly P&L mail for {} {}/{} not sent", company_id, year, month);
    // nullopt, not an error, so the close leaves the mail status unset instead of reporting a
    // failure.
    return std::nullopt;
  }
  std::optional<storage::Result<BudgetAlertSent>> run_budget_alert(
      storage::Pool&, std::string_view company_id, std::int32_t year,
      std::uint8_t month) const override {
    core::log::get("tallvane::companies")
        .debug("no budget service: budget alert for {} {}/{} not run", company_id, year, month);
    return std::nullopt;
  }
};

std::mutex g_followups_mutex;
std::shared_ptr<const PeriodCloseFollowUps> g_followups = std::make_shared<NoFollowUps>();

}  // namespace

// Returns a copy of the pointer made under the lock, so the caller's object stays alive even if
// another thread installs a replacement meanwhile.
std::shared_ptr<const PeriodCloseFollowUps> period_close_followups() {
  std::lock_guard lock(g_followups_mutex);
  return g_followups;
}

void set_period_close_followups(std::shared_ptr<const PeriodCloseFollowUps> followups) {
  std::lock_guard lock(g_followups_mutex);
  // Null becomes a fresh default, which lets callers dereference the pointer unchecked.
  g_followups = followups ? std::move(followups) : std::make_shared<NoFollowUps>();
}

}  // namespace tallvane::companies
