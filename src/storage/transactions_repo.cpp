/*
 * Reads and writes bookings and their lines over a Connection passed in by the caller. Writers
 * draw a number, store the header row and then send the lines in batches; the functions ending in
 * `_in_scope` rely on a scope their caller has opened, while insert_transaction and
 * update_transaction open and commit one around them. Readers turn header rows into Transaction
 * values, attach the lines and then call settle_stored_currency. The two scans join headers to
 * lines in one statement and pass one gathered booking at a time to a callback. Errors travel back
 * as Result values, and the first one ends the work.
 */
#include "storage/transactions_repo.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "storage/records/columns.hpp"
#include "storage/sequences.hpp"
#include "storage/settings.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::storage {

namespace {

// Counts the columns named in the INSERT text below. Two of them, company and booking number, are
// shared by all rows of a statement, so each line binds the other 11. A change of the column list
// must also change this count and the order of values in insert_lines.
constexpr std::size_t kLineColumns = 13;
// Lines per INSERT statement: well inside SQLite's parameter limit, and few
// distinct statement texts for the per-connection cache.
constexpr std::size_t kLinesPerInsert = 32;

// Returns the INSERT text for `count` lines, from a table built on the first call and kept for the
// life of the program. `count` must lie between 1 and kLinesPerInsert: entry 0 is left without a
// statement and the subscript does not check its range.
const std::string& insert_lines_sql(std::size_t count) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out(kLinesPerInsert + 1);
    for (std::size_t n = 1; n <= kLinesPerInsert; ++n) {
      std::string sql =
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "doc_ref, effective_date, description, amount, debit_credit, relation_id, invoice_ref, "
          "base_amount, booking_date) VALUES ";
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) sql += ", ";
        sql += "(?1, ?2";
        for (std::size_t c = 3; c <= kLineColumns; ++c) {
          // Row i continues the numbering where row i - 1 ended. Row 0 uses ?3 to ?13; for row 1,
          // column 3 gives 2 + 11 + 1 = ?14 and column 13 gives ?24. A full batch of 32 rows ends
          // at ?354, which matches the 2 + 32 * 11 values that insert_lines reserves.
          sql += fmt::format(", ?{}", 2 + i * (kLineColumns - 2) + (c - 2));
        }
        sql += ")";
      }
      out[n] = std::move(sql);
    }
    return out;
  }();
  return texts[count];
}

// REQUIRES: an open write scope. Company and number are ?1 and ?2 of every row.
// Each line carries its booking's date (the schema's triggers would correct
// it otherwise, at the cost of a second write of the line).
// Lines [begin, end) of `t`.
Result<void> insert_lines(Connection& conn, const Transaction& t, std::int64_t id,
                          std::size_t begin, std::size_t end) {
  const std::string booking_date = t.date.to_string();
  // Clamping lets a caller pass an end beyond the last line. If `begin` is at or past the clamped
  // end, the loop does not run and the result is success with nothing written.
  end = std::min(end, t.lines.size());
  for (std::size_t first = begin; first < end; first += kLinesPerInsert) {
    // The last batch takes what is left: 70 lines go out as 32, 32 and 6. When a later batch
    // fails, the earlier ones have already been executed, so it is up to the surrounding scope to
    // undo them.
    const std::size_t n = std::min(kLinesPerInsert, end - first);
    std::vector<Value> values;
    values.reserve(2 + n * (kLineColumns - 2));
    values.emplace_back(t.company_id);
    values.emplace_back(id);
    for (std::size_t i = first; i < first + n; ++i) {
      const TransactionLine& l = t.lines[i];
      // The order of these eleven values must follow the column list in insert_lines_sql from
      // line_nr onwards, because the placeholders are matched by position alone.
      values.emplace_back(l.line_nr);
      values.emplace_back(l.account_id);
      values.emplace_back(columns::optional_value(l.doc_ref));
      values.emplace_back(l.effective_date.to_string());
      values.emplace_back(l.description);
      values.emplace_back(l.amount.to_string());
      values.emplace_back(std::string(to_string(l.debit_credit)));
      values.emplace_back(columns::optional_value(l.relation_id));
      values.emplace_back(columns::optional_value(l.invoice_ref));
      values.emplace_back(columns::optional_value(l.base_amount));
      values.emplace_back(booking_date);
    }
    auto r = conn.execute(insert_lines_sql(n), values);
    if (!r) return fail(r.error());
  }
  return {};
}

// A booking without a currency is in its company's base currency.
std::string currency_of(Connection& conn, const Transaction& t) {
  // An empty currency text counts as none, so the settings are asked in both cases.
  if (t.currency && !t.currency->empty()) return *t.currency;
  return base_currency(conn, t.company_id);
}

// A JSON array of numbers, for `IN (SELECT value FROM json_each(?))`.
std::string json_id_list(const std::vector<std::int64_t>& ids) {
  // An empty list gives "[]", from which json_each yields no rows: IN then matches nothing and NOT
  // IN matches everything. Binding the list as one text keeps the statement the same for any
  // number of ids.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// A column name cannot be bound as a parameter, so the result is formatted into the statement. The
// caller's text only selects one of these literals and never becomes part of the SQL; an absent or
// unknown name sorts by id.
std::string_view transaction_sort_column(const std::optional<std::string>& sort_by) {
  if (sort_by == "description") return "t.description";
  if (sort_by == "journal_id") return "t.journal_id";
  if (sort_by == "date") return "t.date";
  return "t.id";
}

// Newest first unless asked otherwise.
std::string_view transaction_sort_direction(const std::optional<std::string>& sort_dir) {
  return sort_dir == "asc" ? "ASC" : "DESC";
}

// The condition of a bookings search and its parameters, naming only the
// filters given: a condition per row that always holds still costs its
// steps on every booking of the company, which at a million lines makes a
// plain list's count look like a scan (and its read a heavy one).
struct BookingSearchWhere {
  // Begins with a space, since the statements put it directly after WHERE, and names its columns
  // through the alias `t`, which they must therefore give to transactions. Placeholder ?N belongs
  // to values[N - 1].
  std::string sql;
  std::vector<Value> values;
};

BookingSearchWhere booking_search_where(std::string_view company_id, const TransactionFilter& f) {
  BookingSearchWhere c{" t.company_id = ?1", {std::string(company_id)}};
  auto add = [&c](std::string_view column_and_operator, Value value) {
    // The value goes in first, so that the new size is its placeholder number. With only
    // journal_id and date_to given, the company is ?1, the journal becomes ?2 and the date ?3.
    c.values.push_back(std::move(value));
    c.sql += fmt::format(" AND t.{} ?{}", column_and_operator, c.values.size());
  };
  if (f.journal_id) add("journal_id =", *f.journal_id);
  if (f.fiscal_year) add("fiscal_year =", std::int64_t{*f.fiscal_year});
  if (f.period_number) add("period_number =", std::int64_t{*f.period_number});
  if (f.search) add("description LIKE", "%" + *f.search + "%");
  if (f.date_from) add("date >=", f.date_from->to_string());
  if (f.date_to) add("date <=", f.date_to->to_string());
  // Binds no value, so the numbering of placeholders is not affected.
  if (f.posted_only) c.sql += " AND t.is_posted = 1";
  return c;
}

}  // namespace

// A booking without lines, or one that does not exist, gives an empty vector and no error. One row
// that cannot be read fails the whole call, so a caller never gets a partial list.
Result<std::vector<TransactionLine>> load_transaction_lines(Connection& conn,
                                                            std::string_view company_id,
                                                            std::int64_t transaction_id) {
  auto rows = conn.query(R"sql(
    SELECT * FROM transaction_lines
    WHERE company_id = ?1 AND transaction_id = ?2
    ORDER BY line_nr ASC
  )sql",
                         {std::string(company_id), transaction_id});
  if (!rows) return fail(rows.error());
  std::vector<TransactionLine> lines;
  lines.reserve(rows->size());
  for (const Row& row : *rows) {
    auto line = transaction_line_from_row(row);
    if (!line) return fail(line.error());
    lines.push_back(std::move(*line));
  }
  return lines;
}

Result<std::optional<Transaction>> get_transaction(Connection& conn, std::string_view company_id,
                                                   std::int64_t transaction_id) {
  auto row = conn.query_one("SELECT * FROM transactions WHERE company_id = ?1 AND id = ?2",
                            {std::string(company_id), transaction_id});
  if (!row) return fail(row.error());
  // Two layers are told apart here: the Result says whether the query worked, the optional inside
  // it whether a row was found. A missing booking is a success holding an empty optional.
  if (!*row) return std::optional<Transaction>();
  auto t = transaction_from_row(**row);
  if (!t) return fail(t.error());
  auto lines = load_transaction_lines(conn, company_id, transaction_id);
  if (!lines) return fail(lines.error());
  t->lines = std::move(*lines);
  settle_stored_currency(*t);
  return std::optional<Transaction>(std::move(*t));
}

Result<PaginatedResult<Transaction>> search_transactions(Connection& conn,
                                                         std::string_view company_id,
                                                         const TransactionFilter& f,
                                                         const ListParams& params) {
  // An offset that cannot be worked out ends the call before any statement runs.
  auto offset = page_offset(params);
  if (!offset) return fail(offset.error());

  BookingSearchWhere where = booking_search_where(company_id, f);
  // The count runs before limit and offset are appended, while the values still match the
  // placeholders of the condition exactly. It covers all matches, not just the page.
  auto count = conn.query_one(fmt::format("SELECT COUNT(*) FROM transactions t WHERE{}", where.sql),
                              where.values);
  if (!count) return fail(count.error());

  // Limit and offset take the next two numbers after the filters: with three values bound so far
  // they become ?4 and ?5.
  const std::size_t limit_at = where.values.size() + 1;
  where.values.emplace_back(std::int64_t{params.per_page});
  where.values.emplace_back(*offset);
  auto rows =
      conn.query(fmt::format("SELECT t.* FROM transactions t WHERE{}\n"
                             "    ORDER BY {} {} LIMIT ?{} OFFSET ?{}",
                             where.sql, transaction_sort_column(params.sort_by),
                             transaction_sort_direction(params.sort_dir), limit_at, limit_at + 1),
                 where.values);
  if (!rows) return fail(rows.error());

  PaginatedResult<Transaction> result;
  result.items.reserve(rows->size());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  // Maps a booking's id to its place in result.items. The lines arrive ordered by transaction_id
  // while the page may be sorted by date or description, so position alone cannot pair them.
  std::unordered_map<std::int64_t, std::size_t> index;
  for (const Row& row : *rows) {
    auto t = transaction_from_row(row);
    if (!t) return fail(t.error());
    ids.push_back(t->id);
    index.emplace(t->id, result.items.size());
    result.items.push_back(std::move(*t));
  }

  if (!ids.empty()) {
    // The row callback can only answer whether to go on, so a line that cannot be read leaves its
    // error here and stops the walk. It has to be looked at after the walk, separately from the
    // walk's own result.
    std::optional<DomainError> bad;
    auto lines = conn.for_each(R"sql(
      SELECT * FROM transaction_lines
      WHERE company_id = ?1 AND transaction_id IN (SELECT value FROM json_each(?2))
      ORDER BY transaction_id, line_nr
    )sql",
                               {std::string(company_id), json_id_list(ids)}, [&](const Row& row) {
                                 auto line = transaction_line_from_row(row);
                                 if (!line) {
                                   bad = std::move(line.error());
                                   return false;
                                 }
                                 auto it = index.find(row.int64("transaction_id"));
                                 if (it != index.end()) {
                                   result.items[it->second].lines.push_back(std::move(*line));
                                 }
                                 return true;
                               });
    if (!lines) return fail(lines.error());
    if (bad) return fail(std::move(*bad));
  }
  for (Transaction& t : result.items) settle_stored_currency(t);

  result.total = *count ? static_cast<std::uint64_t>((*count)->int64(0)) : 0;
  result.page = params.page;
  result.per_page = params.per_page;
  return result;
}

// The header goes first because storing it draws the number that the lines are filed under.
Result<std::int64_t> insert_transaction_in_scope(Connection& conn, const Transaction& t) {
  auto id = insert_transaction_header_in_scope(conn, t);
  if (!id) return fail(id.error());
  if (auto r = insert_lines(conn, t, *id, 0, t.lines.size()); !r) return fail(r.error());
  return *id;
}

// Gives callers outside this file access to insert_lines. A booking of 70 lines can be written as
// [0, 40) and then [40, 70), passing the id returned by the header insert each time; batches start
// afresh at each `begin`.
Result<void> insert_transaction_lines_in_scope(Connection& conn, const Transaction& t,
                                               std::int64_t id, std::size_t begin,
                                               std::size_t end) {
  return insert_lines(conn, t, id, begin, end);
}

// Draws the number and uses it at once in the same scope. is_posted is not among the columns, so a
// new row gets whatever the schema gives it by default. reverses_id is written here and not
// touched by update_transaction_in_scope.
Result<std::int64_t> insert_transaction_header_in_scope(Connection& conn, const Transaction& t) {
  auto id = next_sequence_value(conn, t.company_id);
  if (!id) return fail(id.error());
  auto ins = conn.execute(
      R"sql(
    INSERT INTO transactions (company_id, id, journal_id, description, period_number,
                              fiscal_year, date, currency, exchange_rate, reverses_id)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)
  )sql",
      {t.company_id, *id, t.journal_id, t.description, std::int64_t{t.period_number},
       std::int64_t{t.fiscal_year}, t.date.to_string(), currency_of(conn, t),
       columns::optional_value(t.exchange_rate),
       t.reverses_id ? Value(*t.reverses_id) : Value(Null{})});
  if (!ins) return fail(ins.error());
  return *id;
}

Result<std::vector<Transaction>> posted_bookings_of_journal_year(Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::string_view journal_id,
                                                                 std::int32_t fiscal_year) {
  // Both statements bind the same values and repeat the same conditions, which the merge below
  // depends on.
  const std::vector<Value> values{std::string(company_id), std::string(journal_id),
                                  std::int64_t{fiscal_year}};
  auto rows = conn.query(R"sql(
      SELECT t.* FROM transactions t
      WHERE t.company_id = ?1 AND t.journal_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
      ORDER BY t.id DESC
    )sql",
                         values);
  if (!rows) return fail(rows.error());
  std::vector<Transaction> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto t = transaction_from_row(row);
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  if (out.empty()) return out;
  // Both statements walk the bookings newest first: the lines are merged in.
  std::size_t at = 0;
  std::optional<DomainError> bad;
  auto lines = conn.for_each(R"sql(
      SELECT tl.* FROM transactions t
      JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      WHERE t.company_id = ?1 AND t.journal_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
      ORDER BY t.id DESC, tl.line_nr
    )sql",
                             values, [&](const Row& row) {
                               // `at` only moves forward, which works because both results have
                               // descending ids. With bookings 9, 7 and 4, a line of 7 moves it
                               // from 0 to 1. A line of 8 would also stop at 7, find no match and
                               // be skipped, leaving `at` in place for the lines of 7 that follow.
                               const std::int64_t id = row.int64("transaction_id");
                               while (at < out.size() && out[at].id > id) ++at;
                               if (at == out.size() || out[at].id != id) return true;
                               auto line = transaction_line_from_row(row);
                               if (!line) {
                                 bad = std::move(line.error());
                                 return false;
                               }
                               out[at].lines.push_back(std::move(*line));
                               return true;
                             });
  if (!lines) return fail(lines.error());
  if (bad) return fail(std::move(*bad));
  for (Transaction& t : out) settle_stored_currency(t);
  return out;
}

namespace {

// The booking being gathered from a statement of its lines, handed over
// whole when the next booking's first line comes, or at the end.
class BookingHandOver {
 public:
  // Keeps a reference to the callback, not a copy, so the function must outlive this object. The
  // scans meet this by creating the object as a local and using it within the call that received
  // `fn`.
  explicit BookingHandOver(const std::function<bool(Transaction&&)>& fn) : fn_(fn) {}
  // Empty before the first row and again right after each hand-over; otherwise the booking whose
  // lines are still arriving.
  std::optional<Transaction> current;
  // Set only when the receiver answers false, which tells that ending apart from one caused by a
  // row that could not be read.
  bool stopped = false;
  // Hands the gathered booking over; false when the receiver stops.
  bool hand_over() {
    // With nothing gathered the answer is to go on, so the first row of a scan and a scan without
    // rows need no special case.
    if (!current) return true;
    settle_stored_currency(*current);
    Transaction t = std::move(*current);
    // Moving from an optional leaves it engaged, so without this reset the emptied booking would
    // still count as current and could be handed over a second time.
    current.reset();
    if (!fn_(std::move(t))) stopped = true;
    return !stopped;
  }

 private:
  const std::function<bool(Transaction&&)>& fn_;
};

}  // namespace

Result<void> scan_posted_bookings_of_journal_year(Connection& conn, std::string_view company_id,
                                                  std::string_view journal_id,
                                                  std::int32_t fiscal_year,
                                                  const std::function<bool(Transaction&&)>& fn) {
  // The booking's own columns come first under names of their own, so the
  // line's columns keep theirs; they are read back under the booking's.
  static const auto kBookingNames = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"id", "company_id", "journal_id", "description", "period_number",
                               "fiscal_year", "date", "currency", "exchange_rate", "reverses_id"});
  // Ten, and also the index of the first line column in the joined row. The names above must keep
  // the order of the `b_` columns in the SELECT, since values are paired with them by position.
  const std::size_t booking_columns = kBookingNames->size();
  BookingHandOver booking(fn);
  std::optional<Transaction>& current = booking.current;
  std::optional<DomainError> bad;
  auto read = conn.for_each(
      R"sql(
      SELECT t.id AS b_id, t.company_id AS b_company_id, t.journal_id AS b_journal_id,
             t.description AS b_description, t.period_number AS b_period_number,
             t.fiscal_year AS b_fiscal_year, t.date AS b_date, t.currency AS b_currency,
             t.exchange_rate AS b_exchange_rate, t.reverses_id AS b_reverses_id, tl.*
      FROM transactions t
      LEFT JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      WHERE t.company_id = ?1 AND t.journal_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
      ORDER BY t.id DESC, tl.line_nr
    )sql",
      {std::string(company_id), std::string(journal_id), std::int64_t{fiscal_year}},
      [&](const Row& row) {
        const std::int64_t id = row.int64(0);
        // ORDER BY keeps the rows of a booking together, so a change of id means that the previous
        // one is complete. It is handed over before the new header is read; a receiver may thus
        // already have taken bookings when a later row makes the scan fail.
        if (!current || current->id != id) {
          if (!booking.hand_over()) return false;
          // The leading values are copied into a Row of their own under the plain column names, so
          // that transaction_from_row can read them as if they came straight from transactions.
          std::vector<Value> head(
              row.values().begin(),
              row.values().begin() + static_cast<std::ptrdiff_t>(booking_columns));
          auto t = transaction_from_row(Row(kBookingNames, std::move(head)));
          if (!t) {
            bad = std::move(t.error());
            return false;
          }
          current = std::move(*t);
        }
        // A booking without lines comes once, its line's columns NULL.
        if (row.is_null(booking_columns)) return true;
        auto line = transaction_line_from_row(row);
        if (!line) {
          bad = std::move(line.error());
          return false;
        }
        current->lines.push_back(std::move(*line));
        return true;
      });
  if (!read) return fail(read.error());
  if (bad) return fail(std::move(*bad));
  // The last booking has no following row to trigger its hand-over, so it happens here. After an
  // error this point is not reached and the booking in progress is dropped, as its lines may be
  // incomplete. The answer is ignored because nothing is left to stop.
  if (!booking.stopped) booking.hand_over();
  return {};
}

Result<void> scan_posted_booking_figures_of_journal_year(
    Connection& conn, std::string_view company_id, std::string_view journal_id,
    std::int32_t fiscal_year, const std::function<bool(Transaction&&)>& fn) {
  BookingHandOver booking(fn);
  std::optional<Transaction>& current = booking.current;
  std::optional<DomainError> bad;
  auto read = conn.scan(
      R"sql(
      SELECT t.id, t.period_number, t.currency, t.exchange_rate, tl.line_nr, tl.account_id,
             tl.amount, tl.base_amount, tl.debit_credit, tl.relation_id
      FROM transactions t
      LEFT JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      WHERE t.company_id = ?1 AND t.journal_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1
      ORDER BY t.id DESC, tl.line_nr
    )sql",
      {std::string(company_id), std::string(journal_id), std::int64_t{fiscal_year}},
      [&](const Cursor& c) {
        // Columns are read by position, 0 to 3 from the booking and 4 to 9 from the line, so any
        // change to the SELECT list must be carried through to these indexes.
        const std::int64_t id = c.int64(0);
        if (!current || current->id != id) {
          if (!booking.hand_over()) return false;
          current.emplace();
          current->id = id;
          // Company, journal and year come from the arguments, not the row: the WHERE clause
          // already fixes them for every row.
          current->company_id = std::string(company_id);
          current->journal_id = std::string(journal_id);
          current->fiscal_year = fiscal_year;
          current->period_number = columns::low_byte(c.int64(1));
          // NULL and empty text both leave the currency unset until hand_over calls
          // settle_stored_currency.
          if (!c.is_null(2) && !c.text(2).empty()) current->currency = std::string(c.text(2));
          if (!c.is_null(3)) {
            // A rate that does not parse leaves exchange_rate unset and the scan continues,
            // whereas an unreadable amount, base amount or side below ends it with an error.
            if (auto rate = core::Decimal::parse(c.text(3))) current->exchange_rate = *rate;
          }
        }
        // A booking without lines comes once, its line's columns NULL.
        if (c.is_null(4)) return true;
        TransactionLine line;
        line.line_nr = c.int64(4);
        line.account_id = std::string(c.text(5));
        auto amount = core::Decimal::parse(c.text(6));
        if (!amount) {
          bad = DomainError::storage(fmt::format("Invalid amount in DB: {}", amount.error()));
          return false;
        }
        line.amount = *amount;
        // A missing base amount is allowed and stays unset; only text that is present but does not
        // parse is an error.
        if (!c.is_null(7) && !c.text(7).empty()) {
          auto base = core::Decimal::parse(c.text(7));
          if (!base) {
            bad = DomainError::storage(fmt::format("Invalid base_amount in DB: {}", base.error()));
            return false;
          }
          line.base_amount = *base;
        }
        auto side = debit_credit_from(c.text(8));
        if (!side) {
          bad = DomainError::storage(fmt::format("Invalid debit_credit: {}", c.text(8)));
          return false;
        }
        line.debit_credit = *side;
        if (!c.is_null(9)) line.relation_id = std::string(c.text(9));
        current->lines.push_back(std::move(line));
        return true;
      });
  if (!read) return fail(read.error());
  if (bad) return fail(std::move(*bad));
  if (!booking.stopped) booking.hand_over();
  return {};
}

// Each early return leaves the scope uncommitted, so a failure in the lines also takes back the
// header and the drawn number.
Result<std::int64_t> insert_transaction(Connection& conn, const Transaction& t) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  auto id = insert_transaction_in_scope(conn, t);
  if (!id) return fail(id.error());
  if (auto r = scope->commit(); !r) return fail(r.error());
  return *id;
}

Result<void> update_transaction_in_scope(Connection& conn, const Transaction& t) {
  const std::vector<Value> key{t.company_id, t.id};
  auto upd =
      conn.execute(R"sql(
    UPDATE transactions
    SET journal_id = ?3, description = ?4, period_number = ?5, fiscal_year = ?6, date = ?7,
        currency = ?8, exchange_rate = ?9, updated_at = datetime('now')
    WHERE company_id = ?1 AND id = ?2
  )sql",
                   {t.company_id, t.id, t.journal_id, t.description, std::int64_t{t.period_number},
                    std::int64_t{t.fiscal_year}, t.date.to_string(), currency_of(conn, t),
                    columns::optional_value(t.exchange_rate)});
  if (!upd) return fail(upd.error());
  // The old lines must go before the new ones are inserted: this delete selects by booking alone
  // and would otherwise remove the new lines as well.
  auto del = conn.execute(
      "DELETE FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2", key);
  if (!del) return fail(del.error());
  if (auto r = insert_lines(conn, t, t.id, 0, t.lines.size()); !r) return fail(r.error());

  // Tags hang on line numbers: those of lines that are gone would tag nothing
  // (or a later line that reuses the number).
  std::vector<std::int64_t> line_numbers;
  line_numbers.reserve(t.lines.size());
  for (const TransactionLine& l : t.lines) line_numbers.push_back(l.line_nr);
  auto tags = conn.execute(R"sql(
    DELETE FROM transaction_line_analysis
    WHERE company_id = ?1 AND transaction_id = ?2
      AND line_nr NOT IN (SELECT value FROM json_each(?3))
  )sql",
                           {t.company_id, t.id, json_id_list(line_numbers)});
  if (!tags) return fail(tags.error());
  // A dismissal judged the old content; the new content is judged afresh.
  auto dismissals = conn.execute(
      "DELETE FROM anomaly_dismissals WHERE company_id = ?1 AND transaction_id = ?2", key);
  if (!dismissals) return fail(dismissals.error());
  return {};
}

Result<void> update_transaction(Connection& conn, const Transaction& t) {
  auto scope = WriteScope::begin(conn);
  if (!scope) return fail(scope.error());
  if (auto r = update_transaction_in_scope(conn, t); !r) return fail(r.error());
  // The commit's own result is returned, so success means that the change was committed and not
  // merely executed.
  return scope->commit();
}

// A single statement needs no WriteScope: SQLite runs it as a transaction of its own unless one is
// already open.
Result<void> delete_transaction(Connection& conn, std::string_view company_id,
                                std::int64_t transaction_id) {
  auto r = conn.execute("DELETE FROM transactions WHERE company_id = ?1 AND id = ?2",
                        {std::string(company_id), transaction_id});
  if (!r) return fail(r.error());
  return {};
}

// Only a failed query is an error; an amount that is NULL, does not parse or overflows the sum
// gives false. Debits of 100.00 and 20.50 against a credit of 120.50 give true. A booking without
// lines also gives true, as both totals keep their equal starting value.
Result<bool> booking_balances(Connection& conn, std::string_view company_id, std::int64_t id) {
  auto lines = conn.query(
      "SELECT amount, debit_credit FROM transaction_lines WHERE company_id = ?1 AND "
      "transaction_id = ?2",
      {std::string(company_id), id});
  if (!lines) return std::unexpected(std::move(lines.error()));
  core::Decimal debit;
  core::Decimal credit;
  for (const Row& line : *lines) {
    if (line.is_null(0)) return false;
    auto amount = core::Decimal::parse(line.str(0));
    if (!amount) return false;
    // A reference, so that storing the sum below updates the chosen total. Only the exact text
    // "Debit" selects the debit side; any other text is added to credit.
    core::Decimal& side = line.str(1) == "Debit" ? debit : credit;
    auto sum = side.checked_add(*amount);
    if (!sum) return false;
    side = *sum;
  }
  return debit == credit;
}

}  // namespace tallvane::storage
