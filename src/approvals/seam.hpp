// approvals seam — the approval step that every create, update and delete
// of master data (ledger accounts, relations, journals, companies) passes
// before it is made. The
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
#include <string_view>

#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

struct EntityChangeRequest {
  std::string company_id;
  std::string entity_type;               // "ledger_account", "relation", "journal", "company"
  std::string operation;                 // "create", "update", "delete"
  std::optional<std::string> entity_id;  // none for a creation
  std::optional<std::string> requester;  // user id, when known
  std::string payload;                   // the record as compact JSON text
};

struct EntityApprovalOutcome {
  enum class Kind { GoAhead, Held, Failed };
  Kind kind = Kind::GoAhead;
  // Held: the pending change's id; Failed: the error text; GoAhead: empty
  // when no rule matched, else the id of the change that only soft rules
  // matched, recorded as not carried out until confirm_entity_change.
  std::string text;
  // Failed because a long write of the company runs
  // (storage::is_long_write_refusal): its refusal, which the caller passes
  // on unchanged, as its own write would have been refused. Nothing was
  // recorded; the same change can be asked again after the write.
  std::optional<storage::DomainError> long_write{};

  static EntityApprovalOutcome go_ahead() { return {}; }
  static EntityApprovalOutcome go_ahead_recorded(std::string id) {
    return {Kind::GoAhead, std::move(id)};
  }
  static EntityApprovalOutcome held(std::string id) { return {Kind::Held, std::move(id)}; }
  static EntityApprovalOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
  static EntityApprovalOutcome refused(storage::DomainError e) {
    std::string shown = e.display();
    return {Kind::Failed, std::move(shown), std::move(e)};
  }
};

using EntityApprovalStep =
    std::function<EntityApprovalOutcome(storage::Pool&, const EntityChangeRequest&)>;
// The same step on the caller's connection, inside the write transaction the
// caller holds: what it records stands or falls with the caller's commit.
using EntityApprovalStepIn =
    std::function<EntityApprovalOutcome(storage::Connection&, const EntityChangeRequest&)>;

// Runs the installed step (the default finds no rule: go ahead).
EntityApprovalOutcome request_entity_change_approval(storage::Pool& pool,
                                                     const EntityChangeRequest& request);

// Runs the installed step's form on `conn` (inside the caller's IMMEDIATE
// transaction). Nothing installed: go ahead. A step installed without that
// form fails closed, so no change passes a step that was never asked.
EntityApprovalOutcome request_entity_change_approval_in(storage::Connection& conn,
                                                        const EntityChangeRequest& request);

// Installs `step` with its connection form `in`; an empty `step` restores
// the default. Returns the step it replaced, so tests can put it back.
EntityApprovalStep set_entity_approval_step(EntityApprovalStep step, EntityApprovalStepIn in = {});

// After the caller's write of a change that only soft rules matched, on the
// write's connection and inside its transaction: the recorded change becomes
// "applied" and its requests "pending" (before, both "cancelled": not carried
// out). Fails when that change is not waiting for its write.
storage::Result<void> confirm_entity_change(storage::Connection& conn, std::string_view company_id,
                                            std::string_view pending_change_id);

// Mails the approvers of every pending request of the change, one mail per
// request; after the commit that made them pending. Never fails.
void announce_entity_change(storage::Pool& pool, std::string_view company_id,
                            std::string_view pending_change_id);

}  // namespace tallvane::approvals
