// The journal service: the one guarded road by which a booking enters, changes
// or leaves the ledger. It validates, and tests the closed-period rule inside
// the same write transaction as the write; nothing is written when it fails.
// Booking handlers, templates, bank and integration bookings call it.
// Thread-safety: as the Connection passed in; JournalService may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "storage/db.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

using storage::Result;

// Each operation below writes in its own BEGIN IMMEDIATE transaction, or in a
// savepoint inside a transaction the caller holds (to mark a bank line booked
// in the same unit of work, say). Errors of the repositories come back unchanged.

// Passes when the company has no such period stored or it is Open; a Closed
// one is PeriodClosed with that year and period.
Result<void> check_period_open(storage::Connection& conn, std::string_view company_id,
                               std::int32_t fiscal_year, std::uint8_t period_number);

// validate_transaction, then in the write transaction: the booking's fiscal
// year and period must be those of its date (check_fiscal_period), its journal
// and accounts must exist in the company ("error.booking.unknown_journal",
// "error.booking.unknown_account"), its period must be open; then
// insert_transaction. Returns the number the booking was stored under; the
// record's own id is not used.
Result<std::int64_t> create_transaction(storage::Connection& conn,
                                        const storage::Transaction& transaction);
// The tests create_transaction makes in its write transaction before the
// insert (year and period of the date, journal, accounts, open period), for
// a road that inserts otherwise. REQUIRES: inside the write's transaction.
Result<void> check_new_booking(storage::Connection& conn, const storage::Transaction& transaction);

// validate_transaction on the new content, then in one write transaction:
// NotFound ("Transaction") when the company has no booking with that id; the
// date, journal and account tests of create_transaction; the period test of
// the new content, and of the period the booking stands in now
// (moving a booking out of a closed period changes that period too); then
// update_transaction.
Result<void> modify_transaction(storage::Connection& conn, const storage::Transaction& transaction);

// In one write transaction: NotFound ("Transaction") when the company has no
// booking with that number; the period test of its stored year and period;
// then the delete.
Result<void> remove_transaction(storage::Connection& conn, std::string_view company_id,
                                std::int64_t transaction_id);

// The same operations, each on a connection lent from the pool for the call.
class JournalService {
 public:
  explicit JournalService(std::shared_ptr<storage::Pool> pool) : pool_(std::move(pool)) {}

  Result<std::int64_t> create_transaction(const storage::Transaction& transaction) const;
  Result<void> modify_transaction(const storage::Transaction& transaction) const;
  Result<void> remove_transaction(std::string_view company_id, std::int64_t transaction_id) const;

 private:
  std::shared_ptr<storage::Pool> pool_;
};

}  // namespace tallvane::journal
