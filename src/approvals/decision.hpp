// The decision on one approval request. The check and the write are one
// BEGIN IMMEDIATE transaction: the request is read, the decider checked
// (membership of the required group, not his own request nor a booking he
// booked or changed), the request moved from 'pending' only when it still
// is, and the consequence drawn in the same transaction: a held booking is
// released once none of its hard requests is pending or rejected unanswered
// (a change of the booking answers a rejection with a request for the new
// content), and a held change is rejected, or carried out through the direct
// route's service (apply.hpp) once its last request is approved. An approved
// company purge hides the company in that transaction; its rows are removed
// after the commit, in slices (storage/company_build.hpp).
// The caller checks the decider's booking.approve in the company.
// Thread-safety: stateless; the transaction runs on the caller's connection.
#pragma once

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::approvals {

struct ApprovalDecision {
  std::string company_id;
  std::string request_id;
  bool approve = false;
  std::string decider;  // user id; empty never matches a group
  std::optional<std::string> reason;
};

struct DecisionOutcome {
  std::string status;  // "approved" or "rejected"
  // Set when the request's change is gone: the decision stands, the answer
  // says what is missing.
  std::optional<storage::DomainError> missing_change;
};

// Records `decision`; `clock` gives the decision's time stamp (decided_at of
// the request and of its change, in SQLite's "YYYY-MM-DD HH:MM:SS" UTC, the
// form every writer of those columns uses) and the fiscal year of a company
// an approved change creates. Refusals: not found
// ("ApprovalRequest"), "error.approval.already_decided", ".group_mismatch",
// ".own_request". A change whose carrying out a long write of its company
// refuses (storage::is_long_write_refusal) is not rejected: that refusal is
// the answer, nothing is decided, and the request can be approved after the
// write. REQUIRES: no transaction open on `conn`.
storage::Result<DecisionOutcome> decide_approval_request(storage::Connection& conn,
                                                         const ApprovalDecision& decision,
                                                         const core::Clock& clock);

}  // namespace tallvane::approvals
