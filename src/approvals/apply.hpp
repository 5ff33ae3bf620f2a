// Carrying out an approved change of master data (a ledger account, relation,
// journal or company) from its pending change, through the same service and
// validation as the direct route, inside the decision's transaction.
// Thread-safety: stateless functions on the caller's connection.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/pending_change.hpp"
#include "core/clock.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

// Carries `change` out on `conn`. REQUIRES: inside a write transaction on
// `conn`. On failure nothing of the change remains and the text says why
// (it becomes the change's rejection reason). Only a "pending" change is
// carried out, and only while its record is as it was when it was asked:
// the whole payload record goes through the direct route's service (its
// validation included); an approved company creation makes the requester the
// new company's administrator, as the direct route does with its creator;
// an approved company deletion only hides the company and registers its
// removal (purge_company_record): the caller removes its rows after its commit.
std::expected<void, std::string> apply_pending_change(storage::Connection& conn,
                                                      const PendingChange& change);
// The same; `clock` gives the fiscal year of a new company's periods.
std::expected<void, std::string> apply_pending_change(storage::Connection& conn,
                                                      const PendingChange& change,
                                                      const core::Clock& clock);

// Why a change was not carried out.
struct ApplyFailure {
  std::string reason;  // the text apply_pending_change gives
  // Set when a long write of the company refused the change's write
  // (storage::is_long_write_refusal): no fault of the change, which can be
  // carried out after the write; the refusal as it came.
  std::optional<storage::DomainError> long_write;
};

// apply_pending_change, telling a long write's refusal from the change's
// own failure (the decision leaves such a change undecided).
std::expected<void, ApplyFailure> carry_out_pending_change(storage::Connection& conn,
                                                           const PendingChange& change,
                                                           const core::Clock& clock);

}  // namespace tallvane::approvals
