// What may be reversed: a booking that exists, counts in the books (one held
// for approval never did, so there is nothing to undo), reverses nothing
// itself and is not reversed yet. Read before the reversal is written and
// again inside its transaction, so two reversals never both pass.
// Thread-safety: stateless; the Connection as the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"

#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

// The booking to reverse, or the refusal: NotFound; "error.cannot_reverse_reversal";
// "error.cannot_reverse_unposted"; "error.already_reversed" (by a booking
// other than `reversal_id`, when one is being written).
storage::Result<storage::Transaction> reversible_original(storage::Connection& conn,
                                                          std::string_view company, std::int64_t id,
                                                          std::int64_t reversal_id = 0);

// Inside the reversal's own transaction: the original still stands as it was
// read and nothing else reverses it ("error.booking.changed_meanwhile").
storage::Result<void> original_unchanged_and_unreversed(storage::Connection& conn,
                                                        const storage::Transaction& original,
                                                        std::int64_t reversal_id);

// A booked reversal: its number and the mirror as it was booked.
struct BookedReversal {
  std::int64_t id = 0;
  storage::Transaction reversal;
};

// Reverses booking `original_id`: a mirror of it dated `today` (sides
// swapped, each line's text prefixed "Storno — ", the original's currency,
// rate and base amounts kept, the year and period those of today), described
// by `reason` when it is not blank, else "Storno van boeking #<id>". The
// original is tested before and again inside the booking's transaction, so
// two reversals cannot both pass and a booking that changed meanwhile is not
// reversed from its old content.
storage::Result<BookedReversal> reverse_booking(storage::Pool& pool, std::string_view company,
                                                std::int64_t original_id,
                                                const std::optional<std::string>& reason,
                                                core::Date today,
                                                std::optional<std::string> requester);

}  // namespace tallvane::journal
