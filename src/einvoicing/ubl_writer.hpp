// The XML text of a UblInvoice: a UBL 2.1 Invoice (type 380) or CreditNote
// (type 381) meeting EN 16931 and the Peppol billing profile. Written as plain
// text in one pass; characters XML 1.0 forbids are never written.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "einvoicing/ubl_invoice.hpp"

namespace tallvane::einvoicing {

std::string write_ubl_invoice(const UblInvoice& invoice);

// An amount as the document writes it: half-even to cents, exactly two
// decimals ("0.00", "1234.50", "-0.13").
std::string ubl_amount(const core::Decimal& amount);

// A party's electronic address: its KvK number under 0106 for a Dutch party
// that has one, else its VAT number under its country's scheme; none when
// neither applies.
struct UblEndpoint {
  std::string scheme;
  std::string id;
};
std::optional<UblEndpoint> ubl_endpoint(const UblParty& party);

// The document's totals as written: each amount rounded half-even to cents
// first, the sums taken of the rounded amounts; `rounding` is the payable
// amount less the tax-inclusive total.
struct UblTotals {
  core::Decimal line_extension;
  core::Decimal tax;
  core::Decimal tax_base;  // in the tax currency
  core::Decimal tax_inclusive;
  core::Decimal payable;
  core::Decimal rounding;
};
UblTotals ubl_totals(const UblInvoice& invoice);

}  // namespace tallvane::einvoicing
