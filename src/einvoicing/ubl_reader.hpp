// einvoicing::read_ubl_document — a received UBL 2.1 Invoice or CreditNote
// read into one plain record: the document's number and kind, dates,
// currency, the supplier as it names itself, the totals a purchase booking
// needs, the lines and the embedded documents. Pure: bytes in, a record or the
// first refusal out; no database, file or network. Thread-safety: none needed.
//
// One pass over core::xml::Reader events (local names, no namespaces, empty
// elements as their own event, text trimmed at both ends, checked UTF-8, input
// allowed to end with elements open). No schema check and no check that the
// amounts add up: the draft booking balances what the document says.
//
// Where a field comes from. The document's dates, currency, buyer reference
// and note are the root element's own children only, so the date of a billing
// reference or the note of the payment terms never stands in for the
// document's. The totals are `LegalMonetaryTotal` children; the tax is the
// first non-zero `TaxTotal/TaxAmount` in the document's currency (a second
// `TaxTotal` in the accounting currency is not the document's tax). Supplier
// name, VAT number and registration number count only inside
// `AccountingSupplierParty`. Nothing of a line counts at document level.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"

namespace tallvane::einvoicing {

struct UblLine {
  std::string line_id;
  std::string description;
  core::Decimal quantity = core::Decimal::from_int(1);
  core::Decimal net_amount;
  std::optional<core::Decimal> vat_percent;
  bool operator==(const UblLine&) const = default;
};

struct UblAttachment {
  // Base64 text as written (trimmed), not decoded.
  std::string content;
  std::optional<std::string> filename;
  std::optional<std::string> mime_code;
  bool operator==(const UblAttachment&) const = default;
};

// A rate the document states between two currencies (`TaxExchangeRate`,
// `PricingExchangeRate`, `PaymentExchangeRate`…): one unit of `source` is
// `rate` units of `target`, or 1 / `rate` when the operator is "Divide".
struct UblExchangeRate {
  std::string source;
  std::string target;
  std::optional<core::Decimal> rate;
  bool divide = false;
  bool operator==(const UblExchangeRate&) const = default;
};

// A document-level tax total in another currency than the document's (the
// VAT in the buyer's accounting currency).
struct UblTaxInCurrency {
  std::string currency;
  core::Decimal amount;
  bool operator==(const UblTaxInCurrency&) const = default;
};

struct UblDocument {
  std::string invoice_id;
  bool is_credit_note = false;
  std::optional<core::Date> issue_date;
  std::optional<core::Date> due_date;
  std::string currency = "EUR";
  std::string supplier_name;
  std::optional<std::string> supplier_vat_id;
  std::optional<std::string> supplier_reg_number;
  // The country code of the supplier's postal address, as written.
  std::optional<std::string> supplier_country;
  std::optional<std::string> buyer_reference;
  core::Decimal payable_amount;
  core::Decimal tax_exclusive_amount;
  core::Decimal tax_amount;
  // The other document-level totals, so a draft can account for every
  // amount between the lines and the payable amount.
  std::optional<core::Decimal> allowance_total_amount;
  std::optional<core::Decimal> charge_total_amount;
  std::optional<core::Decimal> prepaid_amount;
  std::optional<core::Decimal> payable_rounding_amount;
  std::optional<std::string> note;
  // `TaxCurrencyCode`, as written.
  std::optional<std::string> tax_currency;
  std::vector<UblExchangeRate> exchange_rates;
  // The first non-zero tax total of each other currency, in document order.
  std::vector<UblTaxInCurrency> taxes_in_other_currencies;
  std::vector<UblLine> lines;
  std::vector<UblAttachment> attachments;
  bool operator==(const UblDocument&) const = default;
};

struct UblReadError {
  enum class Kind : std::uint8_t { Xml, InvalidNumber, MissingField };
  Kind kind = Kind::Xml;
  std::string detail;
  // "XML-parsefout: …", "Ongeldig getal: …" or "Ontbrekend veld: …".
  std::string message() const;
  bool operator==(const UblReadError&) const = default;
};

// The largest document read; the upload's own body limit is lower.
inline constexpr std::size_t kMaxUblDocumentBytes = std::size_t{8} << 20;

std::expected<UblDocument, UblReadError> read_ubl_document(std::string_view bytes);

// Plain notation only, white space at both ends ignored: an optional sign,
// digits, an optional point and fraction digits. No comma, no exponent, no
// digit separators. The refusal carries the text untrimmed.
std::expected<core::Decimal, UblReadError> parse_ubl_amount(std::string_view text);

}  // namespace tallvane::einvoicing
