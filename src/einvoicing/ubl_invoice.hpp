// The UBL 2.1 invoice of one booked sale: the booking, the customer, the
// company and its settings gathered into a UblInvoice, then written as XML
// (ubl_writer.hpp). Nothing is stored or numbered: the document is made
// afresh from what is booked at the moment of asking.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::einvoicing {

// One party of the invoice: the company itself (supplier) or the customer.
// Blank optional fields are left out of the document, never written empty.
struct UblParty {
  std::string name;
  std::string country = "NL";  // ISO 3166-1 alpha-2
  std::optional<std::string> vat_id;
  std::optional<std::string> kvk_number;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> email;
  std::optional<std::string> iban;  // supplier only
};

// Zero-VAT categories: Z zero rate at home, G export outside the EU, K
// intra-community supply to a customer with a VAT number.
enum class UblTaxCategory : std::uint8_t { Standard, Zero, Export, IntraCommunity };

// One rate of the invoice: its own tax subtotal and its own invoice line.
// Amounts are in the document currency, already rounded to cents.
struct UblTaxLine {
  UblTaxCategory category = UblTaxCategory::Standard;
  core::Decimal percent;
  core::Decimal taxable_amount;
  core::Decimal tax_amount;
  // The same in the tax currency when the document is in another currency
  // (the second tax total); taken from the VAT lines' base amounts.
  std::optional<core::Decimal> tax_amount_base;
};

struct UblInvoice {
  std::string invoice_id;
  bool is_credit_note = false;
  // The invoice a credit note corrects (its BillingReference).
  std::optional<std::string> billing_reference;
  // The sale's own currency (the booking's, else the company's base
  // currency) and the currency its VAT is accounted in: the company's base
  // currency, in which the books hold the VAT lines' base amounts.
  std::string currency = "EUR";
  std::string tax_currency = "EUR";
  std::string note;
  std::string buyer_reference;  // the customer's relation id
  UblParty supplier;
  UblParty customer;
  core::Date issue_date;
  core::Date due_date;
  std::vector<UblTaxLine> tax_lines;  // one per rate, at least one
  // The booked receivable; the difference from the written total, under
  // 1.00, goes out as the payable rounding amount.
  core::Decimal payable_amount;
};

// The VAT booked at one rate, in the document currency (and in the tax
// currency for a document in another currency).
struct UblRateSum {
  core::Decimal percent;
  core::Decimal vat;
  std::optional<core::Decimal> vat_base;
};

// One revenue line of the sale: credit less debit (a credit note's negated),
// with the account it is booked on.
struct UblRevenueLine {
  std::string account;
  core::Decimal amount;
};

// The breakdown of the sale over its rates. Every revenue line is attributed
// to one rate (or to zero VAT), so a rate's taxable amount is the sum of its
// lines and its booked VAT lies within the recipients' tolerance (under 1.00)
// of taxable x rate; every rate with VAT gets at least one line. Preferred,
// in this order: all lines of an account at one rate; VAT that rounding
// alone explains (a cent per line); the lines and rates in booking order.
// Revenue no rate takes is one zero-VAT line of `zero_category`. Without any
// attribution that explains the booked VAT:
// "error.ubl.vat_does_not_fit_revenue|vat=<rate>:<vat>,…&revenue=<total>".
// Lines come out by rate, the zero-VAT line last; amounts in cents.
storage::Result<std::vector<UblTaxLine>> ubl_tax_lines(
    const std::vector<UblRevenueLine>& revenue, const std::vector<UblRateSum>& rates,
    UblTaxCategory zero_category);

struct UblFile {
  std::string file_name;
  std::string xml;
};

// The file name and XML text of the invoice (or credit note) of transaction
// `transaction_id` of `company`. Refusals are coded Validation errors
// ("error.ubl.…"); data a recipient's checks require and the books lack is
// "error.ubl.missing_data|item=…".
storage::Result<UblFile> build_ubl_invoice(storage::Connection& conn, std::string_view company,
                                           std::int64_t transaction_id);

// The invoice record build_ubl_invoice writes, with the same refusals.
storage::Result<UblInvoice> load_ubl_invoice(storage::Connection& conn, std::string_view company,
                                             std::int64_t transaction_id);

// The company's own setting, empty when it has none (never company
// `default`'s value).
std::string get_ubl_setting(storage::Connection& conn, std::string_view company,
                            std::string_view key);

// Same number of characters; every one that is not an ASCII letter, digit or
// hyphen becomes "_" (a multi-byte UTF-8 character counts as one).
std::string sanitize_file_stem(std::string_view text);

}  // namespace tallvane::einvoicing
