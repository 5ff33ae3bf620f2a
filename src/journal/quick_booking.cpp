/*
 * Turns one amount that includes VAT into a booking of two or three lines. The input is checked
 * and split first, then the VAT account is looked up, then the lines are added and the transaction
 * goes to book_transaction. Input with several faults is refused for the first one met in that
 * order. Nothing is written before book_transaction, so an earlier return leaves the books as they
 * were.
 */
#include "journal/quick_booking.hpp"

#include <utility>

#include "journal/booking_rules.hpp"
#include "journal/booking_service.hpp"

namespace tallvane::journal {

namespace {

using core::Decimal;
using storage::DebitCredit;
using storage::DomainError;

DomainError quickbook_error(std::string_view reason) {
  return DomainError::validation("error.quickbook." + std::string(reason));
}

// The VAT account of a VAT code with this rate on the date: its own rate or
// that of a rate period valid on the date. Ordered so the same code wins
// every time.
storage::Result<std::optional<std::string>> quick_vat_account(storage::Connection& conn,
                                                              std::string_view company,
                                                              bool expense, std::string_view date,
                                                              std::uint8_t rate) {
  // A column name cannot be bound as a parameter, so it is joined into the text; it is one of
  // these two literals, not input.
  const std::string column = expense ? "to_claim_account_id" : "to_pay_account_id";
  const std::string sql =
      "SELECT vc." + column +
      " AS acc FROM vat_codes vc LEFT JOIN vat_rate_periods vrp ON vrp.company_id = "
      "vc.company_id AND vrp.vat_code_id = vc.id AND date(?2) BETWEEN date(vrp.valid_from) AND "
      "COALESCE(date(vrp.valid_to), date('9999-12-31')) WHERE vc.company_id = ?1 AND ( "
      "CAST(vrp.rate AS REAL) = ?3 OR CAST(vc.rate AS REAL) = ?3 ) AND vc." +
      column + " IS NOT NULL ORDER BY vc.id LIMIT 1";
  // The rate is bound as a double to match the REAL casts in the query, so a stored "21" and
  // "21.00" both equal 21.
  auto row =
      conn.query_one(sql, {std::string(company), std::string(date), static_cast<double>(rate)});
  if (!row) return std::unexpected(std::move(row.error()));
  // No matching row is a success with an empty value, which quick_book tells apart from a failed
  // query.
  if (!*row) return std::optional<std::string>();
  return (*row)->text(0);
}

}  // namespace

storage::Result<QuickBooked> quick_book(storage::Pool& pool, std::string_view company_id,
                                        const QuickBookingInput& input,
                                        std::optional<std::string> requester) {
  auto gross = Decimal::parse(input.amount_inc_vat);
  if (!gross) return std::unexpected(quickbook_error("invalid_amount"));
  if (!gross->is_positive()) return std::unexpected(quickbook_error("amount_zero"));
  // 30 itself passes; the type is unsigned, so there is no lower bound to test.
  if (input.vat_rate > 30) return std::unexpected(quickbook_error("vat_rate_too_high"));
  auto date = core::Date::parse(input.date);
  if (!date) return std::unexpected(quickbook_error("invalid_date"));
  auto split = split_vat_inclusive(*gross, input.vat_rate);
  if (!split) return std::unexpected(quickbook_error("invalid_amount"));
  // VAT comes first, then net: 121.00 at 21 percent is 21.00 VAT and 100.00 net.
  const auto [vat, net] = *split;
  const bool expense = input.expense;
  storage::Transaction t;
  std::optional<std::string> vat_account;
  {
    // The connection lives in this block, so it is gone before book_transaction is given the same
    // pool.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (vat.is_positive()) {
      auto found = quick_vat_account(**conn, company_id, expense, input.date, input.vat_rate);
      if (!found) return std::unexpected(std::move(found.error()));
      // Without a VAT account the VAT would land on the cost or revenue
      // account and be missing from the VAT return.
      if (!*found) return std::unexpected(quickbook_error("no_vat_account"));
      vat_account = *found;
    }
  }
  t.company_id = std::string(company_id);
  t.journal_id = expense ? "INKOOP" : "VERKOOP";
  t.description = input.description.value_or(expense ? "Uitgave" : "Inkomst");
  t.date = *date;
  // Lines are numbered from 1 in the order of the calls. Description and date are copied from t,
  // so both must be set before the first call.
  auto add = [&](const std::string& account, DebitCredit side, const Decimal& amount) {
    storage::TransactionLine l;
    l.line_nr = static_cast<std::int64_t>(t.lines.size() + 1);
    l.account_id = account;
    l.debit_credit = side;
    l.amount = amount;
    l.description = t.description;
    l.effective_date = t.date;
    l.relation_id = input.relation_id;
    t.lines.push_back(std::move(l));
  };
  // A purchase of 121.00 at 21 percent debits 100.00 and 21.00 and credits 121.00; a sale swaps
  // the sides. Without VAT the middle figure drops out and two lines remain.
  if (expense) {
    add(input.category_account_id, DebitCredit::Debit, net);
    if (vat_account) add(*vat_account, DebitCredit::Debit, vat);
    add(input.payment_account_id, DebitCredit::Credit, *gross);
  } else {
    add(input.payment_account_id, DebitCredit::Debit, *gross);
    add(input.category_account_id, DebitCredit::Credit, net);
    if (vat_account) add(*vat_account, DebitCredit::Credit, vat);
  }
  // Built by the server: the year and period come from the date; no
  // currency, no duplicate test, no checks; a failed approval pass holds it.
  BookingOptions options;
  options.convert_currency = false;
  options.check_duplicates = false;
  options.derive_period = true;
  options.run_checks = false;
  options.requester = std::move(requester);
  // t is given away here, so the result below is built from the separate vat, net and vat_account.
  auto booked = book_transaction(pool, std::move(t), options);
  if (!booked) return std::unexpected(std::move(booked.error()));
  return QuickBooked{booked->id, vat, net, std::move(vat_account)};
}

}  // namespace tallvane::journal
