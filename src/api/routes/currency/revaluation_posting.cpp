/*
 * Values a company's open foreign-currency items at the rates of one day and books the
 * differences. `post_revaluation` drives it inside one write transaction: `revalue_open_items`
 * gathers the lines and rates and computes the items, `build_revaluation_booking` turns them into
 * a booking, and the booking is validated, tested against the period and inserted. Each item line
 * is then marked in `revaluation_lines`, which the next run reads back as an adjustment. The line
 * numbers given while building and those written while marking must therefore agree.
 */
#include "api/routes/currency/revaluation_posting.hpp"

#include <set>
#include <utility>

#include "journal/journal_service.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"
#include "storage/validation.hpp"

namespace tallvane::api::routes::currency {

namespace {

using storage::DomainError;

// The open-item lines of foreign-currency bookings: receivable and payable
// accounts of the chart, with an invoice reference, posted, up to the period.
constexpr std::string_view kRevaluationForeignLinesSql = R"sql(
  SELECT tl.account_id, tl.relation_id, tl.invoice_ref, t.currency, tl.debit_credit,
         tl.amount, COALESCE(tl.base_amount, tl.amount)
  FROM transaction_lines tl
  JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
  JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
  WHERE tl.company_id = ?1
    AND substr(tl.account_id, 1, 2) IN ('13', '16')
    AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''
    AND t.currency <> ?2
    AND t.is_posted = 1
    AND (t.fiscal_year < ?3 OR (t.fiscal_year = ?3 AND t.period_number <= ?4))
)sql";

// The item lines of earlier revaluations, and of bookings that reverse one
// (a reversal mirrors its original line by line), each with the currency of
// the item it revalued; the same period bound.
constexpr std::string_view kRevaluationAdjustmentLinesSql = R"sql(
  SELECT tl.account_id, tl.relation_id, tl.invoice_ref, rl.currency, tl.debit_credit,
         tl.amount, COALESCE(tl.base_amount, tl.amount)
  FROM revaluation_lines rl
  JOIN transactions t ON t.company_id = rl.company_id
       AND (t.id = rl.transaction_id OR t.reverses_id = rl.transaction_id)
  JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
       AND tl.line_nr = rl.line_nr
  JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id
  WHERE rl.company_id = ?1
    AND t.is_posted = 1
    AND (t.fiscal_year < ?2 OR (t.fiscal_year = ?2 AND t.period_number <= ?3))
)sql";

// Keeps NULL apart from empty text, for the relation and the invoice reference, which a line may
// lack.
std::optional<std::string> revaluation_optional_text(const storage::Cursor& c, int i) {
  if (c.is_null(i)) return std::nullopt;
  return std::string(c.text(i));
}

// Both queries must return the same seven columns in the same order, since they are read by
// position here. Lines are appended to `out`, so a second call adds to the first; after an error
// `out` may already hold part of the rows.
storage::Result<void> read_revaluation_lines(storage::Connection& conn, std::string_view sql,
                                             const std::vector<storage::Value>& params,
                                             bool adjustment, std::vector<RevaluationLine>& out) {
  std::optional<DomainError> bad_side;
  auto scanned = conn.scan(sql, params, [&](const storage::Cursor& c) {
    auto side = storage::debit_credit_from(c.text(4));
    if (!side) {
      // The row callback can only say stop or go on, so the error is kept outside it and returned
      // after the scan.
      bad_side = DomainError::storage("Invalid debit_credit: " + std::string(c.text(4)));
      return false;
    }
    out.push_back(RevaluationLine{std::string(c.text(0)), revaluation_optional_text(c, 1),
                                  revaluation_optional_text(c, 2), std::string(c.text(3)), *side,
                                  std::string(c.text(5)), std::string(c.text(6)), adjustment});
    return true;
  });
  if (!scanned) return storage::fail(std::move(scanned.error()));
  if (bad_side) return storage::fail(std::move(*bad_side));
  return {};
}

// The foreign-lines query admits accounts starting with 13 or 16; 16 marks the payables, the rest
// are treated as receivables.
bool revaluation_on_payable(std::string_view account) { return account.starts_with("16"); }

}  // namespace

// Collects original and adjustment lines in one list, looks up one rate per currency and leaves
// the arithmetic to `compute_revaluation`. For year 2024 and period 3 the queries take all periods
// of earlier years and periods up to 3 of 2024.
storage::Result<std::vector<RevaluationItem>> revalue_open_items(storage::Connection& conn,
                                                                 std::string_view company_id,
                                                                 std::int32_t year,
                                                                 std::uint8_t period,
                                                                 std::string_view as_of) {
  if (period < 1 || period > 12) {
    return storage::fail(
        DomainError::validation("error.invalid_period|period=" + std::to_string(period)));
  }
  const std::string base = storage::setting_get(conn, company_id, "base_currency", "EUR");
  const std::string company(company_id);
  std::vector<RevaluationLine> lines;
  // The parameters are numbered differently in the two queries: here ?2 is the base currency and
  // the year is ?3, while the adjustment query has no base currency and takes the year as ?2.
  if (auto r = read_revaluation_lines(conn, kRevaluationForeignLinesSql,
                                      {company, base, std::int64_t{year}, std::int64_t{period}},
                                      false, lines);
      !r) {
    return storage::fail(std::move(r.error()));
  }
  if (auto r =
          read_revaluation_lines(conn, kRevaluationAdjustmentLinesSql,
                                 {company, std::int64_t{year}, std::int64_t{period}}, true, lines);
      !r) {
    return storage::fail(std::move(r.error()));
  }
  // A set, so ten lines in USD cost one rate lookup. The base currency needs no rate; the first
  // query already leaves it out, but an adjustment line carries the currency stored with it.
  std::set<std::string> currencies;
  for (const RevaluationLine& line : lines) {
    if (line.currency != base) currencies.insert(line.currency);
  }
  RevaluationRates rates;
  for (const std::string& code : currencies) {
    auto found = find_conversion_rate(conn, code, base, as_of);
    if (!found) return storage::fail(std::move(found.error()));
    // A failed lookup ends the run, but a currency without a rate is simply left out of `rates`,
    // and `compute_revaluation` has to deal with the gap.
    if (*found) rates.emplace(code, revaluation_rate(**found));
  }
  return compute_revaluation(base, lines, rates);
}

// Reads and writes nothing in the database; the result depends on the arguments alone. For a
// receivable with delta 25.00 the item account is debited 25.00 and the gain account credited;
// with delta -25.00 the item account is credited 25.00 and the loss account debited.
storage::Transaction build_revaluation_booking(std::string_view company_id, std::int32_t year,
                                               std::uint8_t period, const core::Date& as_of,
                                               const std::vector<RevaluationItem>& items,
                                               const RevaluationBooks& books) {
  storage::Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = books.journal_id;
  t.description = "Herwaardering vreemde valuta \xE2\x80\x94 periode " + std::to_string(period) +
                  "/" + std::to_string(year);
  t.period_number = period;
  t.fiscal_year = year;
  t.date = as_of;
  // Booking in the base currency keeps these lines out of the foreign-lines query. They come back
  // through `revaluation_lines` instead; if both queries found them, they would count twice.
  t.currency = books.base_currency;
  std::int64_t line_nr = 0;
  for (const RevaluationItem& item : items) {
    const bool gain = item.delta.is_positive();
    // The amount is written without a sign; the debit or credit side carries the direction.
    const core::Decimal amount = item.delta.abs();
    // A receivable that is worth more is debited, a payable that grew is credited.
    const bool item_debit = revaluation_on_payable(item.account_id) ? !gain : gain;
    const std::string text =
        "Koersverschil " + item.currency + " factuur " + item.invoice_ref.value_or("");
    storage::TransactionLine item_line;
    item_line.line_nr = ++line_nr;
    item_line.account_id = item.account_id;
    item_line.doc_ref = item.invoice_ref;
    item_line.effective_date = as_of;
    item_line.description = text;
    item_line.amount = amount;
    item_line.debit_credit =
        item_debit ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
    item_line.relation_id = item.relation_id;
    item_line.invoice_ref = item.invoice_ref;
    item_line.base_amount = amount;
    // Copied before `item_line` is moved away, so the counter line keeps the same amount, text,
    // relation and invoice reference. Number, account, document reference and side are then
    // replaced, and the opposite side with an equal amount keeps each pair in balance.
    storage::TransactionLine counter = item_line;
    counter.line_nr = ++line_nr;
    counter.account_id = gain ? books.gain_account : books.loss_account;
    counter.doc_ref = std::nullopt;
    counter.debit_credit = item_debit ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
    t.lines.push_back(std::move(item_line));
    t.lines.push_back(std::move(counter));
  }
  return t;
}

// Returns before `commit` leave the transaction uncommitted, so a booking cannot be stored without
// its marks.
storage::Result<std::optional<RevaluationPosted>> post_revaluation(storage::Connection& conn,
                                                                   std::string_view company_id,
                                                                   std::int32_t year,
                                                                   std::uint8_t period,
                                                                   const core::Date& as_of) {
  // The write lock from the first read: a second revaluation of the period
  // waits and then sees this one's lines.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto items = revalue_open_items(conn, company_id, year, period, as_of.to_string());
  if (!items) return storage::fail(std::move(items.error()));
  // Nothing to book is a success with an empty result, not an error.
  if (items->empty()) return std::nullopt;

  RevaluationBooks books;
  books.gain_account = storage::setting_get(conn, company_id, "fx_gain_account", "80090");
  books.loss_account = storage::setting_get(conn, company_id, "fx_loss_account", "40090");
  books.journal_id = storage::setting_get(conn, company_id, "fx_journal_id", "MEMO");
  // The same setting and default as in `revalue_open_items`, read again inside the same
  // transaction, so the booking is in the currency the items were valued in.
  books.base_currency = storage::setting_get(conn, company_id, "base_currency", "EUR");

  RevaluationPosted posted;
  posted.count = items->size();
  for (const RevaluationItem& item : *items) {
    // The reference picks the total to add to: deltas 30, -10 and 5 give a gain of 35 and a loss
    // of 10. A sum that does not fit ends the run before anything is inserted.
    core::Decimal& total = item.delta.is_positive() ? posted.total_gain : posted.total_loss;
    auto sum = total.checked_add(item.delta.abs());
    if (!sum) return storage::fail(DomainError::validation("error.currency.amount_out_of_range"));
    total = *sum;
  }
  const storage::Transaction booking =
      build_revaluation_booking(company_id, year, period, as_of, *items, books);
  // This validation and the period test below come before the insert, because the storage layer is
  // called directly here.
  if (auto valid = storage::validate_transaction(booking); !valid) {
    return storage::fail(std::move(valid.error()));
  }
  if (auto open = journal::check_period_open(conn, company_id, year, period); !open) {
    return storage::fail(std::move(open.error()));
  }
  auto id = storage::insert_transaction_in_scope(conn, booking);
  if (!id) return storage::fail(std::move(id.error()));
  for (std::size_t k = 0; k < items->size(); ++k) {
    auto marked = conn.execute(
        "INSERT INTO revaluation_lines (company_id, transaction_id, line_nr, currency) "
        "VALUES (?1, ?2, ?3, ?4)",
        {std::string(company_id), *id, static_cast<std::int64_t>(2 * k + 1), (*items)[k].currency});
    if (!marked) return storage::fail(std::move(marked.error()));
  }
  if (auto done = tx->commit(); !done) return storage::fail(std::move(done.error()));
  posted.transaction_id = *id;
  return posted;
}

}  // namespace tallvane::api::routes::currency
