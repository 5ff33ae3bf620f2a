// Carrying out an approved change of master data (a ledger account, relation,
// journal or company) from its pending change, through the same service and
// validation as the direct route, inside the decision's transaction.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api::approvals {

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

// Carries `change` out on `conn`. REQUIRES: inside a write transaction on
// `conn`. On failure nothing of the change remains and the text says why
// (it becomes the change's rejection reason). Only a "pending" change is
// carried out, and only while its record is as it was when it was asked:
// the whole payload record goes through the direct route's service (its
// validation included); an approved company creation makes the requester the
// new company's administrator, as the direct route does with its creator.
std::expected<void, std::string> apply_pending_change(storage::Connection& conn,
                                                      const PendingChange& change);
// The same; `clock` gives the fiscal year of a new company's periods.
std::expected<void, std::string> apply_pending_change(storage::Connection& conn,
                                                      const PendingChange& change,
                                                      const core::Clock& clock);

}  // namespace tallvane::api::approvals
