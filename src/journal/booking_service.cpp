#include "journal/booking_service.hpp"

#include <string>
#include <utility>

#include "core/logging.hpp"
#include "journal/approval_pass.hpp"
#include "journal/fiscal_calendar.hpp"
#include "journal/journal_service.hpp"

namespace tallvane::journal {

namespace {

// What the booking's own transaction leaves for after its commit.
struct CommittedBooking {
  MatchedRules rules = std::vector<MatchedTransactionRule>{};
};

// Everything the service writes, in one BEGIN IMMEDIATE transaction on `conn`.
// Fills `result`; `after` gets the matched rules for the notice.
storage::Result<void> book_in_one_transaction(storage::Connection& conn,
                                              const BookingOptions& options, BookingResult& result,
                                              CommittedBooking& after) {
  storage::Transaction& t = result.booking;
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  if (options.convert_currency) {
    if (auto ok = convert_to_base_currency(conn, t); !ok) return ok;
  }
  if (options.check_duplicates) {
    auto candidates = find_duplicate_candidates(conn, t.company_id, t);
    if (!candidates) return storage::fail(std::move(candidates.error()));
    if (!candidates->empty()) {
      // Nothing is booked; the transaction rolls back unwritten.
      result.duplicates = std::move(*candidates);
      return {};
    }
  }
  if (options.derive_period) {
    if (auto ok = assign_fiscal_period(conn, t); !ok) return ok;
  }
  // Validation, the year and period of the date, the journal and accounts,
  // the closed-period test and the insert; a savepoint inside this transaction.
  auto created = create_transaction(conn, t);
  if (!created) return storage::fail(std::move(created.error()));
  t.id = *created;
  result.id = *created;
  if (options.apply_approval_rules) {
    after.rules = match_new_booking_rules(conn, t.company_id, t);
    ApprovalOutcome outcome =
        approve_new_booking_in(conn, t.company_id, t.id, after.rules, options.requester);
    if (outcome) {
      result.approval = *outcome;
    } else {
      const ApprovalFailure& failure = outcome.error();
      auto& log = core::log::get("tallvane::journal");
      log.error("approval step failed for new booking {} of {}: {}", t.id, t.company_id,
                failure.text);
      if (options.refuse_on_approval_failure) {
        return storage::fail(storage::DomainError::validation("error.approval.step_failed"));
      }
      // Not even held: the booking is not committed at all.
      if (failure.hold_error) {
        log.error("new booking {} not written: holding it failed: {}", t.id,
                  failure.hold_error->message);
        return storage::fail(*failure.hold_error);
      }
      // Held, with no request of the failed pass; nobody is told.
      after.rules = std::vector<MatchedTransactionRule>{};
    }
  }
  if (options.in_transaction) {
    if (auto ok = options.in_transaction(conn, t.id); !ok) return ok;
  }
  return tx->commit();
}

}  // namespace

storage::Result<BookingResult> book_transaction(storage::Pool& pool,
                                                storage::Transaction transaction,
                                                const BookingOptions& options) {
  BookingResult result;
  result.booking = std::move(transaction);
  CommittedBooking after;
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    if (auto ok = book_in_one_transaction(**conn, options, result, after); !ok) {
      return storage::fail(std::move(ok.error()));
    }
  }
  if (result.stopped_as_duplicate()) {
    result.id = 0;
    return result;
  }
  // With the requests committed and no connection held.
  notify_new_booking_approvers(pool, result.booking.company_id, after.rules, result.id,
                               result.booking);
  if (options.run_checks) {
    const ChecksConfig config = read_checks_config(pool, result.booking.company_id);
    const CheckContext context{result.id, &pool, result.booking.company_id, result.booking};
    result.warnings = run_booking_checks(config, context);
  }
  return result;
}

}  // namespace tallvane::journal
