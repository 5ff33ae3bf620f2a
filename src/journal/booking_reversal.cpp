/*
 * Books the mirror of a stored booking so that the two cancel out. reverse_booking reads and tests
 * the original on a pooled connection, builds the mirror in memory and hands it to
 * book_transaction with a hook. That hook runs the same test again on the writing connection and
 * compares the original with the first read; an error there undoes the whole reversal.
 */
#include "journal/booking_reversal.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "journal/booking_service.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::journal {

storage::Result<storage::Transaction> reversible_original(storage::Connection& conn,
                                                          std::string_view company, std::int64_t id,
                                                          std::int64_t reversal_id) {
  using storage::DomainError;
  auto original = storage::get_transaction(conn, company, id);
  if (!original) return storage::fail(std::move(original.error()));
  if (!*original) return storage::fail(DomainError::not_found("Transaction", std::to_string(id)));
  if ((*original)->reverses_id) {
    return storage::fail(DomainError::validation("error.cannot_reverse_reversal"));
  }
  // Inside the hook the new reversal is already inserted and points at the original, so it must
  // not count itself. Reversing 41 as booking 58: with only 58 pointing at 41 the count is 0; if
  // 57 does too, it is 1 and 58 is refused.
  auto state = conn.query_one(
      "SELECT t.is_posted, (SELECT COUNT(*) FROM transactions r WHERE r.company_id = ?1 "
      "AND r.reverses_id = ?2 AND r.id <> ?3) FROM transactions t "
      "WHERE t.company_id = ?1 AND t.id = ?2",
      {std::string(company), id, reversal_id});
  if (!state) return storage::fail(std::move(state.error()));
  if (!*state || (*state)->int64(0) == 0) {
    return storage::fail(DomainError::validation("error.cannot_reverse_unposted"));
  }
  if ((*state)->int64(1) > 0) {
    return storage::fail(DomainError::validation("error.already_reversed"));
  }
  return std::move(**original);
}

storage::Result<void> original_unchanged_and_unreversed(storage::Connection& conn,
                                                        const storage::Transaction& original,
                                                        std::int64_t reversal_id) {
  auto now = reversible_original(conn, original.company_id, original.id, reversal_id);
  if (!now) return storage::fail(std::move(now.error()));
  if (*now != original) {
    return storage::fail(storage::DomainError::validation("error.booking.changed_meanwhile"));
  }
  return {};
}

storage::Result<BookedReversal> reverse_booking(storage::Pool& pool, std::string_view company,
                                                std::int64_t original_id,
                                                const std::optional<std::string>& reason,
                                                core::Date today,
                                                std::optional<std::string> requester) {
  using storage::DebitCredit;
  // The inner block ends before book_transaction is called, so this thread holds no pooled
  // connection while it waits for a writer place and then acquires its own.
  storage::Transaction original;
  {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto read = reversible_original(**conn, company, original_id);
    if (!read) return std::unexpected(std::move(read.error()));
    original = std::move(*read);
  }
  storage::Transaction reversal;
  reversal.company_id = std::string(company);
  reversal.journal_id = original.journal_id;
  // Trimming only decides whether the reason is blank; a reason that is used is stored as given,
  // outer spaces included.
  reversal.description = reason && !core::trim(*reason).empty()
                             ? *reason
                             : "Storno van boeking #" + std::to_string(original_id);
  reversal.date = today;
  reversal.currency = original.currency;
  reversal.exchange_rate = original.exchange_rate;
  reversal.reverses_id = original_id;
  // Each line is copied whole, so account, amount and base amount stay positive and equal to the
  // original's; swapping the sides alone does the undoing, and a balanced original gives a
  // balanced mirror.
  for (const auto& line : original.lines) {
    storage::TransactionLine l = line;
    l.description = "Storno \xE2\x80\x94 " + line.description;
    l.debit_credit =
        line.debit_credit == DebitCredit::Debit ? DebitCredit::Credit : DebitCredit::Debit;
    l.effective_date = today;
    reversal.lines.push_back(std::move(l));
  }
  BookingOptions options;
  // The copied rate and base amounts go in untouched, so the mirror cancels the original in the
  // base currency to the cent.
  options.convert_currency = false;
  // With this test off and no before_insert step set, the booking cannot come back stopped, so the
  // id returned below is that of a stored booking.
  options.check_duplicates = false;
  options.derive_period = true;
  options.run_checks = false;
  options.requester = std::move(requester);
  // Capturing by reference holds because book_transaction runs the hook before it returns, while
  // `original` is still alive.
  options.in_transaction = [&](storage::Connection& conn, std::int64_t reversal_id) {
    return original_unchanged_and_unreversed(conn, original, reversal_id);
  };
  auto booked = book_transaction(pool, reversal, options);
  if (!booked) return std::unexpected(std::move(booked.error()));
  return BookedReversal{booked->id, std::move(reversal)};
}

}  // namespace tallvane::journal
