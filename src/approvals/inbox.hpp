// The approver's inbox, its counter badge and the approval history of a
// booking. Only reads. What a user sees in the inbox and the counter is
// limited by his membership of the requests' required groups; a request whose
// rule was deleted since stays listed (with an empty rule name), because it
// can still be decided. An inbox item carries its booking's debit total in
// the booking's currency and in the books' own.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

// A pending request in the inbox, with what it is about: a booking (number
// in transaction_id, its date, description, journal, posted flag and
// currency) or a held change of master data (pending_change_id and the
// change's type, operation, record id and payload). Absent texts are NULLs.
struct InboxItem {
  std::string id;
  std::optional<std::int64_t> transaction_id;
  std::optional<std::string> pending_change_id;
  std::string rule_id;
  std::string rule_name;  // "" when the rule was deleted
  std::string mode;
  std::string required_group_id;
  std::string status;
  std::string created_at;
  std::optional<std::string> tx_date;
  std::optional<std::string> tx_description;
  std::optional<std::string> journal_id;
  std::optional<std::int64_t> is_posted;
  std::optional<std::string> tx_currency;
  std::optional<std::string> entity_type;
  std::optional<std::string> operation;
  std::optional<std::string> entity_id;
  std::optional<std::string> payload;
  // The sums of the booking's Debit lines: in its own currency, and as the
  // books count them (a line's base amount, else its amount; what the
  // approval limits compare). Zero for a change, and where the sums could
  // not be read (a line whose amount does not read counts as 0).
  core::Decimal debit_total;
  core::Decimal base_debit_total;
};

// The pending requests of the company whose required group `user_id`
// belongs to, oldest first.
storage::Result<std::vector<InboxItem>> load_approval_inbox(storage::Connection& conn,
                                                            std::string_view company_id,
                                                            std::string_view user_id);

// The sidebar badge: whether the company shows it (its own
// "approval.notify.in_app" setting, else the installation's default; on
// unless set to something other than "1" or "true"), and the number of
// pending requests the user may decide (0 when it is off, for no user, or
// when the count cannot be read).
struct ApprovalBadge {
  std::int64_t count = 0;
  bool in_app = true;
};
ApprovalBadge approval_badge(storage::Connection& conn, std::string_view company_id,
                             const std::optional<std::string>& user_id);

// One request ever made on a booking (number 0: on held changes of master
// data), with who decided it and why.
struct ApprovalHistoryEntry {
  std::string id;
  std::string rule_id;
  std::string rule_name;  // "" when the rule was deleted
  std::string mode;
  std::string required_group_id;
  std::string required_group_name;
  std::string status;
  std::optional<std::string> decided_by;
  std::optional<std::string> decided_by_name;
  std::optional<std::string> decided_at;
  std::optional<std::string> decision_reason;
  std::string created_at;
};

// Every request on booking `transaction_id` of the company, oldest first.
storage::Result<std::vector<ApprovalHistoryEntry>> load_booking_approval_history(
    storage::Connection& conn, std::string_view company_id, std::int64_t transaction_id);

}  // namespace tallvane::approvals
