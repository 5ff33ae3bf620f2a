#include "einvoicing/ubl_invoice.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "einvoicing/ubl_writer.hpp"
#include "storage/settings.hpp"
#include "storage/transactions_repo.hpp"
#include "vat/rate_periods.hpp"

namespace tallvane::einvoicing {

namespace {

using storage::DomainError;

constexpr std::string_view kUblEuCountries[] = {
    "AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "FR", "GR", "HR", "HU",
    "IE", "IT", "LT", "LU", "LV", "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK"};

bool ubl_in_eu(std::string_view country) {
  return std::ranges::find(kUblEuCountries, country) != std::end(kUblEuCountries);
}

// Two ASCII capitals, the form of an ISO 3166 code ("Nederland" is not one).
bool ubl_country_code(std::string_view country) {
  return country.size() == 2 &&
         std::ranges::all_of(country, [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool ubl_is_blank(const std::optional<std::string>& field) {
  return !field || core::trim(*field).empty();
}

DomainError ubl_missing(std::string_view item) {
  return DomainError::validation(fmt::format("error.ubl.missing_data|item={}", item));
}

core::Decimal ubl_cents(const core::Decimal& d) { return d.round_dp(2); }

// The invoice number a booking goes out under: its first invoice reference,
// else "INV-{year}-{id:06}".
std::string ubl_invoice_number(const storage::Transaction& tx) {
  for (const auto& line : tx.lines) {
    if (line.invoice_ref && !core::trim(*line.invoice_ref).empty()) return *line.invoice_ref;
  }
  return fmt::format("INV-{}-{:06}", tx.fiscal_year, tx.id);
}

std::optional<std::string> ubl_opt_text(const storage::Row& row, std::size_t i) {
  return row.text(i);
}

// What the booking's lines come to: credit minus debit on revenue and on each
// VAT account; the other balance accounts per side (the receivable is the
// debit of an invoice and the credit of a credit note; the other side, a
// rounding booked away, shows as the payable rounding amount).
struct UblBookedSums {
  core::Decimal revenue;
  std::map<std::string, core::Decimal> vat;      // by VAT account
  std::map<std::string, core::Decimal> vat_eur;  // the same in EUR
  core::Decimal balance_debit;
  core::Decimal balance_credit;
  std::optional<std::string> relation_id;
};

storage::Result<UblBookedSums> ubl_sum_lines(
    storage::Connection& conn, std::string_view company, const storage::Transaction& tx,
    const std::map<std::string, std::vector<std::string>>& vat_codes_by_account) {
  std::unordered_map<std::string, bool> profit_loss;
  // Only the booking's own accounts: a chart of hundreds is not read for three lines.
  auto chart = conn.scan(
      "SELECT id, account_type FROM ledger_accounts WHERE company_id = ?1 AND id IN "
      "(SELECT account_id FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2)",
      {std::string(company), tx.id}, [&](const storage::Cursor& c) {
        profit_loss.emplace(std::string(c.text(0)), c.text(1) == "ProfitLoss");
        return true;
      });
  if (!chart) return std::unexpected(chart.error());
  UblBookedSums s;
  for (const auto& line : tx.lines) {
    if (!s.relation_id && line.relation_id) s.relation_id = line.relation_id;
    const bool credit = line.debit_credit == storage::DebitCredit::Credit;
    const core::Decimal signed_amount = credit ? line.amount : -line.amount;
    if (vat_codes_by_account.contains(line.account_id)) {
      // A debit on a VAT account (a correction) lowers the VAT, not the receivable.
      s.vat[line.account_id] += signed_amount;
      const core::Decimal base = line.base_amount.value_or(line.amount);
      s.vat_eur[line.account_id] += credit ? base : -base;
      continue;
    }
    auto it = profit_loss.find(line.account_id);
    if (it == profit_loss.end()) continue;
    if (it->second) {
      s.revenue += signed_amount;  // a discount or return debited here lowers the revenue
    } else {
      (credit ? s.balance_credit : s.balance_debit) += line.amount;
    }
  }
  return s;
}

// The rate of each VAT account on `date`: the rate of the codes booking to it;
// an account two codes share at different rates cannot tell its base.
storage::Result<std::map<std::string, core::Decimal>> ubl_account_rates(
    storage::Connection& conn, std::string_view company, const std::string& date,
    const UblBookedSums& sums, const std::map<std::string, std::vector<std::string>>& codes) {
  std::map<std::string, core::Decimal> rates;
  for (const auto& [account, amount] : sums.vat) {
    if (amount.is_zero()) continue;
    std::optional<core::Decimal> rate;
    for (const auto& code : codes.at(account)) {
      auto eff = vat::effective_vat_rate(conn, company, code, date);
      if (!eff) return std::unexpected(eff.error());
      auto r = core::Decimal::parse(core::trim(eff->rate));
      if (!r)
        return std::unexpected(
            DomainError::validation(fmt::format("error.ubl.vat_rate_unreadable|code={}", code)));
      if (rate && *rate != *r) {
        return std::unexpected(DomainError::validation(
            fmt::format("error.ubl.vat_account_shared|account={}", account)));
      }
      rate = *r;
    }
    rates.emplace(account, *rate);
  }
  return rates;
}

UblParty ubl_customer_from_row(const storage::Row& row) {
  UblParty p;
  p.name = row.str(0);
  p.vat_id = ubl_opt_text(row, 1);
  p.kvk_number = ubl_opt_text(row, 2);
  p.email = ubl_opt_text(row, 3);
  p.street = ubl_opt_text(row, 4);
  p.city = ubl_opt_text(row, 5);
  p.postal_code = ubl_opt_text(row, 6);
  p.country = core::ascii_uppercase(core::trim(row.text(7).value_or("NL")));
  if (p.country.empty()) p.country = "NL";
  return p;
}

}  // namespace

std::string get_ubl_setting(storage::Connection& conn, std::string_view company,
                            std::string_view key) {
  return storage::company_setting_get(conn, company, key, "");
}

std::string sanitize_file_stem(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: its character is already counted
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

storage::Result<std::vector<UblTaxLine>> ubl_tax_lines(const core::Decimal& revenue,
                                                       const std::vector<UblRateSum>& rates,
                                                       UblTaxCategory zero_category) {
  std::vector<UblTaxLine> lines;
  core::Decimal rest = ubl_cents(revenue);
  for (const auto& r : rates) {
    if (r.percent.is_zero()) continue;  // booked on a 0% code: zero-VAT revenue
    UblTaxLine line;
    line.percent = r.percent;
    line.tax_amount = ubl_cents(r.vat);
    line.tax_amount_eur = r.vat_eur ? std::optional(ubl_cents(*r.vat_eur)) : std::nullopt;
    const bool single = rates.size() == 1;
    const core::Decimal whole = ubl_cents(revenue);
    if (single && ubl_cents(whole * r.percent / core::Decimal::from_int(100)) == line.tax_amount) {
      line.taxable_amount = whole;  // the whole revenue at this rate
    } else {
      line.taxable_amount = ubl_cents(line.tax_amount * core::Decimal::from_int(100) / r.percent);
    }
    rest -= line.taxable_amount;
    lines.push_back(std::move(line));
  }
  // Rounding the bases leaves at most a cent per rate; it goes to the largest base.
  const core::Decimal tolerance = core::Decimal::from_int(static_cast<std::int64_t>(lines.size())) *
                                  core::Decimal::parse("0.01").value();
  if (!lines.empty() && !rest.is_zero() && rest.abs() <= tolerance) {
    auto largest = std::ranges::max_element(
        lines, {}, [](const UblTaxLine& l) { return l.taxable_amount.abs(); });
    largest->taxable_amount += rest;
    rest = core::Decimal();
  }
  if (rest.is_negative()) {
    return std::unexpected(DomainError::validation("error.ubl.vat_does_not_fit_revenue"));
  }
  if (!rest.is_zero() || lines.empty()) {
    UblTaxLine zero;
    zero.category = zero_category;
    zero.taxable_amount = rest;
    bool foreign = false;
    for (const auto& l : lines) foreign |= l.tax_amount_eur.has_value();
    if (foreign || (lines.empty() && !rates.empty() && rates.front().vat_eur))
      zero.tax_amount_eur = core::Decimal();
    lines.push_back(std::move(zero));
  }
  return lines;
}

storage::Result<UblInvoice> load_ubl_invoice(storage::Connection& conn, std::string_view company,
                                             std::int64_t transaction_id) {
  // One read transaction: every read sees the same books (a booking changed
  // meanwhile is seen wholly before or after), and the file lock is taken
  // once instead of once per statement. It writes nothing, so it ends by
  // rolling back; inside a caller's transaction it reads in that one.
  std::optional<storage::Tx> snapshot;
  if (!conn.in_transaction()) {
    auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Deferred);
    if (!tx) return std::unexpected(tx.error());
    snapshot.emplace(std::move(*tx));
  }
  auto loaded = storage::get_transaction(conn, company, transaction_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded)
    return std::unexpected(DomainError::not_found("Transaction", std::to_string(transaction_id)));
  const storage::Transaction& tx = **loaded;

  auto journal =
      conn.query_one("SELECT journal_type FROM journals WHERE company_id = ?1 AND id = ?2",
                     {std::string(company), tx.journal_id});
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return std::unexpected(DomainError::not_found("Journal", tx.journal_id));
  if ((*journal)->str(0) != "Sales") {
    return std::unexpected(DomainError::validation("error.ubl.not_sales_journal"));
  }

  std::map<std::string, std::vector<std::string>> codes_by_account;
  auto codes = conn.scan(
      "SELECT id, to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id IS "
      "NOT NULL",
      {std::string(company)}, [&](const storage::Cursor& c) {
        codes_by_account[std::string(c.text(1))].emplace_back(c.text(0));
        return true;
      });
  if (!codes) return std::unexpected(codes.error());

  auto summed = ubl_sum_lines(conn, company, tx, codes_by_account);
  if (!summed) return std::unexpected(summed.error());
  UblBookedSums& sums = *summed;
  if (sums.revenue.is_zero())
    return std::unexpected(DomainError::validation("error.ubl.no_revenue"));

  UblInvoice inv;
  // Net debit revenue (a reversal of a sale, a return): a credit note, its
  // amounts written positive.
  inv.is_credit_note = sums.revenue.is_negative();
  if (inv.is_credit_note) {
    sums.revenue = -sums.revenue;
    for (auto& [_, v] : sums.vat) v = -v;
    for (auto& [_, v] : sums.vat_eur) v = -v;
  }
  const core::Decimal receivable = inv.is_credit_note ? sums.balance_credit : sums.balance_debit;

  // Customer: never invented, the recipient's checks need a real one.
  if (!sums.relation_id) return std::unexpected(ubl_missing("customer"));
  auto rel = conn.query_one(
      "SELECT name, tax_ident, commerce_nr, email, street_address_street, street_address_city, "
      "street_address_postal_code, street_address_country FROM relations WHERE company_id = ?1 AND "
      "id = ?2",
      {std::string(company), *sums.relation_id});
  if (!rel) return std::unexpected(rel.error());
  if (!*rel) return std::unexpected(DomainError::not_found("Relation", *sums.relation_id));
  inv.customer = ubl_customer_from_row(**rel);
  inv.buyer_reference = *sums.relation_id;

  auto own = conn.query_one(
      "SELECT name, tax_ident, street, city, postal_code, country FROM companies WHERE id = ?1",
      {std::string(company)});
  if (!own) return std::unexpected(own.error());
  inv.supplier.name = std::string(company);
  if (*own) {
    const storage::Row& row = **own;
    if (auto name = row.text(0)) inv.supplier.name = *name;
    inv.supplier.vat_id = row.text(1);
    inv.supplier.street = row.text(2);
    inv.supplier.city = row.text(3);
    inv.supplier.postal_code = row.text(4);
    inv.supplier.country = core::ascii_uppercase(core::trim(row.text(5).value_or("NL")));
    if (inv.supplier.country.empty()) inv.supplier.country = "NL";
  }
  if (auto kvk = get_ubl_setting(conn, company, "company_kvk"); !core::trim(kvk).empty()) {
    inv.supplier.kvk_number = std::string(core::trim(kvk));
  }
  if (auto iban = get_ubl_setting(conn, company, "company_iban"); !core::trim(iban).empty()) {
    inv.supplier.iban = std::string(core::trim(iban));
  }

  // The data the recipient's checks require, named when missing.
  const UblParty& s = inv.supplier;
  if (ubl_is_blank(s.street) || ubl_is_blank(s.city) || ubl_is_blank(s.postal_code)) {
    return std::unexpected(ubl_missing("supplier_address"));
  }
  if (!ubl_country_code(s.country)) return std::unexpected(ubl_missing("supplier_country"));
  if (ubl_is_blank(s.kvk_number)) return std::unexpected(ubl_missing("supplier_kvk"));
  if (ubl_is_blank(s.vat_id)) return std::unexpected(ubl_missing("supplier_vat_number"));
  if (ubl_is_blank(s.iban)) return std::unexpected(ubl_missing("supplier_iban"));
  const UblParty& c = inv.customer;
  if (core::trim(c.name).empty()) return std::unexpected(ubl_missing("customer_name"));
  if (!ubl_country_code(c.country)) return std::unexpected(ubl_missing("customer_country"));
  const bool dutch_customer = c.country == "NL";
  if (dutch_customer) {
    if (ubl_is_blank(c.street) || ubl_is_blank(c.city) || ubl_is_blank(c.postal_code)) {
      return std::unexpected(ubl_missing("customer_address"));
    }
    if (ubl_is_blank(c.kvk_number)) return std::unexpected(ubl_missing("customer_kvk"));
  }
  const UblTaxCategory zero_category = !ubl_in_eu(c.country) ? UblTaxCategory::Export
                                       : dutch_customer      ? UblTaxCategory::Zero
                                                             : UblTaxCategory::IntraCommunity;

  const std::string date = tx.date.to_string();
  auto rates = ubl_account_rates(conn, company, date, sums, codes_by_account);
  if (!rates) return std::unexpected(rates.error());
  // One breakdown per rate: accounts of the same rate add up.
  std::map<core::Decimal, UblRateSum> by_rate;
  for (const auto& [account, rate] : *rates) {
    auto& sum = by_rate[rate];
    sum.percent = rate;
    sum.vat += sums.vat.at(account);
    if (tx.currency && *tx.currency != "EUR") {
      sum.vat_eur = sum.vat_eur.value_or(core::Decimal()) + sums.vat_eur.at(account);
    }
  }
  std::vector<UblRateSum> rate_sums;
  for (auto& [_, sum] : by_rate) rate_sums.push_back(std::move(sum));
  // VAT booked at 0% or not at all still leaves a foreign invoice its EUR total.
  if (rate_sums.empty() && tx.currency && *tx.currency != "EUR") {
    rate_sums.push_back(UblRateSum{core::Decimal(), core::Decimal(), core::Decimal()});
  }
  auto tax_lines = ubl_tax_lines(sums.revenue, rate_sums, zero_category);
  if (!tax_lines) return std::unexpected(tax_lines.error());
  inv.tax_lines = std::move(*tax_lines);
  for (const auto& line : inv.tax_lines) {
    if (line.category == UblTaxCategory::IntraCommunity && ubl_is_blank(c.vat_id)) {
      return std::unexpected(ubl_missing("customer_vat_number"));
    }
  }
  if (!ubl_endpoint(inv.supplier)) return std::unexpected(ubl_missing("supplier_endpoint"));
  if (!ubl_endpoint(inv.customer)) return std::unexpected(ubl_missing("customer_endpoint"));

  if (inv.is_credit_note) {
    inv.invoice_id = fmt::format("CN-{}-{:06}", tx.fiscal_year, tx.id);
    if (tx.reverses_id) {
      auto original = storage::get_transaction(conn, company, *tx.reverses_id);
      if (!original) return std::unexpected(original.error());
      if (*original) inv.billing_reference = ubl_invoice_number(**original);
    }
    if (!inv.billing_reference) {
      for (const auto& line : tx.lines) {
        if (line.invoice_ref && !core::trim(*line.invoice_ref).empty()) {
          inv.billing_reference = *line.invoice_ref;
          break;
        }
      }
    }
    if (!inv.billing_reference) return std::unexpected(ubl_missing("billing_reference"));
  } else {
    inv.invoice_id = ubl_invoice_number(tx);
  }

  inv.currency = tx.currency.value_or("EUR");
  inv.note = tx.description;
  inv.issue_date = tx.date;
  inv.due_date = tx.date.add_days(30).value_or(tx.date);
  // The booked receivable is what is owed; without one, the written total.
  UblTotals totals = ubl_totals(inv);
  inv.payable_amount = !receivable.is_zero() ? receivable : totals.tax_inclusive;
  totals = ubl_totals(inv);
  if (totals.rounding.abs() >= core::Decimal::from_int(1)) {
    return std::unexpected(DomainError::validation(
        fmt::format("error.ubl.payable_mismatch|payable={}&total={}", totals.payable.to_string(),
                    totals.tax_inclusive.to_string())));
  }

  return inv;
}

storage::Result<UblFile> build_ubl_invoice(storage::Connection& conn, std::string_view company,
                                           std::int64_t transaction_id) {
  auto inv = load_ubl_invoice(conn, company, transaction_id);
  if (!inv) return std::unexpected(inv.error());
  UblFile file;
  file.xml = write_ubl_invoice(*inv);
  file.file_name = fmt::format("invoice-{}.xml", sanitize_file_stem(inv->invoice_id));
  return file;
}

}  // namespace tallvane::einvoicing
