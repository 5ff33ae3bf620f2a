/*
 * Keeps two process-wide hooks, one that matches rules and one that tells approvers, which the
 * approval pass calls without knowing who installed them. A call copies its hook under the shared
 * mutex and runs the copy after unlocking, so a hook may itself replace a hook without deadlock.
 */
#include "journal/approval_seam.hpp"

#include <mutex>
#include <utility>

namespace tallvane::journal {

namespace {

std::mutex& booking_approval_seam_mutex() {
  static std::mutex m;
  return m;
}

TransactionRuleMatcher& installed_rule_matcher() {
  static TransactionRuleMatcher matcher;
  return matcher;
}

ApproverNotifier& installed_approver_notifier() {
  static ApproverNotifier notifier;
  return notifier;
}

}  // namespace

std::expected<std::vector<MatchedTransactionRule>, std::string> match_transaction_rules(
    storage::Connection& conn, std::string_view company_id,
    const storage::Transaction& transaction) {
  TransactionRuleMatcher matcher;
  {
    std::lock_guard lock(booking_approval_seam_mutex());
    matcher = installed_rule_matcher();
  }
  // With no matcher installed the answer is an empty list, not an error.
  if (!matcher) return std::vector<MatchedTransactionRule>{};
  return matcher(conn, company_id, transaction);
}

// Returns the previous matcher, so a caller can put it back later.
TransactionRuleMatcher set_transaction_rule_matcher(TransactionRuleMatcher matcher) {
  std::lock_guard lock(booking_approval_seam_mutex());
  return std::exchange(installed_rule_matcher(), std::move(matcher));
}

void notify_approvers(storage::Pool& pool, const ApproverNotice& notice) {
  ApproverNotifier notifier;
  {
    std::lock_guard lock(booking_approval_seam_mutex());
    notifier = installed_approver_notifier();
  }
  if (notifier) notifier(pool, notice);
}

ApproverNotifier set_approver_notifier(ApproverNotifier notifier) {
  std::lock_guard lock(booking_approval_seam_mutex());
  return std::exchange(installed_approver_notifier(), std::move(notifier));
}

}  // namespace tallvane::journal
