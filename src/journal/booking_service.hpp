// The booking service: the one workflow by which a new booking enters the
// ledger, whichever road it comes by (a complete booking, a batch, an import,
// a quick booking, a reversal, a bank line, a template, an integration). The
// road reads its request, authorises, builds the Transaction and calls
// book_transaction with its options; the service does the rest in one
// BEGIN IMMEDIATE transaction: the road's first step (a test that may stop
// the booking, or a reading that completes it), base-currency conversion,
// the duplicate test,
// the fiscal year and period of the date, validation, the closed-period test,
// the insert, the approval rules (requests and the hold) and the caller's
// own write. Validation on every road: no control character in a text (tab
// and line breaks allowed in descriptions), a date in a fiscal year the
// company keeps (one with periods; a company with none yet books 1900 to
// 2099), and base amounts that balance. After the commit it tells the
// approvers and runs the proactive checks. Nothing is written when it fails.
//
// Thread-safety: stateless; borrows its own connections from the pool, so a
// caller must not hold a pooled connection while it calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal/approval_pass.hpp"
#include "journal/booking_checks.hpp"
#include "journal/booking_rules.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::journal {

// What the first step of a booking decided: go on with the booking as it now
// stands, or stop, writing nothing.
enum class BeforeInsert { book, stop };

struct BookingOptions {
  // The caller's first step, on the booking's connection inside its
  // transaction, before anything else of the service: it may complete the
  // booking (lines, amounts, a journal it creates) from what it reads under
  // the write lock, or stop it (a year already booked, nothing to correct),
  // so a test and the booking it allows are one transaction. A stop rolls
  // back whatever the step wrote and answers BookingResult::stopped_before_insert;
  // a failure is the booking's failure.
  std::function<storage::Result<BeforeInsert>(storage::Connection&, storage::Transaction&)>
      before_insert{};
  // Settle the currency fields against the base currency (convert_to_base_currency).
  bool convert_currency = true;
  // Stop before writing when earlier bookings look alike; the candidates come
  // back in BookingResult::duplicates and nothing is booked.
  bool check_duplicates = false;
  // Take fiscal year and period from the date and the company's start month;
  // when false the booking's own must agree with its date (check_fiscal_period).
  bool derive_period = true;
  // Match the company's approval rules and write the requests and the hold in
  // the booking's transaction.
  bool apply_approval_rules = true;
  // When the approval step fails: true refuses the booking (nothing is
  // written, the error is the failure); false writes it held (is_posted 0).
  bool refuse_on_approval_failure = false;
  // The user whose booking this is, recorded on its approval requests so
  // that user cannot decide them; none for bookings no user made.
  std::optional<std::string> requester{};
  // Run the proactive checks after the commit.
  bool run_checks = true;
  // The caller's own write, on the booking's connection inside its
  // transaction, after the insert and the approval step (marking a bank line
  // booked, say). A failure rolls the whole booking back and is its failure.
  std::function<storage::Result<void>(storage::Connection&, std::int64_t transaction_id)>
      in_transaction{};
};

struct BookingResult {
  // The number the booking was stored under; 0 when duplicates stopped it.
  std::int64_t id = 0;
  // The booking as stored: converted, with its year, period and number.
  storage::Transaction booking;
  // Not empty: earlier bookings look alike and nothing was booked.
  std::vector<DuplicateCandidate> duplicates;
  // The approval requests written; none when approval rules were not applied
  // or the step failed and the booking was held.
  std::optional<storage::CreateResult> approval;
  // The proactive checks' findings.
  std::vector<CheckWarning> warnings;

  // The caller's first step stopped the booking; nothing was written.
  bool stopped_before_insert = false;

  bool stopped_as_duplicate() const { return !duplicates.empty(); }
  // Nothing was booked, by either stop.
  bool stopped() const { return stopped_before_insert || stopped_as_duplicate(); }
};

storage::Result<BookingResult> book_transaction(storage::Pool& pool,
                                                storage::Transaction transaction,
                                                const BookingOptions& options);

// A booking written inside the caller's transaction, waiting for its commit.
struct BookingInTransaction {
  BookingResult result;
  // The rules the approval step matched: their approvers are told after the
  // caller's commit, by finish_booking_in_transaction.
  MatchedRules rules = std::vector<MatchedTransactionRule>{};
};

// The same workflow on `conn`, inside the BEGIN IMMEDIATE transaction the
// caller holds, under a savepoint of its own: a refusal undoes this booking
// only, and nothing counts until the caller commits. For a road that books
// many bookings as one unit (an import). REQUIRES: `conn` in a transaction
// opened IMMEDIATE; fails without writing otherwise.
storage::Result<BookingInTransaction> book_transaction_in(storage::Connection& conn,
                                                          storage::Transaction transaction,
                                                          const BookingOptions& options);

// After the caller's commit, with no pooled connection held: tells the
// approvers of the matched rules and runs the proactive checks (when the
// options ask for them), as book_transaction does after its own commit.
void finish_booking_in_transaction(storage::Pool& pool, BookingInTransaction& booked,
                                   const BookingOptions& options);

// The same workflow for a large booking, written through `write` (a long
// write of the booking's company that the caller began and paused, its own
// steps done under it) so other writers get the write turn in between:
// without the turn the conversion, the duplicate test, the year and period
// and validation; in its first slice the tests create_transaction makes and
// the header, held (is_posted 0, so balances and VAT do not count it); the
// lines a batch at a time; in the last short transaction the period test
// again (a held booking deleted meanwhile is NotFound "Transaction"), the
// approval rules on the complete booking, the booking posted unless they
// hold it, and the caller's own write. Then the notice and the
// checks as book_transaction. A failure sets everything back (the number
// drawn stays unused); what a stop leaves is the long-write sweep's.
// Meanwhile the held booking shows in the booking lists with the lines
// written so far. `before_insert` is refused: it has no place outside one
// transaction. Finishes or fails `write`. REQUIRES: `write` paused; the
// caller holds no pooled connection but the write's.
storage::Result<BookingResult> book_transaction_in_slices(storage::Pool& pool,
                                                          storage::LongWrite& write,
                                                          storage::Transaction transaction,
                                                          const BookingOptions& options);

}  // namespace tallvane::journal
