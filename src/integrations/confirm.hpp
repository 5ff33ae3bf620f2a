// integrations — confirming a draft: the proposed booking of one pending
// `integration_events` row becomes a journal booking, once. The booking goes
// through the journal's booking service (approval rules, fiscal year and
// period from the company's fiscal calendar, closed periods, balance) and the
// draft is claimed inside that booking's transaction: only a row still
// "pending_review" is marked, so of two confirmations of one draft exactly
// one books and the other books nothing.
// Thread-safety: stateless; borrows its own connections from the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "integrations/error.hpp"
#include "integrations/suggested_booking.hpp"
#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::integrations {

struct ConfirmedDraft {
  std::string draft_id;
  std::int64_t transaction_id = 0;
};

// `journal_id` none: the integration's sync journal. `automatic`: marks the
// draft "auto_booked" (a sync run) instead of "confirmed" (a person).
// Refusals: NotFound (no such draft in the company); kDraftAlreadyConfirmedKey
// (the draft was booked already); Config "draft not in pending_review state"
// (rejected), "no valid booking suggestion", "suggestion has
// unresolved issues: <keys>", "no journal configured", "invalid date <date>",
// "zero-amount line", "unknown journal <id>", "period closed", "transaction not
// balanced" or the booking service's validation key; Storage otherwise.
// BankLineBooked: a payout draft whose bank line, or that line's twin, is
// booked already (then, and only then, the draft is marked
// "bank_line_booked" after the refusal). Nothing else is written on a
// refusal. `requester`: the user confirming by hand, recorded on the
// booking's approval requests so that user cannot decide them.
IntegrationResult<ConfirmedDraft> confirm_integration_draft(
    storage::Pool& pool, std::string_view company_id, std::string_view draft_id,
    std::optional<std::string> journal_id, bool automatic,
    std::optional<std::string> requester = std::nullopt);

// Line `line_nr` of the booking: a debit above zero makes a debit line (its
// credit unused), else a credit above zero a credit line; Config
// "zero-amount line" otherwise. `matched_transaction_id` is the doc and
// invoice reference.
IntegrationResult<storage::TransactionLine> transaction_line_from_suggestion(
    const SuggestedLine& line, std::int64_t line_nr, core::Date date);

}  // namespace tallvane::integrations
