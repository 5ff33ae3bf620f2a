// api::approvals seam — the approval step that every create, update and delete
// of master data (ledger accounts, relations) passes before it is made. The
// approvals subsystem installs its implementation with
// set_entity_approval_step; until it does, no rule exists and every change
// goes ahead. Callers treat a failed step as a refusal (approvals fail closed).
// The approval of bookings is journal::match_transaction_rules
// (journal/approval_seam.hpp).
// Thread-safety: the installed step is swapped under a lock and may be called
// from any handler thread at the same time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "storage/db.hpp"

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

}  // namespace tallvane::api::approvals
