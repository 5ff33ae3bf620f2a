/*
 * Converts bookings and their lines between records, JSON and database rows. A booking row and its
 * line rows are read by separate functions; the caller attaches the lines and then calls
 * settle_stored_currency, which needs them to decide what a stored "EUR" means. Dates from JSON
 * and from the database go through the same parser, so both sources accept the same texts. Row
 * readers return the first error they meet, except for a few booking columns read tolerantly,
 * where an unusable value becomes an absent one.
 */
#include "storage/records/transaction.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::storage {

void to_json(nlohmann::ordered_json& j, const TransactionLine& r) {
  j = nlohmann::ordered_json::object();
  j["line_nr"] = r.line_nr;
  j["account_id"] = r.account_id;
  core::json::set_or_null(j, "doc_ref", r.doc_ref);
  j["effective_date"] = r.effective_date.to_string();
  j["description"] = r.description;
  // Amounts go out as text, not as JSON numbers, so that an exact decimal does not pass through a
  // binary floating-point value in the reader.
  j["amount"] = r.amount.to_string();
  j["debit_credit"] = std::string(to_string(r.debit_credit));
  core::json::set_or_null(j, "relation_id", r.relation_id);
  core::json::set_or_null(j, "invoice_ref", r.invoice_ref);
  // Unlike the null-when-absent members above, the key is left out altogether when there is no
  // base amount.
  if (r.base_amount) j["base_amount"] = r.base_amount->to_string();
}

void to_json(nlohmann::ordered_json& j, const Transaction& r) {
  j = nlohmann::ordered_json::object();
  j["company_id"] = r.company_id;
  j["id"] = r.id;
  j["journal_id"] = r.journal_id;
  j["description"] = r.description;
  j["period_number"] = r.period_number;
  j["fiscal_year"] = r.fiscal_year;
  j["date"] = r.date.to_string();
  // The reference points into j's member vector, and adding a key may reallocate that vector. The
  // loop must finish before currency, exchange_rate or reverses_id is added below.
  auto& lines = j["lines"] = nlohmann::ordered_json::array();
  for (const TransactionLine& line : r.lines) lines.push_back(line);
  core::json::set_if_present(j, "currency", r.currency);
  if (r.exchange_rate) j["exchange_rate"] = r.exchange_rate->to_string();
  core::json::set_if_present(j, "reverses_id", r.reverses_id);
}

// Passed to the record readers as the converter for date members, and declared in the header so
// that other records can use it too.
core::json::Result<core::Date> read_date_json(core::json::Value v) {
  return core::json::read_parsed_string<core::Date>(v, "a formatted date string",
                                                    columns::parse_date);
}

core::json::Result<TransactionLine> read_json(core::json::Value v,
                                              core::json::Tag<TransactionLine>) {
  TransactionLine r;
  core::json::RecordReader reader("TransactionLine");
  reader.required("line_nr", r.line_nr);
  reader.required("account_id", r.account_id);
  reader.optional("doc_ref", r.doc_ref);
  reader.required("effective_date", r.effective_date, read_date_json);
  reader.required("description", r.description);
  reader.required("amount", r.amount);
  reader.required("debit_credit", r.debit_credit);
  reader.optional("relation_id", r.relation_id);
  reader.optional("invoice_ref", r.invoice_ref);
  // Optional here because to_json omits it, so a line written without a base amount reads back
  // without one.
  reader.optional("base_amount", r.base_amount);
  return reader.read(v, r);
}

core::json::Result<Transaction> read_json(core::json::Value v, core::json::Tag<Transaction>) {
  Transaction r;
  core::json::RecordReader reader("Transaction");
  reader.required("company_id", r.company_id);
  reader.required("id", r.id);
  reader.required("journal_id", r.journal_id);
  reader.required("description", r.description);
  reader.required("period_number", r.period_number);
  reader.required("fiscal_year", r.fiscal_year);
  reader.required("date", r.date, read_date_json);
  reader.required("lines", r.lines);
  reader.optional("currency", r.currency);
  reader.optional("exchange_rate", r.exchange_rate);
  reader.optional("reverses_id", r.reverses_id);
  return reader.read(v, r);
}

namespace {

// Two kinds of failure leave here: a column that cannot be read as text keeps its own error, while
// text that is no date becomes a storage error carrying the parser's message.
Result<core::Date> stored_date(const Row& row, std::string_view column) {
  auto text = columns::required_text(row, column);
  if (!text) return fail(text.error());
  auto date = columns::parse_date(*text);
  if (!date) return fail(DomainError::storage(fmt::format("Invalid date in DB: {}", date.error())));
  return *date;
}

}  // namespace

// Columns are read in a fixed order with the date first, so a row with several bad columns reports
// only the earliest one in this sequence.
Result<Transaction> transaction_from_row(const Row& row) {
  Transaction r;
  auto date = stored_date(row, "date");
  if (!date) return fail(date.error());
  r.date = *date;

  auto period = columns::required_int(row, "period_number");
  if (!period) return fail(period.error());
  // The integer read from the row is wider than the 8-bit member, so it is narrowed explicitly
  // here.
  r.period_number = columns::low_byte(*period);
  auto year = columns::required_int(row, "fiscal_year");
  if (!year) return fail(year.error());
  r.fiscal_year = static_cast<std::int32_t>(*year);

  // Both a missing value and an empty text leave currency absent, which stands for the company's
  // base currency. "USD" is kept as "USD", and "EUR" is kept for now, since the lines needed to
  // judge it are not loaded yet.
  if (auto currency = columns::tolerant_text(row, "currency"); currency && !currency->empty()) {
    r.currency = std::move(*currency);
  }
  // The tolerant readers return a plain optional with no error to check, so a problem in these two
  // columns does not stop the booking from loading.
  r.exchange_rate = columns::tolerant_decimal(row, "exchange_rate");
  r.reverses_id = columns::tolerant_int(row, "reverses_id");

  auto company = columns::required_text(row, "company_id");
  if (!company) return fail(company.error());
  r.company_id = std::move(*company);
  auto id = columns::required_int(row, "id");
  if (!id) return fail(id.error());
  r.id = *id;
  auto journal = columns::required_text(row, "journal_id");
  if (!journal) return fail(journal.error());
  r.journal_id = std::move(*journal);
  auto description = columns::required_text(row, "description");
  if (!description) return fail(description.error());
  r.description = std::move(*description);
  return r;
}

// Amount, side and date are converted first, as these can hold text that is present but not valid;
// the plain columns follow.
Result<TransactionLine> transaction_line_from_row(const Row& row) {
  TransactionLine r;
  auto amount_text = columns::required_text(row, "amount");
  if (!amount_text) return fail(amount_text.error());
  auto amount = core::Decimal::parse(*amount_text);
  if (!amount) {
    return fail(DomainError::storage(fmt::format("Invalid amount in DB: {}", amount.error())));
  }
  r.amount = *amount;

  auto side_text = columns::required_text(row, "debit_credit");
  if (!side_text) return fail(side_text.error());
  auto side = debit_credit_from(*side_text);
  // The message quotes the stored text itself, because debit_credit_from gives no error text of
  // its own to pass on.
  if (!side) return fail(DomainError::storage(fmt::format("Invalid debit_credit: {}", *side_text)));
  r.debit_credit = *side;

  auto date = stored_date(row, "effective_date");
  if (!date) return fail(date.error());
  r.effective_date = *date;

  // Nothing stored or an empty text means no base amount. Only text that is present and fails to
  // parse is an error, in contrast to exchange_rate on the booking.
  if (auto base = columns::tolerant_text(row, "base_amount"); base && !base->empty()) {
    auto parsed = core::Decimal::parse(*base);
    if (!parsed) {
      return fail(
          DomainError::storage(fmt::format("Invalid base_amount in DB: {}", parsed.error())));
    }
    r.base_amount = *parsed;
  }

  auto line_nr = columns::required_int(row, "line_nr");
  if (!line_nr) return fail(line_nr.error());
  r.line_nr = *line_nr;
  auto account = columns::required_text(row, "account_id");
  if (!account) return fail(account.error());
  r.account_id = std::move(*account);
  auto doc_ref = columns::optional_text(row, "doc_ref");
  if (!doc_ref) return fail(doc_ref.error());
  r.doc_ref = std::move(*doc_ref);
  auto description = columns::required_text(row, "description");
  if (!description) return fail(description.error());
  r.description = std::move(*description);
  auto relation = columns::optional_text(row, "relation_id");
  if (!relation) return fail(relation.error());
  r.relation_id = std::move(*relation);
  auto invoice = columns::optional_text(row, "invoice_ref");
  if (!invoice) return fail(invoice.error());
  r.invoice_ref = std::move(*invoice);
  return r;
}

// Must run after the lines are attached: with an empty list no line shows a base amount, so a true
// euro booking without a rate would lose its currency.
void settle_stored_currency(Transaction& t) {
  // An absent currency also compares unequal to "EUR" and returns here, so a second call changes
  // nothing.
  if (t.currency != "EUR" || t.exchange_rate) return;
  // One line is enough. A "EUR" booking without a rate whose two lines have no base amount becomes
  // a base-currency booking; if either line has base amount 100.00, it stays "EUR".
  if (std::ranges::any_of(t.lines, [](const TransactionLine& l) { return l.base_amount.has_value(); })) return;
  t.currency.reset();
}

}  // namespace tallvane::storage
