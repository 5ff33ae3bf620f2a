// Booking staging lines: one transaction per entry through the booking
// service, the bank line against the counter account (or its split over
// invoices), the staging line marked booked in the same database transaction
// so that it is booked once. The service's duplicate test runs: a bank feed
// and an uploaded statement may each hold a line of one payment, and booking
// the second is stopped with the first as its candidate unless forced. The
// bookings of other lines of the same source are no candidates: the staging
// identity tells those apart already.
// Thread-safety: stateless; borrows connections from the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal/booking_rules.hpp"
#include "storage/db.hpp"

namespace tallvane::banking {

// One invoice an entry's amount is split over.
struct EntrySplit {
  std::string invoice_ref;
  std::string amount;
};

// A bank booking with the staging line it books; without the id the line is
// found by date, amount, side and description. `bank_account_id`, when set,
// is the ledger account of this line's own bank account, so one request can
// book the lines of a file that holds several own accounts each against its
// own; otherwise the booking's. `splits` none differs from an empty list.
struct StagedEntry {
  std::string date;
  std::string amount;
  std::string credit_debit;
  std::string description;
  std::string counter_account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  std::optional<std::vector<EntrySplit>> splits;
  std::optional<std::int64_t> staging_line_id;
  std::optional<std::string> bank_account_id;
  // Book even when earlier bookings look alike.
  bool force = false;
};

// What every entry of one request shares.
struct StagedBooking {
  std::string journal_id;
  std::string bank_account_id;
  std::int32_t fiscal_year = 0;
};

// The line an entry booked (or was found to name) and the new booking's
// number, or why it failed.
// Not empty `duplicates`: earlier bookings look alike, nothing was booked and
// the line still waits (`transaction_id` is then 0).
struct EntryOutcome {
  std::optional<std::int64_t> staging_line_id;
  storage::Result<std::int64_t> transaction_id = 0;
  std::vector<journal::DuplicateCandidate> duplicates;

  bool stopped_as_duplicate() const { return !duplicates.empty(); }
  bool booked() const { return transaction_id.has_value() && !stopped_as_duplicate(); }
};

// Runs in the booking's transaction once the line is marked booked, so what
// rests on that line (a provider payout that claimed it or its twin) follows
// it in the same commit; its failure undoes the booking. Empty: nothing rests.
using StagedLineBooked = std::function<storage::Result<void>(
    storage::Connection& conn, std::int64_t line_id, std::int64_t transaction_id)>;

// Books one entry for `company` in a transaction of its own: the staging line
// must wait (not booked or dismissed), fit the entry when named by id, and
// lie in `booking.fiscal_year`; the booking passes the approval rules, the
// duplicate test (unless `entry.force`) and converts its currency (no booking
// checks: only the create road answers them). Amounts are booked with two
// decimals where that is exact, so one payment stored as "121" by a feed and
// as "121.00" by a statement books alike. `requester` is the user who asks.
EntryOutcome book_staged_entry(storage::Pool& pool, const std::string& company,
                               const std::optional<std::string>& requester,
                               const StagedBooking& booking, const StagedEntry& entry,
                               const StagedLineBooked& on_booked);

}  // namespace tallvane::banking
