// The approval seam of bookings: which of the company's approval rules match
// a booking, and how the approvers of a matched rule are told. The approvals
// subsystem installs both; until it does, no rule matches any booking and
// nobody is told. The matcher runs on the booking's own connection, inside
// its write transaction, so the rules it reads and the requests written from
// them are one unit with the booking.
// Thread-safety: the installed functions are swapped under a lock and may be
// called from any thread at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

struct MatchedTransactionRule {
  std::string rule_id;
  std::string rule_name;
  std::string approver_group_id;  // empty when the rule names none
  bool hard = false;
};

// The enabled rules of `company_id` that match `transaction` (with its stored
// number), in rule order; a failure is the text of the step that failed
// ("load rules: ..."). Runs on the caller's connection, which may be inside a
// write transaction.
using TransactionRuleMatcher =
    std::function<std::expected<std::vector<MatchedTransactionRule>, std::string>(
        storage::Connection&, std::string_view company_id,
        const storage::Transaction& transaction)>;

std::expected<std::vector<MatchedTransactionRule>, std::string> match_transaction_rules(
    storage::Connection& conn, std::string_view company_id,
    const storage::Transaction& transaction);
// Installs `matcher` (empty: none match); returns the one it replaced.
TransactionRuleMatcher set_transaction_rule_matcher(TransactionRuleMatcher matcher);

// Tells the approvers of one matched rule about a booking that waits for
// them. Called after the requests are committed, with no connection held;
// nothing comes back. The default sends nothing.
struct ApproverNotice {
  std::string company_id;
  std::string approver_group_id;
  std::string rule_name;
  std::string mode;  // "hard" or "soft"
  std::string journal_id;
  std::string description;
  std::int64_t transaction_id = 0;
};
using ApproverNotifier = std::function<void(storage::Pool&, const ApproverNotice&)>;
void notify_approvers(storage::Pool& pool, const ApproverNotice& notice);
// Installs `notifier` (empty: none); returns the one it replaced.
ApproverNotifier set_approver_notifier(ApproverNotifier notifier);

}  // namespace tallvane::journal
