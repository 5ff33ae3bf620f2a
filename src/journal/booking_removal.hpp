// A booking leaving the ledger by deletion: the booking, its approval
// requests and authors, and the hold it had on a bank line go together, so no
// road that deletes leaves a request naming a reusable number or a bank
// movement that is neither booked nor waiting.
// Thread-safety: stateless; the Connection as the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::journal {

// remove_transaction (its period test; NotFound for an unknown booking), then
// forget_booking_approvals, then the staging lines it booked set back to
// 'unbooked' (no booking number, no booking time); a provider payout it
// settled ("bank_line_booked") waits for its bank line again, and a payout
// draft it booked (with its line claim) waits for review again. REQUIRES: inside the
// caller's BEGIN IMMEDIATE transaction on `conn`, committed by the caller.
storage::Result<void> erase_booking(storage::Connection& conn, std::string_view company_id,
                                    std::int64_t transaction_id);

}  // namespace tallvane::journal
