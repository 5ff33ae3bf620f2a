// einvoicing::prepare_peppol_draft — a received UBL document turned into what
// a purchase booking needs, for review: the supplier matched among the
// company's relations (else a proposal), and a draft booking that balances.
// Nothing is written. Thread-safety: any thread; reads through the pool.
//
// The draft's lines: one expense line per document line; the document's
// allowances and charges, on the expense account; the VAT; a rounding amount;
// the creditor line for the payable amount; a prepaid amount on the creditor
// account. An invoice puts expenses and VAT on the debit side, a credit note
// on the credit side; an amount below zero goes to the other side as its
// absolute value, so a negative invoice books as a credit. When the document's
// own figures do not add up, one line "Verschil in document" on the expense
// account shows the difference, so the draft always balances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "einvoicing/ubl_reader.hpp"
#include "storage/db.hpp"

namespace tallvane::einvoicing {

// The journal and accounts a draft books to, each one the company has, so
// the draft books as it stands in a company of any built-in chart. An
// account setting (`default_debit_account`, `default_vat_input_account`,
// `default_creditor_account`: the company's value, else company `default`'s)
// wins when it names an account of the company's chart. Else: the chart's
// general expense account; the input-VAT account of the document's rate (its
// VAT codes, else the chart's), and without any input-VAT account the VAT is
// a cost on the expense account; the chart's creditors account. The journal
// is the company's purchase journal.
//
// VAT a foreign supplier charges (its own country's, see charges_foreign_vat)
// cannot be reclaimed in the Dutch return: it goes to the account the setting
// `default_foreign_vat_account` names when the chart has it, else with the
// cost on the expense account; never to an input-VAT account by itself.
struct DraftAccounts {
  std::string expense = "44999";
  std::string vat = "15030";
  std::string creditor = "16000";
  std::string journal = "INKOOP";
  // False for a foreign supplier's VAT: the VAT line is then a cost.
  bool vat_reclaimable = true;
};

enum class DraftLineKind : std::uint8_t { Expense, Vat, Creditor };

struct DraftLine {
  DraftLineKind kind = DraftLineKind::Expense;
  std::int64_t line_nr = 0;
  std::string account_id;
  std::string description;
  core::Decimal amount;  // never below zero
  std::string debit_credit;
  std::optional<core::Decimal> vat_percent;  // expense lines
  std::optional<std::string> relation_id;    // creditor lines
  std::string invoice_ref;                   // creditor lines
  // Creditor lines of a supplier that is no relation: the supplier's name,
  // which keeps its invoice an item of its own (two suppliers may use one
  // number) and lets its payment find it.
  std::optional<std::string> doc_ref;
  // The amount in the company's currency, where the document states a rate.
  std::optional<core::Decimal> base_amount;
  bool operator==(const DraftLine&) const = default;
};

struct PeppolDraft {
  std::string journal_id_suggestion = "INKOOP";
  std::string description;
  std::optional<core::Date> date;
  std::optional<core::Date> due_date;
  // The document's currency (upper-cased), so that the draft booked as it
  // stands is stored in it; with the rate to the company's currency when the
  // document states one, and then every line's base amount at that rate (the
  // VAT line the document's own figure in that currency where it gives one,
  // the creditor line what balances the others). Without a rate the booking
  // takes the stored rate of the date, or refuses, naming the currency.
  std::string currency = "EUR";
  std::optional<core::Decimal> exchange_rate;
  std::vector<DraftLine> lines;
};

struct SupplierMatch {
  std::string id;
  std::string name;
};

struct PeppolUpload {
  UblDocument document;
  std::optional<SupplierMatch> matched_relation;
  PeppolDraft draft;
};

// The document's VAT number among the company's relations (exact), else its
// supplier name (ASCII case folded). A failed read counts as no match.
std::optional<SupplierMatch> match_supplier(storage::Connection& conn, std::string_view company_id,
                                            const UblDocument& document);

// The rate the draft's VAT line stands for: the highest rate of its lines.
std::optional<core::Decimal> document_vat_rate(const UblDocument& document);

// Whether the document's VAT is another country's: the country of the
// supplier's VAT number (its two leading letters; "EL" is Greece), else of
// its postal address, known and not "NL". A supplier of unknown country
// counts as Dutch.
bool charges_foreign_vat(const UblDocument& document);

DraftAccounts read_draft_accounts(storage::Connection& conn, std::string_view company_id,
                                  const std::optional<core::Decimal>& vat_rate,
                                  bool foreign_vat = false);

// The rate from the document's currency to `base_currency` that the document
// states (directly, or as the inverse of the opposite rate, to 8 decimals);
// none for a document in `base_currency` or without such a rate.
std::optional<core::Decimal> document_exchange_rate(const UblDocument& document,
                                                    std::string_view base_currency);

// Pure: the draft of `document` on `accounts`, the creditor lines naming
// `relation_id`, for a company whose currency is `base_currency`.
PeppolDraft build_peppol_draft(const UblDocument& document, const DraftAccounts& accounts,
                               const std::optional<std::string>& relation_id,
                               std::string_view base_currency = "EUR");

// Match, accounts and draft on one pooled connection; a connection that cannot
// be had counts as no match and no settings.
PeppolUpload prepare_peppol_draft(storage::Pool& pool, std::string_view company_id,
                                  UblDocument document);

}  // namespace tallvane::einvoicing
