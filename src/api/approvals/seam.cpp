#include "api/approvals/seam.hpp"

#include <mutex>
#include <utility>

namespace tallvane::api::approvals {

namespace {

std::mutex& step_mutex() {
  static std::mutex m;
  return m;
}

EntityApprovalStep& installed_step() {
  static EntityApprovalStep step;
  return step;
}

TransactionRuleMatcher& installed_matcher() {
  static TransactionRuleMatcher matcher;
  return matcher;
}

ApproverNotifier& installed_notifier() {
  static ApproverNotifier notifier;
  return notifier;
}

}  // namespace

EntityApprovalOutcome request_entity_change_approval(storage::Pool& pool,
                                                     const EntityChangeRequest& request) {
  EntityApprovalStep step;
  {
    std::lock_guard lock(step_mutex());
    step = installed_step();
  }
  if (!step) return EntityApprovalOutcome::go_ahead();
  return step(pool, request);
}

EntityApprovalStep set_entity_approval_step(EntityApprovalStep step) {
  std::lock_guard lock(step_mutex());
  return std::exchange(installed_step(), std::move(step));
}

std::expected<std::vector<MatchedTransactionRule>, std::string> match_transaction_rules(
    storage::Pool& pool, std::string_view company_id, const storage::Transaction& transaction) {
  TransactionRuleMatcher matcher;
  {
    std::lock_guard lock(step_mutex());
    matcher = installed_matcher();
  }
  if (!matcher) return std::vector<MatchedTransactionRule>{};
  return matcher(pool, company_id, transaction);
}

TransactionRuleMatcher set_transaction_rule_matcher(TransactionRuleMatcher matcher) {
  std::lock_guard lock(step_mutex());
  return std::exchange(installed_matcher(), std::move(matcher));
}

void notify_approvers(storage::Pool& pool, const ApproverNotice& notice) {
  ApproverNotifier notifier;
  {
    std::lock_guard lock(step_mutex());
    notifier = installed_notifier();
  }
  if (notifier) notifier(pool, notice);
}

ApproverNotifier set_approver_notifier(ApproverNotifier notifier) {
  std::lock_guard lock(step_mutex());
  return std::exchange(installed_notifier(), std::move(notifier));
}

}  // namespace tallvane::api::approvals
