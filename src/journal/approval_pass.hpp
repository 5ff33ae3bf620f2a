// The approval pass of a booking: the company's matching approval rules
// (through the approval seam) become pending approval requests, a hard rule
// holds the booking back (is_posted 0), and the approvers are told once the
// requests are committed, when the company's own setting
// `approval.notify.email` is "true". The rules are matched on the connection
// that writes the requests, inside the same transaction. The functions that
// take the pool borrow their own connection from it, so a caller must not
// hold one while it calls them; approve_new_booking_in and
// reevaluate_changed_booking_in run inside the booking's own transaction. Approvals fail closed:
// when the pass fails, no request of it remains and the booking is held (is_posted 0) until the
// booking is approved or re-evaluated.
// Thread-safety: stateless functions over the pool or the caller's connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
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
// caller must not commit. The requester is recorded as the booking's
// author. REQUIRES: inside a write transaction on `conn`.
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

// The users who wrote a booking: its booker and everyone who changed it.
// None of them may decide an approval request on it. Recording a user twice
// keeps the first role.
enum class BookingAuthorRole { Created, Edited };
storage::Result<void> record_booking_author(storage::Connection& conn, std::string_view company_id,
                                            std::int64_t transaction_id, std::string_view user_id,
                                            BookingAuthorRole role);

// With a deleted booking go its approval requests and authors, so nothing
// is left that names a number a later booking may reuse. REQUIRES: inside
// the deletion's write transaction on `conn`.
storage::Result<void> forget_booking_approvals(storage::Connection& conn,
                                               std::string_view company_id,
                                               std::int64_t transaction_id);

// What the re-evaluation of a changed booking wrote: the answer's counts and
// the rules whose approvers are to be told once it is committed.
struct ChangedBookingApproval {
  storage::CreateResult result;
  std::vector<MatchedTransactionRule> raised;
};

// The approval re-evaluation of a changed booking (`changed` carries its
// number and its new, converted content), inside the change's own write
// transaction, so that the change is never committed without it. The
// booking's pending requests are cancelled ("auto: tx gewijzigd") and its
// rejected ones marked answered; one request is written per rule that
// matches the new content, and one hard request for every rule whose hard
// request was pending or rejected unanswered, whether that rule is still
// enabled, still hard, still matching or still there: only a decision on a
// request for the new content lets a held booking count. The requests name
// the booking's original requester (its booker, else the requester of its
// oldest request, else `editor`); `editor` is recorded as an author.
// is_posted is 0 when any request written is hard, else 1. The cancelled
// requests' decided_at is `clock`'s now in SQLite's form, as a decision
// writes it. A failure is the text of the failing step; the caller must then
// roll the change back.
// REQUIRES: inside a write transaction on `conn`, after the change.
std::expected<ChangedBookingApproval, std::string> reevaluate_changed_booking_in(
    storage::Connection& conn, std::string_view company_id, const storage::Transaction& changed,
    const std::optional<std::string>& editor, const core::Clock& clock);

// Tells the approvers of the requests a re-evaluation wrote, once the change
// is committed (nothing when approver_mail_enabled says no).
void notify_changed_booking_approvers(storage::Pool& pool, std::string_view company_id,
                                      const ChangedBookingApproval& approval,
                                      const storage::Transaction& changed);

// "apr_" and the 32 hex digits of a new random UUID.
std::string new_approval_request_id();

}  // namespace tallvane::journal
