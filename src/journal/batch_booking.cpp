/*
 * Builds a balanced booking of two or three lines from one entered amount.
 * batch_row_to_transaction validates the row, splits off the VAT and assembles the lines through
 * entry_line; batch_booking_options gives the options to book the result with. Nothing is stored
 * here, and a fault comes back as text.
 */
#include "journal/batch_booking.hpp"

#include <utility>

#include "core/text.hpp"
#include "journal/booking_rules.hpp"

namespace tallvane::journal {

namespace {

using core::Decimal;
using storage::DebitCredit;
using storage::Transaction;
using storage::TransactionLine;

bool batch_text_blank(std::string_view text) { return core::trim(text).empty(); }

}  // namespace

// The parser's own message is replaced by one fixed text, which batch_row_to_transaction puts
// behind the entered date.
std::expected<core::Date, std::string> parse_entry_date(std::string_view text) {
  auto d = core::Date::parse(text);
  if (!d) return std::unexpected(std::string("input is not a valid %Y-%m-%d date"));
  return *d;
}

// Sets just these six fields; references and relation keep their defaults until the caller fills
// them in.
TransactionLine entry_line(std::int64_t nr, std::string account, Decimal amount, DebitCredit side,
                           std::string description, core::Date date) {
  TransactionLine l;
  l.line_nr = nr;
  l.account_id = std::move(account);
  l.amount = amount;
  l.debit_credit = side;
  l.description = std::move(description);
  l.effective_date = date;
  return l;
}

// The checks run in a fixed order and the first fault ends them. A purchase of 121.00 at 21%
// becomes net 100.00 and VAT 21.00 on the debit side against 121.00 on the credit side.
std::expected<Transaction, std::string> batch_row_to_transaction(std::string_view company_id,
                                                                 const BatchRow& row) {
  auto date = parse_entry_date(row.date);
  if (!date) return std::unexpected("invalid date '" + row.date + "': " + date.error());
  auto amount = Decimal::parse(row.amount);
  if (!amount) return std::unexpected("invalid amount '" + row.amount + "': " + amount.error());
  // The direction of the booking comes from `kind` alone, so a zero or negative amount is refused.
  if (!amount->is_positive()) return std::unexpected(std::string("amount must be positive"));
  if (batch_text_blank(row.journal_id)) return std::unexpected(std::string("journal_id required"));
  if (batch_text_blank(row.expense_account_id)) {
    return std::unexpected(std::string("expense_account_id required"));
  }
  if (batch_text_blank(row.counter_account_id)) {
    return std::unexpected(std::string("counter_account_id required"));
  }
  // Case does not matter, so "Sales" is a sale; a text other than the two sale words is booked as
  // a purchase.
  const std::string kind = core::ascii_lowercase(row.kind.value_or("purchase"));
  const bool sale = kind == "sales" || kind == "verkoop";
  const std::uint8_t rate = row.vat_rate.value_or(0);
  if (rate > kMaxVatRate) {
    return std::unexpected("vat_rate must be between 0 and " + std::to_string(kMaxVatRate));
  }
  Decimal vat;
  Decimal net = *amount;
  std::string vat_account;
  if (rate > 0) {
    // The VAT account is demanded only for a rate above zero; without a rate it is ignored and no
    // VAT line is made.
    if (!row.vat_account_id || batch_text_blank(*row.vat_account_id)) {
      return std::unexpected(std::string("vat_account_id required when vat_rate is set"));
    }
    vat_account = std::string(core::trim(*row.vat_account_id));
    auto split = split_vat_inclusive(*amount, rate);
    if (!split) return std::unexpected(std::string("amount out of range"));
    vat = split->first;
    // Net is the gross less the VAT, so the lines balance exactly.
    net = *amount - vat;
  }
  // Fiscal year and period are not filled in here, which is why batch_booking_options switches
  // `derive_period` on.
  Transaction t;
  t.company_id = std::string(company_id);
  t.journal_id = row.journal_id;
  t.description = row.description;
  t.date = *date;
  const DebitCredit book_side = sale ? DebitCredit::Credit : DebitCredit::Debit;
  const DebitCredit counter_side = sale ? DebitCredit::Debit : DebitCredit::Credit;
  // Counted up as lines are added, so the numbers have no gap: 1, 2, 3 with VAT and 1, 2 without.
  std::int64_t nr = 1;
  TransactionLine net_line =
      entry_line(nr++, row.expense_account_id, net, book_side, row.description, *date);
  net_line.doc_ref = row.invoice_ref;
  t.lines.push_back(std::move(net_line));
  if (rate > 0) {
    t.lines.push_back(
        entry_line(nr++, vat_account, vat, book_side, "BTW " + std::to_string(rate) + "%", *date));
  }
  TransactionLine counter =
      entry_line(nr++, row.counter_account_id, *amount, counter_side, row.description, *date);
  counter.doc_ref = row.invoice_ref;
  t.lines.push_back(std::move(counter));
  // Relation and invoice reference go on every line, the VAT line included, while `doc_ref` is set
  // on the net and counter lines only.
  for (auto& line : t.lines) {
    line.relation_id = row.relation_id;
    line.invoice_ref = row.invoice_ref;
  }
  return t;
}

BookingOptions batch_booking_options(std::optional<std::string> requester) {
  BookingOptions options;
  options.requester = std::move(requester);
  options.convert_currency = false;
  options.check_duplicates = false;
  options.derive_period = true;
  options.run_checks = false;
  return options;
}

}  // namespace tallvane::journal
