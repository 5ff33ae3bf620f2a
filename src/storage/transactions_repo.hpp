// Transaction repository: every booking is stored and read here, a
// `transactions` row with its `transaction_lines`, numbered per company from
// the "transaction_id" sequence, written in one transaction. It checks nothing
// about bookkeeping; the journal service is the guarded road for bookings.
// Thread-safety: as the Connection passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "storage/db.hpp"
#include "storage/records/paging.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::storage {

// Every field optional; an absent one does not filter.
struct TransactionFilter {
  std::optional<std::string> journal_id;
  std::optional<std::string> search;  // description LIKE %search% (its own % and _ act)
  std::optional<std::int32_t> fiscal_year;
  std::optional<core::Date> date_from;  // inclusive
  std::optional<core::Date> date_to;    // inclusive
  std::optional<std::uint8_t> period_number;
  bool posted_only = false;
};

// Whether the lines of booking `id` balance: debit equals credit, each
// amount read as an exact decimal (a line whose amount does not read
// balances nothing).
Result<bool> booking_balances(Connection& conn, std::string_view company_id, std::int64_t id);

// Ordered by line_nr.
Result<std::vector<TransactionLine>> load_transaction_lines(Connection& conn,
                                                            std::string_view company_id,
                                                            std::int64_t transaction_id);
// With its lines; none when the company has no such booking.
Result<std::optional<Transaction>> get_transaction(Connection& conn, std::string_view company_id,
                                                   std::int64_t transaction_id);

// Sorted by description, journal_id or date when sort_by names them exactly,
// else by id; ascending only for exactly "asc" (so newest number first by
// default). Each booking comes with its lines, read for the whole page with
// one statement. `per_page` is not capped here (exports read whole years).
Result<PaginatedResult<Transaction>> search_transactions(Connection& conn,
                                                         std::string_view company_id,
                                                         const TransactionFilter& filter,
                                                         const ListParams& params);

// The posted bookings of one journal and fiscal year with all their lines,
// newest booking first, lines by number: the bookings in one statement and
// the lines of all of them in one more (a join, no list of ids), for exports
// of whole years. A line whose booking the first statement did not see (one
// posted in between, outside a read transaction) is left out with it.
Result<std::vector<Transaction>> posted_bookings_of_journal_year(Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::string_view journal_id,
                                                                 std::int32_t fiscal_year);

// The same bookings one at a time, for exports that write a year as they
// read it: `fn` gets each booking with its lines (newest first, lines by
// number) and answers false to stop. Only the booking handed over is held,
// so a journal of a million lines costs one booking's memory. One statement
// (the bookings joined to their lines): a caller that walks the year twice
// holds a read transaction around both walks to see one state of the books.
Result<void> scan_posted_bookings_of_journal_year(Connection& conn, std::string_view company_id,
                                                  std::string_view journal_id,
                                                  std::int32_t fiscal_year,
                                                  const std::function<bool(Transaction&&)>& fn);

// The same walk with a booking's figures only, for a pass that checks and
// totals a year before it is written: id, period, currency (as settled) and
// exchange rate, and per line its number, account, amount, base amount,
// side and relation; texts and dates are left empty. Read in place, no row
// copied.
Result<void> scan_posted_booking_figures_of_journal_year(
    Connection& conn, std::string_view company_id, std::string_view journal_id,
    std::int32_t fiscal_year, const std::function<bool(Transaction&&)>& fn);

// Stores the booking under the next number of its company (the record's own
// id is not read) and returns that number. Nothing is stored on failure, and
// a number drawn in a failed insert goes back with it.
Result<std::int64_t> insert_transaction(Connection& conn, const Transaction& t);
// Rewrites the header (not reverses_id, is_posted, review or privacy
// columns) and replaces the lines. Analysis tags of line numbers that no
// longer exist and the booking's anomaly dismissals (they judged the old
// content) go in the same transaction.
Result<void> update_transaction(Connection& conn, const Transaction& t);
// The lines, analysis tags and anomaly dismissals go with it (cascade). A
// missing booking is no error.
Result<void> delete_transaction(Connection& conn, std::string_view company_id,
                                std::int64_t transaction_id);

// REQUIRES: a WriteScope open on `conn`. The steps of insert_transaction and
// update_transaction without their own transaction.
Result<std::int64_t> insert_transaction_in_scope(Connection& conn, const Transaction& t);
Result<void> update_transaction_in_scope(Connection& conn, const Transaction& t);
// The same insert in parts, for a booking written over several
// transactions: the header under the next number (returned), then its lines
// [begin, end) in list order.
Result<std::int64_t> insert_transaction_header_in_scope(Connection& conn, const Transaction& t);
Result<void> insert_transaction_lines_in_scope(Connection& conn, const Transaction& t,
                                               std::int64_t id, std::size_t begin,
                                               std::size_t end);

}  // namespace tallvane::storage
