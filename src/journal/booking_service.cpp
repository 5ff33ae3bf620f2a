#include "journal/booking_service.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/logging.hpp"
#include "journal/approval_pass.hpp"
#include "journal/fiscal_calendar.hpp"
#include "journal/journal_service.hpp"
#include "storage/db.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/transactions_repo.hpp"
#include "storage/validation.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::journal {

namespace {

using storage::DomainError;

// Years a company that keeps no fiscal periods yet may book in: a date far
// outside them is a typing error, not a booking.
constexpr std::int32_t kFirstYearWithoutPeriods = 1900;
constexpr std::int32_t kLastYearWithoutPeriods = 2099;

// The first control character of `text` (C0, DEL, or C1 as UTF-8), skipping
// tab, line feed and carriage return when `multi_line`; npos when none.
std::size_t control_character_at(std::string_view text, bool multi_line) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      if (multi_line && (c == '\t' || c == '\n' || c == '\r')) continue;
      return i;
    }
    if (c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return i;
    }
  }
  return std::string_view::npos;
}

storage::Result<void> check_text(std::string_view field, std::string_view text, bool multi_line,
                                 std::optional<std::int64_t> line_nr = std::nullopt) {
  if (control_character_at(text, multi_line) == std::string_view::npos) return {};
  std::string key = "error.booking.control_character|field=" + std::string(field);
  if (line_nr) key += "&line=" + std::to_string(*line_nr);
  return storage::fail(DomainError::validation(std::move(key)));
}

// No text of a booking carries a control character: a NUL cuts it short in
// exports and reports, others break the audit file and CSV lines. Free texts
// may run over several lines; codes may not.
storage::Result<void> check_booking_texts(const storage::Transaction& t) {
  if (auto ok = check_text("description", t.description, true); !ok) return ok;
  if (auto ok = check_text("journal_id", t.journal_id, false); !ok) return ok;
  if (t.currency) {
    if (auto ok = check_text("currency", *t.currency, false); !ok) return ok;
  }
  for (const storage::TransactionLine& line : t.lines) {
    const std::int64_t nr = line.line_nr;
    if (auto ok = check_text("description", line.description, true, nr); !ok) return ok;
    if (auto ok = check_text("account_id", line.account_id, false, nr); !ok) return ok;
    for (const auto& [field, value] :
         {std::pair{"doc_ref", &line.doc_ref}, std::pair{"relation_id", &line.relation_id},
          std::pair{"invoice_ref", &line.invoice_ref}}) {
      if (!*value) continue;
      if (auto ok = check_text(field, **value, false, nr); !ok) return ok;
    }
  }
  return {};
}

// The date must lie in a fiscal year the company keeps (one it has periods
// for); a company that keeps none yet books within a plausible span of years.
storage::Result<void> check_date_in_fiscal_years(storage::Connection& conn,
                                                 const storage::Transaction& t) {
  auto ref = fiscal_period_of(conn, t.company_id, t.date);
  if (!ref) return storage::fail(std::move(ref.error()));
  auto row = conn.query_one(
      "SELECT EXISTS (SELECT 1 FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2), "
      "EXISTS (SELECT 1 FROM fiscal_periods WHERE company_id = ?1)",
      {t.company_id, std::int64_t{ref->fiscal_year}});
  if (!row) return storage::fail(std::move(row.error()));
  const bool year_kept = *row && (*row)->int64(0) != 0;
  const bool keeps_years = *row && (*row)->int64(1) != 0;
  if (year_kept) return {};
  if (!keeps_years && ref->fiscal_year >= kFirstYearWithoutPeriods &&
      ref->fiscal_year <= kLastYearWithoutPeriods) {
    return {};
  }
  return storage::fail(
      DomainError::validation("error.booking.date_outside_fiscal_years|date=" + t.date.to_string() +
                              "&fiscal_year=" + std::to_string(ref->fiscal_year)));
}

// Where base amounts are set, both sides total the same in the base currency,
// as they must in the booking's own currency: a line without one counts its
// amount, as the reports read it.
storage::Result<void> check_base_balance(const storage::Transaction& t) {
  bool any_base = false;
  core::Decimal debit;
  core::Decimal credit;
  for (const storage::TransactionLine& line : t.lines) {
    any_base = any_base || line.base_amount.has_value();
    core::Decimal& total = line.debit_credit == storage::DebitCredit::Credit ? credit : debit;
    auto sum = total.checked_add(line.base_amount.value_or(line.amount));
    if (!sum) {
      return storage::fail(
          DomainError::validation("Transaction totals exceed the supported range"));
    }
    total = *sum;
  }
  if (!any_base || debit == credit) return {};
  return storage::fail(
      DomainError::validation("error.booking.base_not_balanced|debit=" + debit.to_string() +
                              "&credit=" + credit.to_string()));
}

// What every road's booking must satisfy beyond the journal service's rules.
storage::Result<void> validate_booking(storage::Connection& conn, const storage::Transaction& t) {
  if (auto ok = check_booking_texts(t); !ok) return ok;
  if (auto ok = check_date_in_fiscal_years(conn, t); !ok) return ok;
  return check_base_balance(t);
}

// What the booking's own transaction leaves for after its commit.
struct CommittedBooking {
  MatchedRules rules = std::vector<MatchedTransactionRule>{};
};

// The steps before the insert that the booking's content and the company's
// settings decide: base-currency conversion, the duplicate test (its
// candidates in `result`: then nothing more is done), the year and period of
// the date, validation.
storage::Result<void> prepare_booking(storage::Connection& conn, const BookingOptions& options,
                                      BookingResult& result) {
  storage::Transaction& t = result.booking;
  if (options.convert_currency) {
    if (auto ok = convert_to_base_currency(conn, t); !ok) return ok;
  }
  if (options.check_duplicates) {
    auto candidates = find_duplicate_candidates(conn, t.company_id, t);
    if (!candidates) return storage::fail(std::move(candidates.error()));
    if (!candidates->empty()) {
      result.duplicates = std::move(*candidates);
      return {};
    }
  }
  if (options.derive_period) {
    if (auto ok = assign_fiscal_period(conn, t); !ok) return ok;
  }
  return validate_booking(conn, t);
}

// The approval rules on the inserted booking (`result.booking` with its
// number), in its write transaction: requests and the hold, or the booking
// held, or refused, as the options say; `after` gets the rules to tell.
storage::Result<void> approval_step(storage::Connection& conn, const BookingOptions& options,
                                    BookingResult& result, CommittedBooking& after) {
  const storage::Transaction& t = result.booking;
  after.rules = match_new_booking_rules(conn, t.company_id, t);
  ApprovalOutcome outcome =
      approve_new_booking_in(conn, t.company_id, t.id, after.rules, options.requester);
  if (outcome) {
    result.approval = *outcome;
    return {};
  }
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
  return {};
}

// Everything the service writes, in one write unit on `conn`: a BEGIN
// IMMEDIATE transaction of its own, or a savepoint inside the caller's.
// Fills `result`; `after` gets the matched rules for the notice.
storage::Result<void> book_in_one_transaction(storage::Connection& conn,
                                              const BookingOptions& options, BookingResult& result,
                                              CommittedBooking& after) {
  storage::Transaction& t = result.booking;
  auto tx = storage::WriteScope::begin(conn);
  if (!tx) return storage::fail(std::move(tx.error()));
  if (options.before_insert) {
    auto step = options.before_insert(conn, t);
    if (!step) return storage::fail(std::move(step.error()));
    if (*step == BeforeInsert::stop) {
      // Nothing is booked; the step's own writes roll back with the scope.
      result.stopped_before_insert = true;
      return {};
    }
  }
  if (auto ok = prepare_booking(conn, options, result); !ok) return ok;
  // Nothing is booked; the transaction rolls back unwritten.
  if (result.stopped_as_duplicate()) return {};
  // Validation, the year and period of the date, the journal and accounts,
  // the closed-period test and the insert; a savepoint inside this transaction.
  auto created = create_transaction(conn, t);
  if (!created) return storage::fail(std::move(created.error()));
  t.id = *created;
  result.id = *created;
  if (options.apply_approval_rules) {
    if (auto ok = approval_step(conn, options, result, after); !ok) return ok;
  }
  if (options.in_transaction) {
    if (auto ok = options.in_transaction(conn, t.id); !ok) return ok;
  }
  return tx->commit();
}

// A booking written in slices: held while its lines are written, counted
// at the reveal; the rowids its undo records name.
constexpr std::string_view kHeldSql =
    "UPDATE transactions SET is_posted = 0 WHERE company_id = ?1 AND id = ?2";
constexpr std::string_view kPostedSql =
    "UPDATE transactions SET is_posted = 1 WHERE company_id = ?1 AND id = ?2";
constexpr std::string_view kRowidSql =
    "SELECT rowid FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr std::string_view kLastLineRowidSql = "SELECT MAX(rowid) FROM transaction_lines";
constexpr std::string_view kLineRowidsSql = "SELECT rowid FROM transaction_lines WHERE rowid > ?1";

// Before the reveal posts it: the lines stored under the held booking are
// those the slices wrote, and they balance. A line that will not read as an
// amount, a missing or a changed one refuses the booking.
storage::Result<void> check_stored_booking(storage::Connection& conn,
                                           const storage::Transaction& t) {
  core::Decimal expected_debit;
  core::Decimal expected_credit;
  for (const storage::TransactionLine& line : t.lines) {
    (line.debit_credit == storage::DebitCredit::Debit ? expected_debit : expected_credit) +=
        line.amount;
  }
  core::Decimal debit;
  core::Decimal credit;
  std::size_t stored = 0;
  bool readable = true;
  auto read = conn.scan(
      "SELECT debit_credit, amount FROM transaction_lines WHERE company_id = ?1 AND "
      "transaction_id = ?2",
      {t.company_id, t.id}, [&](const storage::Cursor& row) {
        auto amount = core::Decimal::parse(row.text(1));
        if (!amount) {
          readable = false;
          return false;
        }
        (row.text(0) == "Debit" ? debit : credit) += *amount;
        ++stored;
        return true;
      });
  if (!read) return read;
  if (readable && debit != credit) {
    return storage::fail(DomainError::not_balanced(debit, credit));
  }
  if (!readable || stored != t.lines.size() || debit != expected_debit ||
      credit != expected_credit) {
    return storage::fail(DomainError::validation("error.booking.changed_meanwhile"));
  }
  return {};
}

// At most this many bookings hold a pooled connection up to their commit:
// one writing, one ready to write as soon as the write turn comes. More
// would only hold connections while they wait for the turn, and the reads
// of the other requests (the checks of committed bookings, sessions) queued
// behind them. A gate waiter holds no connection and a holder waits only for
// a connection or the turn, so the gate adds no wait that could close a cycle.
constexpr std::ptrdiff_t kBookingWritersAtOnce = 2;

// Places are given in the order they were asked for, as the write turn is,
// each within its write's one wait bound (`deadline`): a booking that waited
// for its place waits only what is left of it for the turn.
class BookingWriterGate {
 public:
  explicit BookingWriterGate(std::chrono::steady_clock::time_point deadline) {
    if (held_by_this_thread) {  // a booking made from within a booking
      entered_ = true;
      return;
    }
    Line& line = writers();
    std::unique_lock lock(line.mu);
    const std::uint64_t ticket = line.next_ticket++;
    line.waiting.push_back(ticket);
    const auto admitted = [&] {
      return line.waiting.front() == ticket && line.inside < kBookingWritersAtOnce;
    };
    if (!line.cv.wait_until(lock, deadline, admitted)) {
      std::erase(line.waiting, ticket);
      line.cv.notify_all();  // the one behind may be first now
      return;
    }
    line.waiting.pop_front();
    ++line.inside;
    line.cv.notify_all();  // the next ticket may fit too
    held_by_this_thread = held_ = entered_ = true;
  }
  BookingWriterGate(const BookingWriterGate&) = delete;
  BookingWriterGate& operator=(const BookingWriterGate&) = delete;
  ~BookingWriterGate() { release(); }
  // Whether the place came within the bound.
  bool entered() const { return entered_; }
  void release() {
    if (!held_) return;
    held_ = held_by_this_thread = false;
    Line& line = writers();
    std::lock_guard lock(line.mu);
    --line.inside;
    line.cv.notify_all();
  }

 private:
  struct Line {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> waiting;
    std::ptrdiff_t inside = 0;
  };
  static Line& writers() {
    static Line line;
    return line;
  }
  static thread_local bool held_by_this_thread;
  bool held_ = false;
  bool entered_ = false;
};
thread_local bool BookingWriterGate::held_by_this_thread = false;

// The enabled checks on the committed booking, reading through `reader` when
// given (a connection the caller holds, outside any transaction) or through
// connections of the pool.
void run_checks_after_commit(storage::Pool& pool, storage::Connection* reader,
                             BookingResult& result) {
  const ChecksConfig config = reader != nullptr
                                  ? read_checks_config(*reader, result.booking.company_id)
                                  : read_checks_config(pool, result.booking.company_id);
  const CheckContext context{result.id, &pool, result.booking.company_id, result.booking, reader};
  result.warnings = run_booking_checks(config, context);
}

}  // namespace

storage::Result<BookingResult> book_transaction(storage::Pool& pool,
                                                storage::Transaction transaction,
                                                const BookingOptions& options) {
  BookingResult result;
  result.booking = std::move(transaction);
  CommittedBooking after;
  bool checked = false;
  {
    // A long write of the company the caller writes for is waited for
    // before a place among the few booking writers is taken: a booking of
    // another company never waits behind one that waits for it.
    // One wait bound from here (or from when the request asked) for the
    // place, the connection's write turn and SQLite's lock together.
    const auto deadline = storage::WriteDeadline::or_from_now(pool.write_wait());
    const storage::WriteDeadline bound(deadline);
    const storage::LongWriteWaited waited_first(pool.write_wait());
    BookingWriterGate gate(deadline);
    if (!gate.entered()) {
      return storage::fail(
          storage::wait_ran_out("database is locked: no booking writer place within the time-out"));
    }
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    if (auto ok = book_in_one_transaction(**conn, options, result, after); !ok) {
      return storage::fail(std::move(ok.error()));
    }
    gate.release();
    // With no approver to tell, the checks come next: they read on the
    // connection the booking was written through. Under load the pooled
    // connections are held by writers waiting for the write turn, and taking
    // one again for the switches and once more for the checks queued behind
    // them each time.
    const bool notice_due = after.rules && !after.rules->empty();
    if (options.run_checks && !notice_due && !result.stopped()) {
      run_checks_after_commit(pool, conn->get(), result);
      checked = true;
    }
  }
  if (result.stopped()) {
    result.id = 0;
    return result;
  }
  if (checked) return result;
  BookingInTransaction booked{std::move(result), std::move(after.rules)};
  finish_booking_in_transaction(pool, booked, options);
  return std::move(booked.result);
}

storage::Result<BookingInTransaction> book_transaction_in(storage::Connection& conn,
                                                          storage::Transaction transaction,
                                                          const BookingOptions& options) {
  // Outside a transaction the savepoint would be a transaction of its own,
  // committed before the caller's unit is complete.
  if (!conn.in_transaction()) {
    return storage::fail(
        DomainError::internal("book_transaction_in needs the caller's transaction"));
  }
  BookingInTransaction booked;
  booked.result.booking = std::move(transaction);
  CommittedBooking after;
  if (auto ok = book_in_one_transaction(conn, options, booked.result, after); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  if (booked.result.stopped()) booked.result.id = 0;
  booked.rules = std::move(after.rules);
  return booked;
}

void finish_booking_in_transaction(storage::Pool& pool, BookingInTransaction& booked,
                                   const BookingOptions& options) {
  BookingResult& result = booked.result;
  if (result.stopped()) return;
  // With the requests committed and no connection held.
  notify_new_booking_approvers(pool, result.booking.company_id, booked.rules, result.id,
                               result.booking);
  if (options.run_checks) run_checks_after_commit(pool, nullptr, result);
}

storage::Result<BookingResult> book_transaction_in_slices(storage::Pool& pool,
                                                          storage::LongWrite& write,
                                                          storage::Transaction transaction,
                                                          const BookingOptions& options) {
  auto failed = [&write](DomainError error) -> storage::Result<BookingResult> {
    return storage::fail(write.fail(std::move(error)));
  };
  // A first step under the turn has no place here: the caller's own steps
  // come before, under its write.
  if (options.before_insert) {
    return failed(DomainError::internal("a booking in slices takes no first step"));
  }
  storage::Connection& conn = write.conn();
  BookingResult result;
  result.booking = std::move(transaction);
  storage::Transaction& t = result.booking;
  // The checks that only read or compute, without the write turn.
  if (auto ok = prepare_booking(conn, options, result); !ok) return failed(std::move(ok.error()));
  if (!result.stopped_as_duplicate()) {
    if (auto valid = storage::validate_transaction(t); !valid) {
      return failed(std::move(valid.error()));
    }
  }
  if (auto resumed = write.resume(); !resumed) return failed(std::move(resumed.error()));
  if (result.stopped_as_duplicate()) {
    // Nothing is booked; the registration goes.
    if (auto done = write.finish(nullptr); !done) return failed(std::move(done.error()));
    return result;
  }
  // The header first, held, so nothing of the booking counts until the
  // reveal; the tests create_transaction makes under the turn before it.
  if (auto checked = check_new_booking(conn, t); !checked) {
    return failed(std::move(checked.error()));
  }
  // The number drawn with it is set back with it, or recorded as given up.
  if (auto kept = write.capture("sequences"); !kept) return failed(std::move(kept.error()));
  auto created = storage::insert_transaction_header_in_scope(conn, t);
  if (!created) return failed(std::move(created.error()));
  t.id = *created;
  const std::vector<storage::Value> key{t.company_id, t.id};
  if (auto held = conn.execute(kHeldSql, key); !held) return failed(std::move(held.error()));
  auto rowid = conn.query_one(kRowidSql, key);
  if (!rowid) return failed(std::move(rowid.error()));
  if (!*rowid) return failed(DomainError::internal("the new booking's header is gone"));
  if (auto kept = write.record_inserted("transactions", (*rowid)->int64(0)); !kept) {
    return failed(std::move(kept.error()));
  }
  auto lines = write.in_batches(
      t.lines.size(), [&](std::size_t begin, std::size_t end) -> storage::Result<std::int64_t> {
        // The rows this batch adds are those past the table's last rowid:
        // no other writer comes between within the slice.
        auto last = conn.query_one(kLastLineRowidSql);
        if (!last) return storage::fail(std::move(last.error()));
        const std::int64_t before = *last && !(*last)->is_null(0) ? (*last)->int64(0) : 0;
        if (auto ok = storage::insert_transaction_lines_in_scope(conn, t, t.id, begin, end); !ok) {
          return storage::fail(std::move(ok.error()));
        }
        auto rows = conn.query(kLineRowidsSql, {before});
        if (!rows) return storage::fail(std::move(rows.error()));
        std::vector<std::int64_t> keys;
        keys.reserve(rows->size());
        for (const storage::Row& r : *rows) keys.push_back(r.int64(0));
        if (auto kept = write.record_inserted("transaction_lines", keys); !kept) {
          return storage::fail(std::move(kept.error()));
        }
        return static_cast<std::int64_t>(end - begin);
      });
  if (!lines) return failed(std::move(lines.error()));
  // The reveal, one short transaction: the period may have closed meanwhile;
  // then the booking counts, unless the approval rules on the whole of it hold it.
  CommittedBooking after;
  auto revealed = write.finish([&](storage::Connection& c) -> storage::Result<void> {
    if (auto open = check_period_open(c, t.company_id, t.fiscal_year, t.period_number); !open) {
      return open;
    }
    auto posted = c.execute(kPostedSql, key);
    if (!posted) return storage::fail(std::move(posted.error()));
    // Deleted from the booking list meanwhile: nothing is booked.
    if (*posted == 0) {
      return storage::fail(DomainError::not_found("Transaction", std::to_string(t.id)));
    }
    if (auto whole = check_stored_booking(c, t); !whole) return whole;
    if (options.apply_approval_rules) {
      if (auto ok = approval_step(c, options, result, after); !ok) return ok;
    }
    if (options.in_transaction) return options.in_transaction(c, t.id);
    return {};
  });
  if (!revealed) return failed(std::move(revealed.error()));
  result.id = t.id;
  BookingInTransaction booked{std::move(result), std::move(after.rules)};
  finish_booking_in_transaction(pool, booked, options);
  return std::move(booked.result);
}

}  // namespace tallvane::journal
