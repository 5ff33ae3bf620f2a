// The approval step of master-data changes: which of the company's enabled
// entity-change rules match a change, and the record of a matched change in
// pending_changes with one request per rule. A hard match holds the change;
// a change only soft rules matched is recorded "cancelled" (not carried out)
// until its write confirms it (confirm_entity_change in seam.hpp).
// Thread-safety: stateless; the pool form uses its own pooled connection.
#pragma once

#include <string>

#include "approvals/seam.hpp"
#include "storage/db.hpp"

namespace tallvane::approvals {

// The step installed by install_entity_step. Fails closed: a failure to read
// the rules or to write the record is Failed, with the text of the step
// ("load rules: ...", "begin tx: ...", "read record: ...",
// "insert pending_change: ...", "insert request: ...", "commit: ...").
EntityApprovalOutcome run_entity_approval_step(storage::Pool& pool,
                                               const EntityChangeRequest& change);

// The same step on `conn`, inside the IMMEDIATE transaction the caller holds
// (under a savepoint of its own when the caller may roll back alone). The
// caller tells the approvers (announce_entity_change) after its commit, of a
// held change and of a confirmed soft one alike.
EntityApprovalOutcome run_entity_approval_step_in(storage::Connection& conn,
                                                  const EntityChangeRequest& change);

// "pc_" and a new random UUID (version 4), hyphenated, lower case.
std::string new_pending_change_id();

}  // namespace tallvane::approvals
