// The XML text of a UblInvoice: a UBL 2.1 Invoice (type 380) or CreditNote
// (type 381) meeting EN 16931 and the Peppol billing profile. Written as plain
// text in one pass; characters XML 1.0 forbids are never written.
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "einvoicing/ubl_invoice.hpp"

namespace tallvane::einvoicing {

std::string write_ubl_invoice(const UblInvoice& invoice);

}  // namespace tallvane::einvoicing
