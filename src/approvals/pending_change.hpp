// A change of master data held for approval (a row of pending_changes) as
// the decision reads it before carrying it out.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

// A row of pending_changes.
struct PendingChange {
  std::string company_id;
  std::string id;
  std::string entity_type;  // "ledger_account", "relation", "journal", "company"
  std::string operation;    // "create", "update", "delete"
  std::optional<std::string> entity_id;
  std::string payload_json;
  std::optional<std::string> requested_by;
  std::string status;  // "pending", "applied", "rejected", "cancelled"
  // The digest of the record when the change was asked (fingerprint.hpp);
  // none for a change recorded before digests were kept.
  std::optional<std::string> base_fingerprint;
};

// The refusal when the record is no longer what the change was asked
// against; the reasons start with this text.
inline constexpr std::string_view kChangedSinceRequest = "changed since the request";

// The pending change `id` of the company; none when there is no such row.
storage::Result<std::optional<PendingChange>> load_pending_change(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  std::string_view id);

// A hard rule that holds a pending change, as its approval requests name it.
struct HoldingRule {
  std::string id;
  std::string name;  // empty when the rule is gone
};

// The hard rules of the pending change `id` of the company, in rule order
// (sort order, then name); none for a change without hard requests.
storage::Result<std::vector<HoldingRule>> rules_holding_change(storage::Connection& conn,
                                                               std::string_view company_id,
                                                               std::string_view id);

}  // namespace tallvane::approvals
