// The approval pass of a stored booking: the company's matching approval rules
// (through the approvals seam) become pending approval requests, a hard rule
// holds the booking back (is_posted 0), and the approvers are told. The
// functions that take the pool borrow their own connection from it, so a
// caller must not hold one while it calls them; approve_new_booking_in runs
// inside the booking's own transaction. Approvals fail closed: when the pass fails,
// no request of it remains and the booking is held (is_posted 0) until the
// booking is approved or re-evaluated.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "api/approvals/seam.hpp"
#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::api::routes::journals {

// A pass that did not finish: `text` names the failing step. The booking is
// held unless holding it failed too; `hold_error` then says why, and the
// booking stands posted without approval, which the caller must answer.
struct ApprovalFailure {
  std::string text;
  std::optional<storage::DomainError> hold_error{};
};

using ApprovalOutcome = std::expected<storage::CreateResult, ApprovalFailure>;

// After a booking is created: one request per matching rule and, when one is
// hard, is_posted 0, in one transaction. No matching rule writes nothing.
ApprovalOutcome insert_approval_requests(storage::Pool& pool, std::string_view company_id,
                                         std::int64_t transaction_id,
                                         const storage::Transaction& transaction);

// The rules that match a new booking, read before its write transaction
// (the matcher borrows its own connection; the booking has no number yet).
using MatchedRules = std::expected<std::vector<approvals::MatchedTransactionRule>, std::string>;
MatchedRules match_new_booking_rules(storage::Pool& pool, std::string_view company_id,
                                     const storage::Transaction& transaction);

// The approval pass inside the booking's own write transaction, right after
// its insert, so that a booking a hard rule matches is never committed as
// posted: one request per rule and, when one is hard, is_posted 0. When the
// match failed or a request cannot be written, no request remains and the
// booking is held; when even the hold fails, `hold_error` is set and the
// caller must not commit. REQUIRES: inside a write transaction on `conn`.
ApprovalOutcome approve_new_booking_in(storage::Connection& conn, std::string_view company_id,
                                       std::int64_t transaction_id, const MatchedRules& rules);

// Tells the approvers of the matched rules, once the booking is committed.
void notify_new_booking_approvers(storage::Pool& pool, std::string_view company_id,
                                  const MatchedRules& rules, std::int64_t transaction_id,
                                  const storage::Transaction& transaction);

// After a booking is rewritten: its pending requests are cancelled ("auto: tx
// gewijzigd"), one request per rule matching the new content is written and
// is_posted set from them, in one transaction.
ApprovalOutcome reevaluate_transaction_approvals(storage::Pool& pool, std::string_view company_id,
                                                 const storage::Transaction& transaction);

// For every caller of the two passes: logs a failure ("{what} error on tx
// {id}: {text}") and gives the error to answer when the booking could not be
// held; nothing when the pass succeeded or the booking is held.
std::optional<storage::DomainError> unheld_approval_failure(const ApprovalOutcome& outcome,
                                                            std::string_view what,
                                                            std::int64_t transaction_id);

// "apr_" and the 32 hex digits of a new random UUID.
std::string new_approval_request_id();

}  // namespace tallvane::api::routes::journals
