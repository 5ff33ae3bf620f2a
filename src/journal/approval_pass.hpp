// The approval pass of a booking: the company's matching approval rules
// (through the approval seam) become pending approval requests, a hard rule
// holds the booking back (is_posted 0), and the approvers are told once the
// requests are committed, when the company's own setting
// `approval.notify.email` is "true". The rules are matched on the connection
// that writes the requests, inside the same transaction. The functions that
// take the pool borrow their own connection from it, so a caller must not
// hold one while it calls them; approve_new_booking_in runs inside the
// booking's own transaction. Approvals fail closed: when the pass fails, no
// request of it remains and the booking is held (is_posted 0) until the
// booking is approved or re-evaluated.
// Thread-safety: stateless functions over the pool or the caller's connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/approval_seam.hpp"
#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

// A pass that did not finish: `text` names the failing step. The booking is
// held unless holding it failed too; `hold_error` then says why, and the
// booking stands posted without approval, which the caller must not let pass.
struct ApprovalFailure {
  std::string text;
  std::optional<storage::DomainError> hold_error{};
};

using ApprovalOutcome = std::expected<storage::CreateResult, ApprovalFailure>;

// For a booking already committed: in one transaction, the rules are matched
// and become one request each and, when one is hard, is_posted 0. The
// approvers are told after the commit. New bookings take the booking
// service instead, which does this inside the booking's own transaction.
// `requester` is the user whose booking it is (recorded on each request, so
// that user cannot decide it); none for bookings no user made.
ApprovalOutcome insert_approval_requests(storage::Pool& pool, std::string_view company_id,
                                         std::int64_t transaction_id,
                                         const storage::Transaction& transaction,
                                         const std::optional<std::string>& requester = {});

// The rules that match a booking, on the caller's connection (inside the
// booking's write transaction, after its insert, so `transaction` carries
// its number).
using MatchedRules = std::expected<std::vector<MatchedTransactionRule>, std::string>;
MatchedRules match_new_booking_rules(storage::Connection& conn, std::string_view company_id,
                                     const storage::Transaction& transaction);

// The approval pass inside the booking's own write transaction, right after
// its insert, so that a booking a hard rule matches is never committed as
// posted: one request per rule and, when one is hard, is_posted 0. When the
// match failed or a request cannot be written, no request remains and the
// booking is held; when even the hold fails, `hold_error` is set and the
// caller must not commit. REQUIRES: inside a write transaction on `conn`.
ApprovalOutcome approve_new_booking_in(storage::Connection& conn, std::string_view company_id,
                                       std::int64_t transaction_id, const MatchedRules& rules,
                                       const std::optional<std::string>& requester = {});

// Whether the approvers of `company_id` are told by mail: its own setting
// `approval.notify.email` is "true" or "1", and unset means the
// installation's default, on. Company `default`'s row counts for company
// `default` only.
bool approver_mail_enabled(storage::Connection& conn, std::string_view company_id);

// Tells the approvers of the matched rules, once the booking is committed
// (nothing when approver_mail_enabled says no).
void notify_new_booking_approvers(storage::Pool& pool, std::string_view company_id,
                                  const MatchedRules& rules, std::int64_t transaction_id,
                                  const storage::Transaction& transaction);

// After a booking is rewritten, in one transaction: the rules are matched on
// the new content, its pending requests are cancelled ("auto: tx gewijzigd"),
// one request per matching rule is written and is_posted set from them.
// `requester` as for insert_approval_requests: the user who rewrote it.
ApprovalOutcome reevaluate_transaction_approvals(storage::Pool& pool, std::string_view company_id,
                                                 const storage::Transaction& transaction,
                                                 const std::optional<std::string>& requester = {});

// For every caller of the passes: logs a failure ("{what} error on tx {id}:
// {text}") and gives the error to answer when the booking could not be held;
// nothing when the pass succeeded or the booking is held.
std::optional<storage::DomainError> unheld_approval_failure(const ApprovalOutcome& outcome,
                                                            std::string_view what,
                                                            std::int64_t transaction_id);

// "apr_" and the 32 hex digits of a new random UUID.
std::string new_approval_request_id();

}  // namespace tallvane::journal
