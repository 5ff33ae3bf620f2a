/*
 * Books one entry of a bank statement as a journal booking and marks its staging line booked in
 * the same transaction. The entry's texts are parsed and its booking lines built first; then a
 * short-lived connection finds the staging line, checks it and fixes the period; only then does
 * the booking service run. Two hooks work inside that service's transaction: one looks for
 * duplicates and can stop the insert, the other claims the staging line. The status read earlier
 * is therefore only an early answer, and the claim's conditional update decides. Failures and
 * found duplicates come back in the same outcome value.
 */
#include "banking/book_staging.hpp"

#include <utility>

#include "banking/open_items.hpp"
#include "banking/staging_identity.hpp"
#include "journal/booking_service.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::banking {

namespace {

using storage::DomainError;

// The staging line an entry books, as stored.
struct StagingLineRow {
  std::int64_t id = 0;
  std::string status;
  std::string statement_date;
  // The text as stored; check_line_fits_entry parses it before comparing.
  std::string amount;
  std::string debit_credit;
  std::optional<std::string> currency;
  std::string dedup_hash;
  std::optional<std::string> counterparty_name;
};

// The order is a contract with staging_line_from_row, which reads by position 0 to 7; the trailing
// space lets a WHERE be appended.
constexpr std::string_view kStagingLineColumns =
    "SELECT id, status, statement_date, amount, debit_credit, currency, dedup_hash, "
    "counterparty_name FROM bank_staging_lines ";

StagingLineRow staging_line_from_row(const storage::Row& row) {
  return {row.int64(0), row.str(1), row.str(2),  row.str(3),
          row.str(4),   row.text(5), row.str(6), row.text(7)};
}

// The booking service's duplicate candidates of `booking`, less the bookings
// of other lines of the same source: the staging identity tells those apart
// already (two equal fees of one statement are two payments), while a feed
// line and a statement line of one payment each have their own identity.
storage::Result<std::vector<journal::DuplicateCandidate>> staging_duplicate_candidates(
    storage::Connection& conn, const std::string& company, const storage::Transaction& booking,
    std::string_view source) {
  auto candidates = journal::find_duplicate_candidates(conn, company, booking);
  if (!candidates) return storage::fail(std::move(candidates.error()));
  std::vector<journal::DuplicateCandidate> out;
  for (journal::DuplicateCandidate& candidate : *candidates) {
    auto row = conn.query_one(
        "SELECT dedup_hash FROM bank_staging_lines WHERE company_id = ?1 AND "
        "booked_transaction_id = ?2 AND status = 'booked' LIMIT 1",
        {company, candidate.id});
    if (!row) return storage::fail(std::move(row.error()));
    // Only a candidate tied to a booked line of this same source is dropped; one made from another
    // source, or not from a staging line at all, stays a duplicate to report.
    if (*row && staging_line_source((*row)->str(0)) == source) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

// Any status but "dismissed" is reported as booked, so call this only for a line that is not
// "unbooked".
DomainError staging_line_not_bookable(std::int64_t id, std::string_view status) {
  return DomainError::validation(std::string(status == "dismissed"
                                                 ? "error.bank.staging_line_dismissed"
                                                 : "error.bank.staging_line_booked") +
                                 "|id=" + std::to_string(id));
}

// The line named by id, or the one line of the company with the entry's date,
// amount text, side and description. Several such lines (equal payments) are
// refused: which of them is meant only the id can tell.
storage::Result<StagingLineRow> find_staging_line(storage::Connection& conn,
                                                  const std::string& company,
                                                  const StagedEntry& entry, std::string_view side) {
  // An id is looked up within the company, so the id of another company's line is answered as not
  // found.
  if (entry.staging_line_id) {
    auto row =
        conn.query_one(std::string(kStagingLineColumns) + "WHERE company_id = ?1 AND id = ?2",
                       {company, *entry.staging_line_id});
    if (!row) return storage::fail(std::move(row.error()));
    if (!*row) {
      return storage::fail(
          DomainError::not_found("StagingLine", std::to_string(*entry.staging_line_id)));
    }
    return staging_line_from_row(**row);
  }
  // Only waiting lines count: the booked or dismissed twin of an equal
  // payment leaves one line to book, not an ambiguity.
  const std::vector<storage::Value> content{company, entry.date, entry.amount, std::string(side),
                                            entry.description};
  // Shared by both queries below; ?1 to ?5 follow the order of `content`. The amount is bound as
  // the entry's own text, not as a parsed number.
  constexpr std::string_view kSameContent =
      "WHERE company_id = ?1 AND statement_date = ?2 AND amount = ?3 AND debit_credit = ?4 "
      "AND description = ?5 ";
  // LIMIT 2 is enough: one row is the line, a second already proves the match ambiguous.
  auto rows = conn.query(std::string(kStagingLineColumns) + std::string(kSameContent) +
                             "AND status = 'unbooked' ORDER BY id LIMIT 2",
                         content);
  if (!rows) return storage::fail(std::move(rows.error()));
  if (rows->empty()) {
    // None waits: a line booked or dismissed already is named as such.
    rows = conn.query(
        std::string(kStagingLineColumns) + std::string(kSameContent) + "ORDER BY id LIMIT 1",
        content);
    if (!rows) return storage::fail(std::move(rows.error()));
  }
  if (rows->empty()) {
    return storage::fail(DomainError::not_found(
        "StagingLine",
        entry.date + " " + entry.amount + " " + std::string(side) + " " + entry.description));
  }
  // Only the query for waiting lines can return two rows; the fallback stops at one.
  if (rows->size() > 1) {
    return storage::fail(DomainError::validation("error.bank.staging_line_ambiguous"));
  }
  return staging_line_from_row(rows->front());
}

// A line named by id must be the bank line the entry describes: the same
// date, side and amount (the description may be edited).
storage::Result<void> check_line_fits_entry(const StagingLineRow& line, const StagedEntry& entry,
                                            std::string_view side, const core::Decimal& amount) {
  // A stored amount that does not parse counts as a mismatch, not as an error of its own.
  const auto stored = core::Decimal::parse(line.amount);
  if (line.statement_date != entry.date || line.debit_credit != side || !stored ||
      *stored != amount) {
    return storage::fail(
        DomainError::validation("error.bank.staging_line_mismatch|id=" + std::to_string(line.id)));
  }
  return {};
}

// Two decimals where exact ("121" books as "121.00"): the duplicate test
// compares amounts as written.
core::Decimal bank_booking_amount(const core::Decimal& amount) {
  // Trailing zeros go first, so that "121.000" drops to scale 0 and becomes 121.00, while 1.234
  // needs its third decimal and is returned as it came; so is an amount that cannot be rescaled.
  const core::Decimal plain = amount.normalize();
  if (plain.scale() > 2) return amount;
  return plain.rescale(2).value_or(amount);
}

storage::TransactionLine booking_line(std::int64_t nr, std::string account, core::Date date,
                                      std::string description, core::Decimal amount,
                                      storage::DebitCredit side) {
  storage::TransactionLine line;
  line.line_nr = nr;
  line.account_id = std::move(account);
  line.effective_date = date;
  line.description = std::move(description);
  line.amount = bank_booking_amount(amount);
  line.debit_credit = side;
  return line;
}

// The bank line and the counter line(s) of one entry.
storage::Result<std::vector<storage::TransactionLine>> entry_booking_lines(
    const StagedBooking& request, const StagedEntry& entry, core::Date date,
    const core::Decimal& amount, bool received) {
  const auto bank_side = received ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
  const auto counter_side = received ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
  std::vector<storage::TransactionLine> lines;
  lines.push_back(booking_line(1, entry.bank_account_id.value_or(request.bank_account_id), date,
                               entry.description, amount, bank_side));
  if (!entry.splits) {
    storage::TransactionLine counter =
        booking_line(2, entry.counter_account_id, date, entry.description, amount, counter_side);
    counter.relation_id = entry.relation_id;
    counter.doc_ref = entry.invoice_ref;
    counter.invoice_ref = entry.invoice_ref;
    lines.push_back(std::move(counter));
    return lines;
  }
  core::Decimal sum;
  std::vector<core::Decimal> split_amounts;
  // All splits are parsed and summed before any counter line is made, with checked additions so
  // that an overflow is refused instead of ending in a wrong sum.
  for (std::size_t i = 0; i < entry.splits->size(); ++i) {
    const EntrySplit& split = (*entry.splits)[i];
    auto parsed = core::Decimal::parse(split.amount);
    if (!parsed) {
      return storage::fail(DomainError::validation("Invalid split[" + std::to_string(i) +
                                                   "].amount '" + split.amount +
                                                   "': " + parsed.error()));
    }
    auto next = sum.checked_add(*parsed);
    if (!next) {
      return storage::fail(DomainError::validation("error.bank.split_sum_out_of_range"));
    }
    sum = *next;
    split_amounts.push_back(*parsed);
  }
  // The sum may be off by one cent at most: for 100.00, splits of 60.00 and 39.99 pass, while
  // 60.00 and 39.98 are refused. An empty split list sums to 0 and so is refused for an amount
  // above 0.01.
  const auto difference = sum.checked_sub(amount);
  if (!difference || difference->abs() > *core::Decimal::parse("0.01")) {
    return storage::fail(DomainError::validation("Som van splits (" + sum.to_string() +
                                                 ") klopt niet met bank-regel bedrag (" +
                                                 amount.to_string() + ")"));
  }
  for (std::size_t i = 0; i < entry.splits->size(); ++i) {
    const EntrySplit& split = (*entry.splits)[i];
    storage::TransactionLine counter = booking_line(
        static_cast<std::int64_t>(i) + 2, entry.counter_account_id, date,
        entry.description + " (factuur " + split.invoice_ref + ")", split_amounts[i], counter_side);
    counter.relation_id = entry.relation_id;
    counter.doc_ref = split.invoice_ref;
    counter.invoice_ref = split.invoice_ref;
    lines.push_back(std::move(counter));
  }
  return lines;
}

// Marks the line booked in the booking's own transaction: a line booked or
// dismissed meanwhile rolls the booking back.
storage::Result<void> mark_staging_line_booked(storage::Connection& conn,
                                               const std::string& company, std::int64_t line_id,
                                               std::int64_t transaction_id) {
  // The status test in the UPDATE makes the claim atomic: of two requests booking the same line,
  // one changes a row and the other changes none and gets an error.
  auto changed = conn.execute(
      "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
      "booked_at = datetime('now') WHERE company_id = ?2 AND id = ?3 AND status = 'unbooked'",
      {transaction_id, company, line_id});
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed == 1) return {};
  // Nothing changed, so the line is gone or no longer waiting; the second read only picks the
  // error text.
  auto row =
      conn.query_one("SELECT status FROM bank_staging_lines WHERE company_id = ?1 AND id = ?2",
                     {company, line_id});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::not_found("StagingLine", std::to_string(line_id)));
  return storage::fail(staging_line_not_bookable(line_id, (*row)->str(0)));
}

}  // namespace

EntryOutcome book_staged_entry(storage::Pool& pool, const std::string& company,
                               const std::optional<std::string>& requester,
                               const StagedBooking& request, const StagedEntry& entry,
                               const StagedLineBooked& on_booked) {
  EntryOutcome outcome;
  outcome.staging_line_id = entry.staging_line_id;
  // Moves `outcome` away, so its result must be returned at once. A staging_line_id that is known
  // by then stays set in the failure.
  auto fail_with = [&outcome](DomainError error) {
    outcome.transaction_id = storage::fail(std::move(error));
    return std::move(outcome);
  };
  const auto date = core::Date::parse(entry.date);
  if (!date) {
    return fail_with(DomainError::import("Invalid date: '" + entry.date +
                                         "' is not a date of the form YYYY-MM-DD"));
  }
  const auto amount = core::Decimal::parse(entry.amount);
  if (!amount) return fail_with(DomainError::import("Invalid amount: " + amount.error()));
  // Only the exact text "Credit" means received; every other text is taken as Debit.
  const bool received = entry.credit_debit == "Credit";
  const std::string_view side = received ? "Credit" : "Debit";
  // Built before a connection is taken, so a bad split costs no database work.
  auto lines = entry_booking_lines(request, entry, *date, *amount, received);
  if (!lines) return fail_with(std::move(lines.error()));

  storage::Transaction booking;
  booking.company_id = company;
  booking.journal_id = request.journal_id;
  booking.description = entry.description;
  booking.date = *date;
  booking.fiscal_year = request.fiscal_year;
  booking.lines = std::move(*lines);
  std::int64_t line_id = 0;
  std::string source;
  {
    // Released before booking: the service takes its own connections.
    auto conn = pool.acquire();
    if (!conn) return fail_with(std::move(conn.error()));
    auto line = find_staging_line(**conn, company, entry, side);
    if (!line) return fail_with(std::move(line.error()));
    line_id = line->id;
    source = std::string(staging_line_source(line->dedup_hash));
    // Set before the checks below, so that their refusals also name a line that was found by
    // content.
    outcome.staging_line_id = line_id;
    if (line->status != "unbooked")
      return fail_with(staging_line_not_bookable(line_id, line->status));
    // A line found by content matches already by the query; only one named by id can differ.
    if (entry.staging_line_id) {
      if (auto ok = check_line_fits_entry(*line, entry, side, *amount); !ok) {
        return fail_with(std::move(ok.error()));
      }
    }
    auto period = journal::fiscal_period_of(**conn, company, *date);
    if (!period) return fail_with(std::move(period.error()));
    // The fiscal year follows from the date, not from the request: when the date lies in 2024 and
    // the request says 2025, the entry is refused, not moved.
    if (period->fiscal_year != request.fiscal_year) {
      return fail_with(DomainError::validation(
          "error.bank.fiscal_year_mismatch|fiscal_year=" + std::to_string(request.fiscal_year) +
          "&date_fiscal_year=" + std::to_string(period->fiscal_year)));
    }
    booking.period_number = period->period_number;
    booking.currency = line->currency;
    // A payment of an invoice of no relation names the invoice's party, as
    // the invoice does, so that the two net to one settled item.
    if (!entry.splits && !entry.relation_id && entry.invoice_ref && booking.lines.size() == 2) {
      // lines[1] is the single counter line. Only its doc_ref changes, invoice_ref keeps naming
      // the invoice, and without a party both stay as built.
      if (auto party = payment_party(**conn, company, entry.counter_account_id,
                                     *entry.invoice_ref, line->counterparty_name)) {
        booking.lines[1].doc_ref = std::move(*party);
      }
    }
  }

  journal::BookingOptions options;
  options.convert_currency = true;
  // The duplicate test runs inside the booking's transaction, so the twin
  // booked meanwhile by another request is seen.
  options.check_duplicates = false;
  std::vector<journal::DuplicateCandidate> duplicates;
  // With `force` no hook is set, so no duplicate test is asked for at all: check_duplicates is off
  // too.
  if (!entry.force) {
    options.before_insert = [&](storage::Connection& conn, storage::Transaction& t)
        -> storage::Result<journal::BeforeInsert> {
      auto found = staging_duplicate_candidates(conn, company, t, source);
      if (!found) return storage::fail(std::move(found.error()));
      duplicates = std::move(*found);
      // stop is no failure: the candidates go back to the caller, and the same entry sent with
      // `force` skips this test.
      return duplicates.empty() ? journal::BeforeInsert::book : journal::BeforeInsert::stop;
    };
  }
  options.derive_period = true;
  options.apply_approval_rules = true;
  options.refuse_on_approval_failure = true;
  options.run_checks = false;  // the bank road answers no warnings: only the create road does
  options.requester = requester;
  // Called with the id of the new transaction. The claim comes first, so on_booked sees only a
  // line this booking has won; an error from either is returned to the service.
  options.in_transaction = [&company, line_id, &on_booked](
                               storage::Connection& conn,
                               std::int64_t transaction_id) -> storage::Result<void> {
    if (auto marked = mark_staging_line_booked(conn, company, line_id, transaction_id); !marked) {
      return marked;
    }
    if (!on_booked) return {};
    return on_booked(conn, line_id, transaction_id);
  };
  auto booked = journal::book_transaction(pool, std::move(booking), options);
  if (!booked) return fail_with(std::move(booked.error()));
  outcome.transaction_id = booked->id;
  // Duplicates are handed over only when the hook stopped the booking; the caller must look at
  // them before it takes transaction_id for a new booking.
  if (booked->stopped_before_insert) outcome.duplicates = std::move(duplicates);
  return outcome;
}

}  // namespace tallvane::banking
