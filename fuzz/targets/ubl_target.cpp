// Received UBL invoices through the reader and the draft, as an upload reaches
// them. A refusal is one of the reader's three kinds with its text; a read
// document has its number and supplier, amounts that print back to themselves
// and real dates, reads the same again, and gives a draft whose sides balance
// and whose amounts are never below zero.
#include <string>

#include "einvoicing/peppol_draft.hpp"
#include "einvoicing/ubl_reader.hpp"
#include "fuzz_support.hpp"

namespace tallvane::fuzz {
namespace {

void check_ubl_refusal(const einvoicing::UblReadError& e) {
  const std::string text = e.message();
  using Kind = einvoicing::UblReadError::Kind;
  const std::string_view prefix = e.kind == Kind::Xml             ? "XML-parsefout: "
                                  : e.kind == Kind::InvalidNumber ? "Ongeldig getal: "
                                                                  : "Ontbrekend veld: ";
  fuzz_check(text.starts_with(prefix), "ubl: a refusal without its coded text", text);
  if (e.kind == Kind::MissingField) {
    fuzz_check(e.detail == "ID" || e.detail == "AccountingSupplierParty/Party/PartyName",
               "ubl: an unknown missing field", e.detail);
  }
}

void check_ubl_draft(const einvoicing::UblDocument& doc) {
  const einvoicing::PeppolDraft draft =
      einvoicing::build_peppol_draft(doc, einvoicing::DraftAccounts{}, std::nullopt);
  fuzz_check(!draft.lines.empty() && draft.lines.back().kind == einvoicing::DraftLineKind::Creditor,
             "ubl", "the draft does not end with its creditor line");
  std::optional<core::Decimal> debit = core::Decimal();
  std::optional<core::Decimal> credit = core::Decimal();
  for (const einvoicing::DraftLine& l : draft.lines) {
    fuzz_check(l.amount >= core::Decimal(), "ubl", "a draft amount below zero");
    check_decimal_round_trip(l.amount, "draft amount");
    std::optional<core::Decimal>& side = l.debit_credit == "Debit" ? debit : credit;
    if (side) side = side->checked_add(l.amount);
  }
  // Sums past the decimal's range cannot be compared.
  if (debit && credit) fuzz_check(*debit == *credit, "ubl", "the draft does not balance");
}

}  // namespace

int fuzz_ubl(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  auto read = einvoicing::read_ubl_document(bytes);
  if (!read) {
    check_ubl_refusal(read.error());
    return 0;
  }
  const einvoicing::UblDocument& doc = *read;
  fuzz_check(!doc.invoice_id.empty() && !doc.supplier_name.empty(), "ubl",
             "read without number or supplier");
  for (const core::Decimal* d : {&doc.payable_amount, &doc.tax_exclusive_amount, &doc.tax_amount}) {
    check_decimal_round_trip(*d, "document amount");
  }
  for (const auto* d : {&doc.allowance_total_amount, &doc.charge_total_amount, &doc.prepaid_amount,
                        &doc.payable_rounding_amount}) {
    if (*d) check_decimal_round_trip(**d, "document total");
  }
  for (const einvoicing::UblLine& l : doc.lines) {
    check_decimal_round_trip(l.quantity, "line quantity");
    check_decimal_round_trip(l.net_amount, "line amount");
    if (l.vat_percent) check_decimal_round_trip(*l.vat_percent, "line percent");
  }
  if (doc.issue_date) check_real_date(*doc.issue_date, "issue date");
  if (doc.due_date) check_real_date(*doc.due_date, "due date");
  auto again = einvoicing::read_ubl_document(bytes);
  fuzz_check(again.has_value() && *again == doc, "ubl", "a second read differs");
  check_ubl_draft(doc);
  return 0;
}

}  // namespace tallvane::fuzz
