// The mail that tells the members of an approver group that a booking or a
// master-data change waits for their decision. Best effort: nothing here
// fails its caller; a recipient whose send fails is logged and the others
// are still mailed, each with a message of their own.
// Thread-safety: stateless; every call reads its settings and recipients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mailbox/mail_monthly_pl.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

struct ApprovalBookingTarget {
  std::int64_t number = 0;
  std::string journal_id;
  std::string description;
};

struct ApprovalEntityTarget {
  std::string entity_type;  // "ledger_account", "relation", "journal", "company"
  std::string operation;    // "create", "update", "delete"
  std::optional<std::string> entity_id;
};

using ApprovalTarget = std::variant<ApprovalBookingTarget, ApprovalEntityTarget>;

// Subject and body; `mode` "hard" blocks, any other text is the soft mode.
MailText format_approval_mail(std::string_view rule_name, std::string_view mode,
                              const ApprovalTarget& target);

// Mails every active member (with an address) of `group_id` in the company,
// when the company's own `approval.notify.email` (default "true") is "true"
// or "1" and company `default` has an `smtp_host`.
void notify_approvers_by_email(storage::Pool& pool, std::string_view company_id,
                               std::string_view group_id, std::string_view rule_name,
                               std::string_view mode, const ApprovalTarget& target);

}  // namespace tallvane::mailbox
