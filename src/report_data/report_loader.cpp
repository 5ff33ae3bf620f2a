#include "report_data/report_loader.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/decimal.hpp"
#include "core/decimal_sum.hpp"
#include "storage/records/columns.hpp"
#include "storage/settings.hpp"

namespace tallvane::report_data {

namespace {

using tallvane::reports::AccountTotalsBuilder;
using tallvane::reports::ReportAccount;
using tallvane::reports::Side;

storage::Value date_or_null(const std::optional<core::Date>& d) {
  if (!d) return storage::Null{};
  return d->to_string();
}

storage::DomainError unreadable(const storage::Row& row, std::size_t i, std::string_view expected) {
  const std::string name = i < row.names().size() ? row.names()[i] : std::to_string(i);
  return storage::DomainError::storage("column '" + name + "' is not " + std::string(expected));
}

// One row of the liquid lines' statement (for_each_liquid_line), its columns checked.
storage::Result<tallvane::reports::LiquidLine> liquid_line(const storage::Row& r);

}  // namespace

namespace {

// The opening years of the accounts that `selection` carries: per account the
// latest fiscal year up to the selection's with an opening line (period 0 or
// an Opening journal) dated up to its end. The opening bookings are found
// first, through the index of period-0 bookings and the Opening journals'
// bookings, so that neither every booking nor any other line is read.
storage::Result<tallvane::reports::OpeningYears> load_opening_years(
    storage::Connection& conn, std::string_view company_id, const LineSelection& selection) {
  tallvane::reports::OpeningYears openings;
  auto run = conn.for_each(
      R"(
      SELECT tl.account_id, MAX(t.fiscal_year)
        FROM (SELECT id, fiscal_year FROM transactions
               WHERE company_id = ?1 AND period_number = 0 AND fiscal_year <= ?2
                 AND is_posted = 1 AND (?3 IS NULL OR date <= ?3)
              UNION
              SELECT t.id, t.fiscal_year FROM journals j
                JOIN transactions t ON t.company_id = j.company_id AND t.journal_id = j.id
               WHERE j.company_id = ?1 AND j.journal_type = 'Opening' AND t.fiscal_year <= ?2
                 AND t.is_posted = 1 AND (?3 IS NULL OR t.date <= ?3)) t
        CROSS JOIN transaction_lines tl
        JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
       WHERE tl.company_id = ?1 AND tl.transaction_id = t.id
         AND (?4 IS NULL OR la.account_type = ?4)
       GROUP BY tl.account_id)",
      {std::string(company_id), std::int64_t{selection.fiscal_year}, date_or_null(selection.to),
       storage::columns::optional_value(selection.account_type)},
      [&](const storage::Row& r) {
        openings.note_opening(r.str(0), static_cast<std::int32_t>(r.int64(1)));
        return true;
      });
  if (!run) return std::unexpected(std::move(run.error()));
  return openings;
}

// A booking whose lines a report counts, and whether it is the year-end
// closing booking of a year before the report's (journal `memo_journal`,
// description "Year-end closing {year}...").
struct SelectedBooking {
  std::int64_t id;
  std::int32_t fiscal_year;
  bool closing;
  std::uint32_t year_index = 0;  // into the years the bookings span (index_booking_years)
};

// The posted bookings of the selection's years and dates, by id, read from
// their covering index. The description is looked up only for a possible
// closing booking: naming it in the outer select would read every row.
storage::Result<std::vector<SelectedBooking>> load_selected_bookings(
    storage::Connection& conn, std::string_view company_id, const LineSelection& selection,
    std::int64_t first_year, const storage::Value& memo_journal) {
  std::vector<SelectedBooking> bookings;
  bool sorted = true;
  // Without a memorial journal no booking is a closing one: the journal is
  // then not read at all.
  const bool closings = !std::holds_alternative<storage::Null>(memo_journal);
  auto run = conn.scan(
      closings ? R"(
      SELECT id, fiscal_year,
             CASE WHEN fiscal_year < ?2 AND journal_id = ?6
                  THEN (SELECT COALESCE(d.description, '') LIKE 'Year-end closing ' || d.fiscal_year || '%'
                          FROM transactions d WHERE d.company_id = ?1 AND d.id = transactions.id)
                  ELSE 0 END
        FROM transactions
       WHERE company_id = ?1 AND is_posted = 1 AND fiscal_year BETWEEN ?5 AND ?2
         AND (?3 IS NULL OR date >= ?3) AND (?4 IS NULL OR date <= ?4))"
               : R"(
      SELECT id, fiscal_year, 0
        FROM transactions
       WHERE company_id = ?1 AND is_posted = 1 AND fiscal_year BETWEEN ?5 AND ?2
         AND (?3 IS NULL OR date >= ?3) AND (?4 IS NULL OR date <= ?4) AND ?6 IS NULL)",
      {std::string(company_id), std::int64_t{selection.fiscal_year}, date_or_null(selection.from),
       date_or_null(selection.to), first_year, memo_journal},
      [&](const storage::Cursor& r) {
        const std::int64_t id = r.int64(0);
        if (!bookings.empty() && bookings.back().id > id) sorted = false;
        bookings.push_back(
            {id, static_cast<std::int32_t>(r.int64(1)), !r.is_null(2) && r.int64(2) != 0});
        return true;
      });
  if (!run) return std::unexpected(std::move(run.error()));
  // The index orders by year first: several years come in year order.
  if (!sorted) {
    std::sort(bookings.begin(), bookings.end(),
              [](const SelectedBooking& a, const SelectedBooking& b) { return a.id < b.id; });
  }
  return bookings;
}

// The selected bookings as runs of consecutive booking numbers, found by a
// few index seeks instead of a pass over every booking: when the posted
// bookings of each fiscal year lie in a number range that no other year's
// posted bookings enter (as they do when bookings are numbered as they are
// entered, year after year), a year's bookings are the numbers of its range
// less the held ones. Only for a selection without dates.
struct BookingRun {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int32_t fiscal_year = 0;
  std::uint32_t year_index = 0;
};
struct BookingRuns {
  std::vector<BookingRun> runs;       // ascending, disjoint
  std::vector<std::int64_t> held;     // held bookings within the runs, ascending
  std::vector<std::int64_t> closing;  // closing bookings (as SelectedBooking), ascending
};

// More years than this and the seeks are not worth it: the pass is used.
constexpr std::size_t kMaxRunYears = 64;

storage::Result<std::optional<std::int64_t>> seek_one(storage::Connection& conn,
                                                      std::string_view sql,
                                                      const std::vector<storage::Value>& params) {
  std::optional<std::int64_t> out;
  auto run = conn.scan(sql, params, [&](const storage::Cursor& r) {
    if (!r.is_null(0)) out = r.int64(0);
    return false;
  });
  if (!run) return std::unexpected(std::move(run.error()));
  return out;
}

// Nullopt when the runs do not describe the selection (dates, or years
// whose numbers interleave): the caller then reads the bookings one by one.
storage::Result<std::optional<BookingRuns>> load_booking_runs(
    storage::Connection& conn, std::string_view company_id, const LineSelection& selection,
    std::int64_t first_year, const storage::Value& memo_journal) {
  if (selection.from || selection.to) return std::optional<BookingRuns>{};
  const std::string company(company_id);
  // Every year with posted bookings, not only the selected ones: another
  // year's bookings inside a selected range would otherwise count.
  std::vector<BookingRun> all;
  std::optional<std::int64_t> after = std::numeric_limits<std::int64_t>::min();
  while (true) {
    auto year = seek_one(conn,
                         "SELECT MIN(fiscal_year) FROM transactions WHERE company_id = ?1 AND "
                         "is_posted = 1 AND fiscal_year > ?2",
                         {company, *after});
    if (!year) return std::unexpected(std::move(year.error()));
    if (!*year) break;
    if (all.size() == kMaxRunYears || **year < std::numeric_limits<std::int32_t>::min() ||
        **year > std::numeric_limits<std::int32_t>::max()) {
      return std::optional<BookingRuns>{};
    }
    BookingRun run;
    run.fiscal_year = static_cast<std::int32_t>(**year);
    for (const bool lowest : {true, false}) {
      auto id = seek_one(conn,
                         lowest ? "SELECT MIN(id) FROM transactions WHERE company_id = ?1 AND "
                                  "is_posted = 1 AND fiscal_year = ?2"
                                : "SELECT MAX(id) FROM transactions WHERE company_id = ?1 AND "
                                  "is_posted = 1 AND fiscal_year = ?2",
                         {company, **year});
      if (!id) return std::unexpected(std::move(id.error()));
      if (!*id) return std::optional<BookingRuns>{};
      (lowest ? run.first : run.last) = **id;
    }
    all.push_back(run);
    after = *year;
  }
  std::sort(all.begin(), all.end(),
            [](const BookingRun& a, const BookingRun& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i - 1].last >= all[i].first) return std::optional<BookingRuns>{};
  }
  BookingRuns out;
  for (const BookingRun& run : all) {
    if (run.fiscal_year >= first_year && run.fiscal_year <= selection.fiscal_year) {
      out.runs.push_back(run);
    }
  }
  if (out.runs.empty()) return std::optional<BookingRuns>{std::move(out)};
  const std::int64_t first = out.runs.front().first;
  const std::int64_t last = out.runs.back().last;
  // The held bookings from the posting state's end of the bookings' index
  // (`+id`: not the whole id range of the primary key), and the closing ones
  // from their journal's (`+is_posted`: not every posted booking).
  auto held = conn.scan(
      "SELECT id FROM transactions WHERE company_id = ?1 AND is_posted = 0 AND +id BETWEEN ?2 AND "
      "?3",
      {company, first, last}, [&](const storage::Cursor& r) {
        out.held.push_back(r.int64(0));
        return true;
      });
  if (!held) return std::unexpected(std::move(held.error()));
  std::sort(out.held.begin(), out.held.end());
  if (!std::holds_alternative<storage::Null>(memo_journal)) {
    auto closing = conn.scan(
        "SELECT id FROM transactions WHERE company_id = ?1 AND journal_id = ?2 AND +is_posted = 1 "
        "AND fiscal_year >= ?3 AND fiscal_year < ?4 AND COALESCE(description, '') LIKE "
        "'Year-end closing ' || fiscal_year || '%'",
        {company, memo_journal, first_year, std::int64_t{selection.fiscal_year}},
        [&](const storage::Cursor& r) {
          out.closing.push_back(r.int64(0));
          return true;
        });
    if (!closing) return std::unexpected(std::move(closing.error()));
    std::sort(out.closing.begin(), out.closing.end());
  }
  return std::optional<BookingRuns>{std::move(out)};
}

// A line's amount as read: the stored form of nearly every amount, digits
// with two decimals ("1234.50"), as whole cents, any other as a decimal.
struct LineAmount {
  bool in_cents = false;
  std::int64_t cents = 0;
  core::Decimal decimal;
};

// The side and amount of a scanned line (columns 2 and 3), or the Storage
// error naming what does not read.
std::optional<storage::DomainError> read_report_line(const storage::Cursor& r,
                                                     std::string_view account, Side& side,
                                                     LineAmount& amount) {
  const std::string_view side_text = r.text(2);
  const std::string_view amount_text = r.text(3);
  if (auto cents = core::plain_cents(amount_text)) {
    amount.in_cents = true;
    amount.cents = *cents;
  } else {
    auto parsed = core::Decimal::parse(amount_text);
    if (!parsed) {
      return storage::DomainError::storage("invalid amount '" + std::string(amount_text) +
                                           "' on account '" + std::string(account) + "'");
    }
    amount.in_cents = false;
    amount.decimal = *parsed;
  }
  if (side_text == "Credit") {
    side = Side::Credit;
  } else if (side_text == "Debit") {
    side = Side::Debit;
  } else {
    return storage::DomainError::storage("invalid side '" + std::string(side_text) + "'");
  }
  return std::nullopt;
}

// An exact sum of line amounts: the amounts read as cents in a 128-bit
// integer, the others as decimals, the two met once when the sum is read, at
// the larger scale, as adding each line as a decimal gives.
__extension__ typedef __int128 int128_t;

class LineAmountSum {
 public:
  [[nodiscard]] bool add(const LineAmount& amount) {
    if (amount.in_cents) {
      cents_ += amount.cents;
      has_cents_ = true;
      return true;
    }
    auto sum = core::exact_add(other_, amount.decimal);
    if (!sum) return false;
    other_ = *sum;
    has_other_ = true;
    return true;
  }
  bool empty() const { return !has_cents_ && !has_other_; }
  std::optional<core::Decimal> value() const {
    if (!has_cents_) return other_;
    const bool negative = cents_ < 0;
    const auto magnitude = static_cast<core::uint128_t>(negative ? -cents_ : cents_);
    auto cents = core::Decimal::from_parts(negative, magnitude, 2);
    if (!cents) return std::nullopt;
    if (!has_other_) return cents;
    return core::exact_add(other_, *cents);
  }

 private:
  int128_t cents_ = 0;
  core::Decimal other_;
  bool has_cents_ = false;
  bool has_other_ = false;
};

struct SideSums {
  LineAmountSum debit;
  LineAmountSum credit;
  [[nodiscard]] bool add(Side side, const LineAmount& amount) {
    return (side == Side::Debit ? debit : credit).add(amount);
  }
};

// The sums of the lines per account (a builder's slot), fiscal year (an
// index into the years the bookings span) and kind: the lines of an earlier
// year's closing booking on the result account apart from the others. A
// pass adds each line to one of them; the reports then add up the ones they
// count, so that which years count for an account is judged once per
// account and year, not once per line.
class AccountYearSums {
 public:
  AccountYearSums(std::size_t slots, std::size_t years)
      : years_(years), index_(slots * years * 2, 0) {}
  SideSums& at(std::size_t slot, std::size_t year, bool closing) {
    std::uint32_t& place = index_[(slot * years_ + year) * 2 + (closing ? 1 : 0)];
    if (place == 0) {
      sums_.emplace_back();
      place = static_cast<std::uint32_t>(sums_.size());
    }
    return sums_[place - 1];
  }
  const SideSums* find(std::size_t slot, std::size_t year, bool closing) const {
    const std::uint32_t place = index_[(slot * years_ + year) * 2 + (closing ? 1 : 0)];
    return place == 0 ? nullptr : &sums_[place - 1];
  }

 private:
  std::size_t years_;
  std::vector<std::uint32_t> index_;
  std::vector<SideSums> sums_;
};

storage::DomainError out_of_range_on(std::string_view account) {
  return storage::DomainError::internal("amount out of range on account '" +
                                        std::string(account) + "'");
}

// Adds a kept sum to the account at `slot` of a builder, or the error naming
// the account whose total leaves the decimal range.
std::optional<storage::DomainError> add_sums(AccountTotalsBuilder& builder, std::size_t slot,
                                             const SideSums* sums) {
  if (sums == nullptr) return std::nullopt;
  for (const auto& [side, sum] : {std::pair<Side, const LineAmountSum*>{Side::Debit, &sums->debit},
                                  std::pair<Side, const LineAmountSum*>{Side::Credit, &sums->credit}}) {
    if (sum->empty()) continue;
    const auto value = sum->value();
    if (!value || !builder.add_line_at(slot, side, *value)) {
      return out_of_range_on(builder.account_at(slot).id);
    }
  }
  return std::nullopt;
}

// The distinct fiscal years of the bookings, ascending; each booking gets the
// index of its own.
std::vector<std::int32_t> index_booking_years(std::vector<SelectedBooking>& bookings) {
  std::vector<std::int32_t> years;
  for (const SelectedBooking& b : bookings) {
    if (years.empty() || years.back() != b.fiscal_year) years.push_back(b.fiscal_year);
  }
  std::sort(years.begin(), years.end());
  years.erase(std::unique(years.begin(), years.end()), years.end());
  for (SelectedBooking& b : bookings) {
    b.year_index = static_cast<std::uint32_t>(
        std::lower_bound(years.begin(), years.end(), b.fiscal_year) - years.begin());
  }
  return years;
}

// The bookings a report counts: read one by one, or as runs of numbers;
// `years` are their distinct fiscal years, ascending, which each booking's
// year index points into.
struct BookingSelection {
  std::vector<SelectedBooking> list;
  std::optional<BookingRuns> runs;
  std::vector<std::int32_t> years;

  bool empty() const { return runs ? runs->runs.empty() : list.empty(); }
  std::int64_t first_id() const { return runs ? runs->runs.front().first : list.front().id; }
  std::int64_t last_id() const { return runs ? runs->runs.back().last : list.back().id; }
};

storage::Result<BookingSelection> load_booking_selection(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         const LineSelection& selection,
                                                         std::int64_t first_year,
                                                         const storage::Value& memo_journal) {
  BookingSelection out;
  auto runs = load_booking_runs(conn, company_id, selection, first_year, memo_journal);
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (*runs) {
    out.runs = std::move(**runs);
    for (const BookingRun& run : out.runs->runs) out.years.push_back(run.fiscal_year);
    std::sort(out.years.begin(), out.years.end());
    for (BookingRun& run : out.runs->runs) {
      run.year_index = static_cast<std::uint32_t>(
          std::lower_bound(out.years.begin(), out.years.end(), run.fiscal_year) -
          out.years.begin());
    }
    return out;
  }
  auto bookings = load_selected_bookings(conn, company_id, selection, first_year, memo_journal);
  if (!bookings) return std::unexpected(std::move(bookings.error()));
  out.list = std::move(*bookings);
  out.years = index_booking_years(out.list);
  return out;
}

// Meets the lines, which come in booking order, with the selected bookings:
// whether a line's booking counts, its year index and whether it is a
// closing booking; `done` once no later booking counts.
enum class BookingMatch { Counts, Skipped, Done };

class BookingMatcher {
 public:
  explicit BookingMatcher(const BookingSelection& selection) : selection_(selection) {}
  BookingMatch find(std::int64_t id, std::uint32_t& year_index, bool& closing) {
    if (!selection_.runs) {
      const std::vector<SelectedBooking>& list = selection_.list;
      while (next_ < list.size() && list[next_].id < id) ++next_;
      if (next_ == list.size()) return BookingMatch::Done;
      if (list[next_].id != id) return BookingMatch::Skipped;
      year_index = list[next_].year_index;
      closing = list[next_].closing;
      return BookingMatch::Counts;
    }
    const BookingRuns& runs = *selection_.runs;
    while (next_ < runs.runs.size() && runs.runs[next_].last < id) ++next_;
    if (next_ == runs.runs.size()) return BookingMatch::Done;
    if (id < runs.runs[next_].first) return BookingMatch::Skipped;
    while (held_ < runs.held.size() && runs.held[held_] < id) ++held_;
    if (held_ < runs.held.size() && runs.held[held_] == id) return BookingMatch::Skipped;
    while (closing_ < runs.closing.size() && runs.closing[closing_] < id) ++closing_;
    closing = closing_ < runs.closing.size() && runs.closing[closing_] == id;
    year_index = runs.runs[next_].year_index;
    return BookingMatch::Counts;
  }

 private:
  const BookingSelection& selection_;
  std::size_t next_ = 0;
  std::size_t held_ = 0;
  std::size_t closing_ = 0;
};

// The lines of the selected bookings, read in booking order over their id
// range (one pass along the covering index, no look-up per booking) and
// matched against the bookings as the two go. Each line of a selected
// booking on an account `listed` holds is added to `sums` under its account,
// its booking's year, and whether it is the result account's line of a
// closing booking (`result_account`, when given).
storage::Result<void> sum_selected_booking_lines(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const BookingSelection& bookings,
                                                 const AccountTotalsBuilder& listed,
                                                 const std::optional<std::string>& result_account,
                                                 AccountYearSums& sums) {
  if (bookings.empty()) return {};
  BookingMatcher matcher(bookings);
  std::int64_t last_booking = 0;
  BookingMatch last_match = BookingMatch::Skipped;
  std::uint32_t year_index = 0;
  bool closing_booking = false;
  bool first = true;
  std::optional<storage::DomainError> bad;
  auto run = conn.scan(
      R"(
      SELECT transaction_id, account_id, debit_credit, COALESCE(base_amount, amount)
        FROM transaction_lines
       WHERE company_id = ?1 AND transaction_id BETWEEN ?2 AND ?3
       ORDER BY transaction_id)",
      {std::string(company_id), bookings.first_id(), bookings.last_id()},
      [&](const storage::Cursor& r) {
        const std::int64_t booking_id = r.int64(0);
        // A booking's lines come together: it is matched once.
        if (first || booking_id != last_booking) {
          first = false;
          last_booking = booking_id;
          last_match = matcher.find(booking_id, year_index, closing_booking);
        }
        if (last_match == BookingMatch::Done) return false;
        if (last_match == BookingMatch::Skipped) return true;
        const std::string_view account = r.text(1);
        const std::size_t slot = listed.slot_of(account);
        if (slot == AccountTotalsBuilder::kNotListed) return true;
        Side side = Side::Debit;
        LineAmount amount;
        bad = read_report_line(r, account, side, amount);
        if (bad) return false;
        const bool closing = closing_booking && result_account && account == *result_account;
        if (!sums.at(slot, year_index, closing).add(side, amount)) {
          bad = out_of_range_on(account);
        }
        return !bad;
      });
  if (!run) return std::unexpected(std::move(run.error()));
  if (bad) return std::unexpected(std::move(*bad));
  return {};
}

// Every account of the company, in account order, of `account_type` when given.
storage::Result<std::vector<ReportAccount>> load_report_accounts(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& account_type) {
  // Every account takes part: no page limit.
  auto rows = conn.query(
      R"(
      SELECT id, description, account_type, category
        FROM ledger_accounts
       WHERE company_id = ?1 AND (?2 IS NULL OR account_type = ?2)
       ORDER BY id)",
      {std::string(company_id), storage::columns::optional_value(account_type)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ReportAccount> accounts;
  accounts.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    accounts.push_back(ReportAccount{r.str(0), r.str(1), r.str(2), r.text(3)});
  }
  return accounts;
}

// The totals, or a coded error when a total leaves the decimal range.
storage::Result<std::vector<tallvane::reports::AccountTotals>> finish_account_totals(
    AccountTotalsBuilder builder) {
  auto totals = std::move(builder).finish();
  if (!totals) return std::unexpected(storage::DomainError::internal(std::move(totals.error())));
  return std::move(*totals);
}

// One read snapshot around a report's statements (the years' number ranges,
// the held bookings, the lines): a booking revealed between two of them
// would count in one state in some and in the other in the rest. None when
// the caller's transaction is the snapshot already.
storage::Result<std::optional<storage::Tx>> report_snapshot(storage::Connection& conn) {
  if (conn.in_transaction()) return std::optional<storage::Tx>{};
  auto begun = storage::Tx::begin(conn, storage::Tx::Mode::Deferred);
  if (!begun) return std::unexpected(std::move(begun.error()));
  return std::optional<storage::Tx>{std::move(*begun)};
}

}  // namespace

storage::Result<std::vector<tallvane::reports::AccountTotals>> load_account_totals(
    storage::Connection& conn, std::string_view company_id, const LineSelection& selection) {
  auto snapshot = report_snapshot(conn);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto accounts = load_report_accounts(conn, company_id, selection.account_type);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  AccountTotalsBuilder builder(std::move(*accounts));

  tallvane::reports::OpeningYears openings;
  std::int64_t first_year = selection.fiscal_year;
  std::optional<std::string> result_account;
  storage::Value memo_journal = storage::Null{};
  if (selection.carry_earlier_years) {
    auto years = load_opening_years(conn, company_id, selection);
    if (!years) return std::unexpected(std::move(years.error()));
    openings = std::move(*years);
    first_year = std::numeric_limits<std::int32_t>::min();
    result_account = storage::setting_get(conn, company_id, "result_account", "99998");
    memo_journal = storage::setting_get(conn, company_id, "memo_journal", "MEMO");
  }

  auto bookings = load_booking_selection(conn, company_id, selection, first_year, memo_journal);
  if (!bookings) return std::unexpected(std::move(bookings.error()));
  if (bookings->empty()) return finish_account_totals(std::move(builder));
  const std::vector<std::int32_t>& years = bookings->years;

  // The account type is the builder's to judge: it holds only the selected
  // accounts.
  AccountYearSums sums(builder.size(), years.size());
  auto run = sum_selected_booking_lines(conn, company_id, *bookings, builder, result_account, sums);
  if (!run) return std::unexpected(std::move(run.error()));
  // An earlier year's closing booking moved the result onto the result
  // account; its opening balance already carries it, so those lines stay out.
  for (std::size_t slot = 0; slot < builder.size(); ++slot) {
    const std::string& account = builder.account_at(slot).id;
    for (std::size_t y = 0; y < years.size(); ++y) {
      if (!openings.counts(account, years[y])) continue;
      if (auto bad = add_sums(builder, slot, sums.find(slot, y, false))) {
        return std::unexpected(std::move(*bad));
      }
    }
  }
  return finish_account_totals(std::move(builder));
}

storage::Result<std::vector<YearTotals>> load_years_totals(
    storage::Connection& conn, std::string_view company_id,
    const std::vector<std::int32_t>& asked_years,
    const std::vector<std::string>& movement_only_accounts) {
  std::vector<YearTotals> out;
  std::vector<std::int32_t> fiscal_years = asked_years;
  std::sort(fiscal_years.begin(), fiscal_years.end());
  fiscal_years.erase(std::unique(fiscal_years.begin(), fiscal_years.end()), fiscal_years.end());
  if (fiscal_years.empty()) return out;
  auto snapshot = report_snapshot(conn);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto accounts = load_report_accounts(conn, company_id, std::nullopt);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  const std::size_t chart_size = accounts->size();
  {
    std::vector<std::string> extra = movement_only_accounts;
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    std::unordered_set<std::string_view> charted;
    for (const ReportAccount& a : *accounts) charted.insert(a.id);
    std::vector<ReportAccount> outside;
    for (std::string& id : extra) {
      if (!charted.contains(id)) outside.push_back(ReportAccount{std::move(id), "", "", std::nullopt});
    }
    for (ReportAccount& a : outside) accounts->push_back(std::move(a));
  }
  std::vector<tallvane::reports::OpeningYears> openings;
  openings.reserve(fiscal_years.size());
  for (std::int32_t year : fiscal_years) {
    LineSelection selection;
    selection.fiscal_year = year;
    selection.carry_earlier_years = true;
    auto noted = load_opening_years(conn, company_id, selection);
    if (!noted) return std::unexpected(std::move(noted.error()));
    openings.push_back(std::move(*noted));
  }
  const std::optional<std::string> result_account =
      storage::setting_get(conn, company_id, "result_account", "99998");
  const storage::Value memo_journal =
      storage::setting_get(conn, company_id, "memo_journal", "MEMO");

  // Closing bookings are marked for the years before the last; a year's
  // balance leaves out only those of the years before it.
  LineSelection last;
  last.fiscal_year = fiscal_years.back();
  last.carry_earlier_years = true;
  auto bookings = load_booking_selection(conn, company_id, last,
                                         std::numeric_limits<std::int32_t>::min(), memo_journal);
  if (!bookings) return std::unexpected(std::move(bookings.error()));
  const std::vector<std::int32_t>& years = bookings->years;
  const AccountTotalsBuilder listed(*accounts);
  AccountYearSums sums(listed.size(), years.size());
  auto run = sum_selected_booking_lines(conn, company_id, *bookings, listed, result_account, sums);
  if (!run) return std::unexpected(std::move(run.error()));

  std::vector<ReportAccount> chart(accounts->begin(),
                                   accounts->begin() + static_cast<std::ptrdiff_t>(chart_size));
  for (std::size_t k = 0; k < fiscal_years.size(); ++k) {
    const std::int32_t year = fiscal_years[k];
    AccountTotalsBuilder balances(chart);
    AccountTotalsBuilder movements(*accounts);
    for (std::size_t slot = 0; slot < listed.size(); ++slot) {
      const std::string& account = listed.account_at(slot).id;
      for (std::size_t y = 0; y < years.size() && years[y] <= year; ++y) {
        const SideSums* regular = sums.find(slot, y, false);
        const SideSums* closing = sums.find(slot, y, true);
        if (years[y] == year) {
          if (auto bad = add_sums(movements, slot, regular)) return std::unexpected(*bad);
          if (auto bad = add_sums(movements, slot, closing)) return std::unexpected(*bad);
        }
        if (slot >= chart_size || !openings[k].counts(account, years[y])) continue;
        if (auto bad = add_sums(balances, slot, regular)) return std::unexpected(*bad);
        if (years[y] == year) {
          if (auto bad = add_sums(balances, slot, closing)) return std::unexpected(*bad);
        }
      }
    }
    auto balance_totals = finish_account_totals(std::move(balances));
    if (!balance_totals) return std::unexpected(std::move(balance_totals.error()));
    auto movement_totals = finish_account_totals(std::move(movements));
    if (!movement_totals) return std::unexpected(std::move(movement_totals.error()));
    out.push_back(YearTotals{year, std::move(*balance_totals), std::move(*movement_totals)});
  }
  return out;
}

storage::Result<YearPairTotals> load_year_pair_totals(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::int32_t fiscal_year) {
  if (fiscal_year == std::numeric_limits<std::int32_t>::min()) {
    return std::unexpected(storage::DomainError::validation("Invalid fiscal_year"));
  }
  auto years = load_years_totals(conn, company_id, {fiscal_year - 1, fiscal_year}, {});
  if (!years) return std::unexpected(std::move(years.error()));
  YearPairTotals out;
  out.previous_balances = std::move((*years)[0].balances);
  out.previous_movements = std::move((*years)[0].movements);
  out.balances = std::move((*years)[1].balances);
  out.movements = std::move((*years)[1].movements);
  return out;
}

// Driven by the lines that name a relation on the accounts asked for: only
// those are read, each with its booking, rather than every line of every
// booking of the years.
storage::Result<void> add_relation_lines(storage::Connection& conn, std::string_view company_id,
                                         std::int32_t fiscal_year,
                                         std::string_view account_pattern,
                                         tallvane::reports::OpenRelationsTally& tally) {
  // Added up as the rows come, in the order the rows come: a million lines
  // held as lines, then sorted, took about 100 bytes a line for an answer
  // of a few thousand relations.
  return conn.scan(
      R"(
      SELECT tl.relation_id, r.name, COALESCE(tl.base_amount, tl.amount), tl.debit_credit, t.date,
             t.fiscal_year, t.period_number = 0 OR COALESCE(j.journal_type = 'Opening', 0)
        FROM transaction_lines tl
        CROSS JOIN transactions t
        LEFT JOIN relations r ON tl.company_id = r.company_id AND tl.relation_id = r.id
        LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id
       WHERE tl.company_id = ?1 AND tl.relation_id IS NOT NULL AND tl.account_id LIKE ?3
         AND t.company_id = tl.company_id AND t.id = tl.transaction_id
         AND t.fiscal_year <= ?2 AND t.is_posted = 1)",
      {std::string(company_id), std::int64_t{fiscal_year}, std::string(account_pattern)},
      [&](const storage::Cursor& r) {
        auto amount = core::Decimal::parse(r.text(2));
        tally.add(r.text(0),
                  r.is_null(1) ? std::nullopt : std::optional<std::string_view>(r.text(1)),
                  r.text(3) == "Debit" ? Side::Debit : Side::Credit,
                  amount ? *amount : core::Decimal(), core::Date::parse(r.text(4)),
                  static_cast<std::int32_t>(r.int64(5)), r.int64(6) != 0);
        return true;
      });
}

storage::Result<void> add_open_relation_lines(storage::Connection& conn,
                                              std::string_view company_id,
                                              std::int32_t fiscal_year,
                                              tallvane::reports::OpenSide side,
                                              tallvane::reports::OpenRelationsTally& tally) {
  const bool debtors = side == tallvane::reports::OpenSide::Debtors;
  const std::string pattern = storage::setting_get(
      conn, company_id, debtors ? "debtor_account_pattern" : "creditor_account_pattern",
      debtors ? "130%" : "160%");
  return add_relation_lines(conn, company_id, fiscal_year, pattern, tally);
}

storage::Result<void> for_each_liquid_line(
    storage::Connection& conn, std::string_view company_id, const LiquidSelection& selection,
    const std::function<void(tallvane::reports::LiquidLine&&)>& fn) {
  const storage::Value before_year = selection.before_year
                                         ? storage::Value(std::int64_t{*selection.before_year})
                                         : storage::Value(storage::Null{});
  std::optional<storage::DomainError> failed;
  auto ran = conn.for_each(R"(
      SELECT t.fiscal_year,
             t.period_number = 0 OR COALESCE(j.journal_type = 'Opening', 0) AS opening,
             tl.debit_credit, COALESCE(tl.base_amount, tl.amount), tl.account_id
        FROM transaction_lines tl
        JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
        JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
        LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id
       WHERE tl.company_id = ?1 AND t.is_posted = 1
         AND (la.id LIKE '10%' OR la.id LIKE '11%')
         AND (?2 IS NULL OR t.fiscal_year < ?2 OR (t.fiscal_year = ?2 AND t.period_number = 0))
         AND (?3 IS NULL OR t.date <= ?3))",
                           {std::string(company_id), before_year, date_or_null(selection.up_to)},
                           [&](const storage::Row& r) {
                             auto line = liquid_line(r);
                             if (!line) {
                               failed = std::move(line.error());
                               return false;
                             }
                             fn(std::move(*line));
                             return true;
                           });
  if (failed) return storage::fail(std::move(*failed));
  return ran;
}

storage::Result<std::vector<tallvane::reports::LiquidLine>> load_liquid_lines(
    storage::Connection& conn, std::string_view company_id, const LiquidSelection& selection) {
  std::vector<tallvane::reports::LiquidLine> lines;
  auto ran = for_each_liquid_line(conn, company_id, selection,
                                  [&](tallvane::reports::LiquidLine&& l) {
                                    lines.push_back(std::move(l));
                                  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return lines;
}

namespace {

storage::Result<tallvane::reports::LiquidLine> liquid_line(const storage::Row& r) {
  auto year = optional_int32_column(r, 0);
  if (!year) return std::unexpected(std::move(year.error()));
  if (!*year) return storage::fail(unreadable(r, 0, "a 32-bit whole number"));
  auto side = text_column(r, 2);
  if (!side) return std::unexpected(std::move(side.error()));
  auto amount = text_column(r, 3);
  if (!amount) return std::unexpected(std::move(amount.error()));
  auto account = text_column(r, 4);
  if (!account) return std::unexpected(std::move(account.error()));
  return tallvane::reports::LiquidLine{**year, r.int64(1) != 0, std::move(*side),
                                       std::move(*amount), std::move(*account)};
}

}  // namespace

storage::Result<std::string> text_column(const storage::Row& row, std::size_t i) {
  if (const auto* s = std::get_if<std::string>(&row.at(i))) return *s;
  return storage::fail(unreadable(row, i, "text"));
}

storage::Result<std::optional<std::string>> optional_text_column(const storage::Row& row,
                                                                 std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  auto text = text_column(row, i);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

storage::Result<std::optional<std::int32_t>> optional_int32_column(const storage::Row& row,
                                                                   std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  const auto* v = std::get_if<std::int64_t>(&row.at(i));
  if (v == nullptr || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return storage::fail(unreadable(row, i, "a 32-bit whole number"));
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace tallvane::report_data
