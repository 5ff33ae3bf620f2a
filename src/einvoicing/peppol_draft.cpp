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

// A currency code as the books keep it: trimmed, upper-cased; no code is the euro.
std::string draft_currency_code(std::string_view code) {
  std::string upper = core::ascii_uppercase(core::trim(code));
  return upper.empty() ? std::string("EUR") : upper;
}

// The VAT the document states in `currency` (its accounting currency), as a
// magnitude of the same sign as the document's own VAT; none else.
std::optional<core::Decimal> document_tax_in(const UblDocument& document,
                                             std::string_view currency) {
  for (const UblTaxInCurrency& t : document.taxes_in_other_currencies) {
    if (draft_currency_code(t.currency) != draft_currency_code(currency)) continue;
    if ((t.amount < core::Decimal()) != (document.tax_amount < core::Decimal())) return std::nullopt;
    return t.amount < core::Decimal() ? -t.amount : t.amount;
  }
  return std::nullopt;
}

// Every line's amount in the company's currency at the document's rate, the
// VAT line the document's own figure where it gives one, the last line (the
// creditor) what balances the others, so the draft balances in both
// currencies as it stands. Left without base amounts (the booking computes
// them) when a product leaves the decimal range or the balance would be negative.
void set_draft_base_amounts(PeppolDraft& draft, const core::Decimal& rate,
                            const std::optional<core::Decimal>& vat_in_base,
                            std::int64_t vat_line_nr) {
  if (draft.lines.empty()) return;
  const std::string_view last_side = draft.lines.back().debit_credit;
  core::Decimal other_side;
  core::Decimal same_side;
  std::vector<core::Decimal> bases;
  for (std::size_t i = 0; i + 1 < draft.lines.size(); ++i) {
    const DraftLine& line = draft.lines[i];
    std::optional<core::Decimal> base;
    if (line.line_nr == vat_line_nr && vat_in_base) {
      base = *vat_in_base;
    } else if (auto product = line.amount.checked_mul(rate)) {
      base = product->round_dp(2);
    }
    if (!base) return;
    auto& total = line.debit_credit == last_side ? same_side : other_side;
    auto sum = total.checked_add(*base);
    if (!sum) return;
    total = *sum;
    bases.push_back(*base);
  }
  auto rest = other_side.checked_sub(same_side);
  if (!rest || rest->is_negative()) return;
  for (std::size_t i = 0; i < bases.size(); ++i) draft.lines[i].base_amount = bases[i];
  draft.lines.back().base_amount = rest->rescale(2).value_or(*rest);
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

std::optional<core::Decimal> document_exchange_rate(const UblDocument& document,
                                                    std::string_view base_currency) {
  const std::string currency = draft_currency_code(document.currency);
  const std::string base = draft_currency_code(base_currency);
  if (currency == base) return std::nullopt;
  const core::Decimal one = core::Decimal::from_int(1);
  for (const UblExchangeRate& r : document.exchange_rates) {
    if (!r.rate || !r.rate->is_positive()) continue;
    const std::string source = draft_currency_code(r.source);
    const std::string target = draft_currency_code(r.target);
    // One unit of source is `forward` units of target.
    std::optional<core::Decimal> forward =
        r.divide ? one.checked_div(*r.rate) : std::optional<core::Decimal>(*r.rate);
    if (!forward || !forward->is_positive()) continue;
    // Trailing zeros of a quotient dropped: the rate is stored as written.
    if (source == currency && target == base) return forward->round_dp(8).normalize();
    if (source == base && target == currency) {
      if (auto inverse = one.checked_div(*forward)) return inverse->round_dp(8).normalize();
    }
  }
  return std::nullopt;
}

PeppolDraft build_peppol_draft(const UblDocument& document, const DraftAccounts& accounts,
                               const std::optional<std::string>& relation_id,
                               std::string_view base_currency) {
  PeppolDraft draft;
  draft.currency = draft_currency_code(document.currency);
  const bool foreign = draft.currency != draft_currency_code(base_currency);
  if (foreign) draft.exchange_rate = document_exchange_rate(document, base_currency);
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
  std::int64_t vat_line_nr = 0;
  if (document.tax_amount != core::Decimal()) {
    DraftLine& vat = lines.add(
        DraftLineKind::Vat, accounts.vat,
        accounts.vat_reclaimable ? "BTW voorbelasting" : "Buitenlandse BTW (niet aftrekbaar)",
        document.tax_amount, true);
    vat_line_nr = vat.line_nr;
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
    if (!relation_id) {
      const std::string_view party = core::trim(document.supplier_name);
      if (!party.empty() && party != core::trim(document.invoice_id)) line.doc_ref = std::string(party);
    }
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
  if (draft.exchange_rate) {
    set_draft_base_amounts(draft, *draft.exchange_rate,
                           document_tax_in(document, base_currency), vat_line_nr);
  }
  return draft;
}

PeppolUpload prepare_peppol_draft(storage::Pool& pool, std::string_view company_id,
                                  UblDocument document) {
  PeppolUpload upload;
  DraftAccounts accounts;
  std::string base_currency = "EUR";
  if (auto conn = pool.acquire()) {
    upload.matched_relation = match_supplier(**conn, company_id, document);
    accounts = read_draft_accounts(**conn, company_id, document_vat_rate(document),
                                   charges_foreign_vat(document));
    base_currency = storage::base_currency(**conn, company_id);
  }
  upload.draft = build_peppol_draft(document, accounts,
                                    upload.matched_relation
                                        ? std::optional<std::string>(upload.matched_relation->id)
                                        : std::nullopt,
                                    base_currency);
  upload.document = std::move(document);
  return upload;
}

}  // namespace tallvane::einvoicing
