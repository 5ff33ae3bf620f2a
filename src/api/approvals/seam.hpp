// api::approvals seam — the approval step that every create, update and delete
// of master data (ledger accounts, relations) passes before it is made. The
// approvals subsystem installs its implementation with
// set_entity_approval_step; until it does, no rule exists and every change
// goes ahead. Callers treat a failed step as a refusal (approvals fail closed).
// Thread-safety: the installed step is swapped under a lock and may be called
// from any handler thread at the same time.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::api::approvals {

struct EntityChangeRequest {
  std::string company_id;
  std::string entity_type;               // "ledger_account", "relation"
  std::string operation;                 // "create", "update", "delete"
  std::optional<std::string> entity_id;  // none for a creation
  std::optional<std::string> requester;  // user id, when known
  std::string payload;                   // the record as compact JSON text
};

struct EntityApprovalOutcome {
  enum class Kind { GoAhead, Held, Failed };
  Kind kind = Kind::GoAhead;
  // Held: the pending change's id; Failed: the error text.
  std::string text;

  static EntityApprovalOutcome go_ahead() { return {}; }
  static EntityApprovalOutcome held(std::string id) { return {Kind::Held, std::move(id)}; }
  static EntityApprovalOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
};

using EntityApprovalStep =
    std::function<EntityApprovalOutcome(storage::Pool&, const EntityChangeRequest&)>;

// Runs the installed step (the default finds no rule: go ahead).
EntityApprovalOutcome request_entity_change_approval(storage::Pool& pool,
                                                     const EntityChangeRequest& request);

// Installs `step`; an empty function restores the default. Returns the one
// it replaced, so tests can put it back.
EntityApprovalStep set_entity_approval_step(EntityApprovalStep step);

// --- Bookings --------------------------------------------------------------
// The approval rules that match one booking, for the booking handlers, which
// write the approval requests and the posted flag themselves. The approvals
// subsystem installs its matcher with set_transaction_rule_matcher; until it
// does, no rule matches any booking.

struct MatchedTransactionRule {
  std::string rule_id;
  std::string rule_name;
  std::string approver_group_id;  // empty when the rule names none
  bool hard = false;
};

// The enabled rules of `company_id` that match `transaction`, in rule order;
// a failure is the text of the step that failed ("load rules: ...").
using TransactionRuleMatcher =
    std::function<std::expected<std::vector<MatchedTransactionRule>, std::string>(
        storage::Pool&, std::string_view company_id, const storage::Transaction& transaction)>;

std::expected<std::vector<MatchedTransactionRule>, std::string> match_transaction_rules(
    storage::Pool& pool, std::string_view company_id, const storage::Transaction& transaction);
TransactionRuleMatcher set_transaction_rule_matcher(TransactionRuleMatcher matcher);

// Tells the approvers of one matched rule about a booking that waits for
// them. Called after the requests are committed; nothing comes back. The
// default sends nothing (the approvals subsystem installs the mail).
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
ApproverNotifier set_approver_notifier(ApproverNotifier notifier);

}  // namespace tallvane::api::approvals
