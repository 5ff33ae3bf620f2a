#include "einvoicing/peppol_draft.hpp"

#include <utility>

#include "core/text.hpp"
#include "storage/chart_accounts.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/settings.hpp"

namespace tallvane::einvoicing {

namespace {

constexpr std::string_view kDraftDebit = "Debit";
constexpr std::string_view kDraftCredit = "Credit";

// Adds lines in order; a negative amount goes to the other side, and the
// running difference between the sides tells what balances them.
class DraftLines {
 public:
  explicit DraftLines(bool credit_note)
      : first_(credit_note ? kDraftCredit : kDraftDebit),
        second_(credit_note ? kDraftDebit : kDraftCredit) {}

  // `on_first_side`: the side of expenses and VAT (debit on an invoice).
  DraftLine& add(DraftLineKind kind, std::string account, std::string description,
                 const core::Decimal& amount, bool on_first_side) {
    const bool negative = amount < core::Decimal();
    const core::Decimal magnitude = negative ? -amount : amount;
    const bool first = on_first_side != negative;
    DraftLine line;
    line.kind = kind;
    line.line_nr = static_cast<std::int64_t>(lines_.size()) + 1;
    line.account_id = std::move(account);
    line.description = std::move(description);
    line.amount = magnitude;
    line.debit_credit = std::string(first ? first_ : second_);
    track(first ? magnitude : -magnitude);
    lines_.push_back(std::move(line));
    return lines_.back();
  }

  // The first side's total less the second's, or nullopt once a sum overflowed.
  const std::optional<core::Decimal>& difference() const { return difference_; }

  std::vector<DraftLine> take() { return std::move(lines_); }

 private:
  void track(const core::Decimal& signed_amount) {
    if (difference_) difference_ = difference_->checked_add(signed_amount);
  }

  std::string_view first_;
  std::string_view second_;
  std::vector<DraftLine> lines_;
  std::optional<core::Decimal> difference_ = core::Decimal();
};

bool draft_is_zero(const std::optional<core::Decimal>& amount) {
  return !amount || *amount == core::Decimal();
}

}  // namespace

std::optional<SupplierMatch> match_supplier(storage::Connection& conn, std::string_view company_id,
                                            const UblDocument& document) {
  if (document.supplier_vat_id) {
    auto found = storage::find_relation_by_tax_ident(conn, company_id, *document.supplier_vat_id);
    if (found && *found) return SupplierMatch{(*found)->id, (*found)->name};
  }
  auto found = storage::find_relation_by_name(conn, company_id, document.supplier_name);
  if (found && *found) return SupplierMatch{(*found)->id, (*found)->name};
  return std::nullopt;
}

std::optional<core::Decimal> document_vat_rate(const UblDocument& document) {
  std::optional<core::Decimal> rate;
  for (const UblLine& l : document.lines) {
    if (l.vat_percent && (!rate || *l.vat_percent > *rate)) rate = l.vat_percent;
  }
  return rate;
}

bool charges_foreign_vat(const UblDocument& document) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string country;
  if (document.supplier_vat_id) {
    const std::string_view vat_id = core::trim(*document.supplier_vat_id);
    if (vat_id.size() >= 2 && is_letter(vat_id[0]) && is_letter(vat_id[1])) {
      country = core::ascii_uppercase(vat_id.substr(0, 2));
    }
  }
  if (country.empty() && document.supplier_country) {
    country = core::ascii_uppercase(core::trim(*document.supplier_country));
  }
  return !country.empty() && country != "NL";
}

DraftAccounts read_draft_accounts(storage::Connection& conn, std::string_view company_id,
                                  const std::optional<core::Decimal>& vat_rate,
                                  bool foreign_vat) {
  DraftAccounts accounts;
  // The setting's account when the chart has it, else the chart's own, else
  // the setting's value or the built-in one.
  const auto choose = [&](std::string_view key, const std::string& built_in, auto from_chart) {
    std::string saved = storage::setting_get(conn, company_id, key, built_in);
    std::optional<std::string> found =
        storage::account_in_chart_or(conn, company_id, saved, from_chart);
    return found ? *found : saved;
  };
  accounts.journal = storage::chart_purchase_journal(conn, company_id).value_or(accounts.journal);
  accounts.expense = choose("default_debit_account", accounts.expense, [&] {
    return storage::chart_general_expense_account(conn, company_id);
  });
  if (foreign_vat) {
    // Not the Dutch return's to reclaim: the company's own account for it, else a cost.
    accounts.vat = choose("default_foreign_vat_account", accounts.expense,
                          [&] { return std::optional<std::string>(accounts.expense); });
    accounts.vat_reclaimable = false;
  } else {
    accounts.vat = choose("default_vat_input_account", accounts.vat, [&] {
      // A chart without an input-VAT account cannot claim it: a cost.
      return std::optional<std::string>(
          storage::chart_input_vat_account(conn, company_id, vat_rate).value_or(accounts.expense));
    });
  }
  accounts.creditor = choose("default_creditor_account", accounts.creditor, [&] {
    return storage::chart_creditor_account(conn, company_id);
  });
  return accounts;
}

PeppolDraft build_peppol_draft(const UblDocument& document, const DraftAccounts& accounts,
                               const std::optional<std::string>& relation_id) {
  PeppolDraft draft;
  draft.journal_id_suggestion = accounts.journal;
  // U+2014 between the supplier and the number.
  draft.description = std::string(document.is_credit_note ? "Creditnota" : "Factuur") + ": " +
                      document.supplier_name + " \u2014 " + document.invoice_id;
  draft.date = document.issue_date;
  draft.due_date = document.due_date;

  DraftLines lines(document.is_credit_note);
  for (const UblLine& l : document.lines) {
    lines.add(DraftLineKind::Expense, accounts.expense, l.description, l.net_amount, true)
        .vat_percent = l.vat_percent;
  }
  if (!draft_is_zero(document.allowance_total_amount)) {
    lines.add(DraftLineKind::Expense, accounts.expense, "Korting op factuur",
              *document.allowance_total_amount, false);
  }
  if (!draft_is_zero(document.charge_total_amount)) {
    lines.add(DraftLineKind::Expense, accounts.expense, "Toeslag op factuur",
              *document.charge_total_amount, true);
  }
  if (document.tax_amount != core::Decimal()) {
    lines.add(DraftLineKind::Vat, accounts.vat,
              accounts.vat_reclaimable ? "BTW voorbelasting" : "Buitenlandse BTW (niet aftrekbaar)",
              document.tax_amount, true);
  }
  if (!draft_is_zero(document.payable_rounding_amount)) {
    lines.add(DraftLineKind::Expense, accounts.expense, "Afronding",
              *document.payable_rounding_amount, true);
  }
  const auto creditor_line = [&](std::string description, const core::Decimal& amount) {
    DraftLine& line = lines.add(DraftLineKind::Creditor, accounts.creditor, std::move(description),
                                amount, false);
    line.relation_id = relation_id;
    line.invoice_ref = document.invoice_id;
  };
  if (!draft_is_zero(document.prepaid_amount)) {
    creditor_line("Vooruitbetaald: " + document.supplier_name, *document.prepaid_amount);
  }
  // The difference, placed before the creditor line so that one stays last.
  const std::optional<core::Decimal> before_payable = lines.difference();
  if (before_payable) {
    if (auto rest = before_payable->checked_sub(document.payable_amount);
        rest && *rest != core::Decimal()) {
      lines.add(DraftLineKind::Expense, accounts.expense, "Verschil in document", -*rest, true);
    }
  }
  creditor_line("Crediteur: " + document.supplier_name, document.payable_amount);
  draft.lines = lines.take();
  return draft;
}

PeppolUpload prepare_peppol_draft(storage::Pool& pool, std::string_view company_id,
                                  UblDocument document) {
  PeppolUpload upload;
  DraftAccounts accounts;
  if (auto conn = pool.acquire()) {
    upload.matched_relation = match_supplier(**conn, company_id, document);
    accounts = read_draft_accounts(**conn, company_id, document_vat_rate(document),
                                   charges_foreign_vat(document));
  }
  upload.draft = build_peppol_draft(document, accounts,
                                    upload.matched_relation
                                        ? std::optional<std::string>(upload.matched_relation->id)
                                        : std::nullopt);
  upload.document = std::move(document);
  return upload;
}

}  // namespace tallvane::einvoicing
