#include "journal/booking_removal.hpp"

#include <string>

#include "journal/approval_pass.hpp"
#include "journal/journal_service.hpp"

namespace tallvane::journal {

storage::Result<void> erase_booking(storage::Connection& conn, std::string_view company_id,
                                    std::int64_t transaction_id) {
  if (auto ok = remove_transaction(conn, company_id, transaction_id); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  if (auto ok = forget_booking_approvals(conn, company_id, transaction_id); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  // What an integration's draft brought is not in the ledger any more. A
  // payout settled by a booking of its bank line waits for its line again
  // (the payout re-check claims it anew, the twin counted as one line with
  // it). Every draft booked by itself (a payment, an order, a payout with
  // its claim, a pay run) waits for review again, so it is booked once more
  // and never lost: the event stays stored, so a sync drafts nothing twice.
  const std::string booking_ref = std::to_string(transaction_id);
  auto unsettled = conn.execute(
      "UPDATE integration_events SET match_status = 'settlement_pending_bank', "
      "transaction_id = NULL WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND match_status = 'bank_line_booked'",
      {std::string(company_id), booking_ref});
  if (!unsettled) return storage::fail(std::move(unsettled.error()));
  auto reopened = conn.execute(
      "UPDATE integration_events SET match_status = 'pending_review', transaction_id = NULL "
      "WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND match_status IN ('confirmed', 'auto_booked')",
      {std::string(company_id), booking_ref});
  if (!reopened) return storage::fail(std::move(reopened.error()));
  // A rejected booking keeps its line until it is deleted: it may still be
  // changed and approved, and the line must not be booked twice.
  auto released = conn.execute(
      "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, "
      "booked_at = NULL WHERE company_id = ?1 AND booked_transaction_id = ?2 "
      "AND status = 'booked'",
      {std::string(company_id), transaction_id});
  if (!released) return storage::fail(std::move(released.error()));
  return {};
}

}  // namespace tallvane::journal
