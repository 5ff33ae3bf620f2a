/*
 * Connects the mailbox and budgets modules to the two seams that a period close and a booking held
 * for approval call through. One adapter class turns their results into the follow-up interface's
 * types, one function unpacks an approver notice, and the installer registers both.
 */
#include "companies/email_seams.hpp"

#include <memory>
#include <utility>

#include "budgets/budget_alert.hpp"
#include "companies/period_close_followups.hpp"
#include "journal/approval_seam.hpp"
#include "mailbox/mail_approval.hpp"
#include "mailbox/mail_monthly_pl.hpp"

namespace tallvane::companies {

namespace {

class MailPeriodCloseFollowUps final : public PeriodCloseFollowUps {
 public:
  std::optional<std::expected<std::string, std::string>> send_monthly_pl_email(
      storage::Pool& db, std::string_view company_id, std::int32_t year,
      std::uint8_t month) const override {
    auto sent = tallvane::mailbox::send_monthly_pl_email(db, company_id, year, month, std::nullopt);
    // Only the error's text goes on, since this interface reports mail failures as a plain string.
    if (!sent) return std::unexpected(std::move(sent.error().text));
    return std::move(*sent);
  }
  std::optional<storage::Result<BudgetAlertSent>> run_budget_alert(
      storage::Pool& db, std::string_view company_id, std::int32_t year,
      std::uint8_t month) const override {
    auto outcome = tallvane::budgets::run_budget_alert(db, company_id, year, month, std::nullopt);
    // The whole error is kept, not just its text, because the close prints its debug form. Wrapped
    // in a Result, it counts as an attempt that failed; a bare nullopt would mean not attempted.
    if (!outcome)
      return storage::Result<BudgetAlertSent>(std::unexpected(std::move(outcome.error())));
    return storage::Result<BudgetAlertSent>(
        BudgetAlertSent{outcome->overruns.size(), std::move(outcome->sent_to)});
  }
};

void mail_approvers_of_booking(storage::Pool& pool, const journal::ApproverNotice& notice) {
  tallvane::mailbox::notify_approvers_by_email(
      pool, notice.company_id, notice.approver_group_id, notice.rule_name, notice.mode,
      tallvane::mailbox::ApprovalBookingTarget{notice.transaction_id, notice.journal_id,
                                               notice.description});
}

}  // namespace

void install_email_seams() {
  // Replaces whatever follow-ups were in effect; a close already running keeps the object it
  // fetched.
  set_period_close_followups(std::make_shared<MailPeriodCloseFollowUps>());
  journal::set_approver_notifier(mail_approvers_of_booking);
}

}  // namespace tallvane::companies
