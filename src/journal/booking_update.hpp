// The change of a stored booking: its new content and the approval state that
// follows from it are one BEGIN IMMEDIATE transaction, so a change is never
// committed without its re-evaluation, and nothing another writer does comes
// between the two. After the commit the approvers of the requests written
// are told.
// Thread-safety: stateless; borrows its own connection from the pool, so a
// caller must not hold a pooled connection while it calls.
#pragma once

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

// In one transaction: the base-currency conversion, modify_transaction (its
// validation and period tests), the booking's anomaly dismissals forgotten,
// and reevaluate_changed_booking_in with `editor`, the user who changes it
// (none when no user does). Any refusal writes nothing; when the
// re-evaluation fails the change is refused with
// "error.approval.step_failed" and the failure is logged. `clock` stamps the
// requests the change cancels.
storage::Result<storage::CreateResult> update_booking(storage::Pool& pool,
                                                      storage::Transaction changed,
                                                      const std::optional<std::string>& editor,
                                                      const core::Clock& clock);

}  // namespace tallvane::journal
