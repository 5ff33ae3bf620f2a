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
  std::vector<UblRevenueLine> revenue_lines;     // in booking order
  std::vector<std::string> vat_order;            // VAT accounts by first line
  std::map<std::string, core::Decimal> vat;      // by VAT account
  std::map<std::string, core::Decimal> vat_base;  // the same in the base currency
  core::Decimal balance_debit;
  core::Decimal balance_credit;
};

// What the booking's accounts are: the type of each of its own accounts that
// the chart has (a chart of hundreds is not read for three lines), and every
// VAT code of the company by the account it books VAT to.
struct UblAccounts {
  std::unordered_map<std::string, bool> profit_loss;
  std::map<std::string, std::vector<std::string>> codes_by_account;
};

storage::Result<UblAccounts> ubl_read_accounts(storage::Connection& conn, std::string_view company,
                                               const storage::Transaction& tx) {
  UblAccounts accounts;
  accounts.profit_loss.reserve(tx.lines.size());
  // One statement for both; the booking's accounts by a join, not
  // "IN (subquery)", which builds a temporary index on every call.
  auto read = conn.scan(
      "SELECT 0, id, to_pay_account_id FROM vat_codes WHERE company_id = ?1 AND "
      "to_pay_account_id IS NOT NULL UNION ALL "
      "SELECT 1, a.id, a.account_type FROM transaction_lines l JOIN ledger_accounts a ON "
      "a.company_id = l.company_id AND a.id = l.account_id WHERE l.company_id = ?1 AND "
      "l.transaction_id = ?2",
      {std::string(company), tx.id}, [&](const storage::Cursor& c) {
        if (c.int64(0) == 0) {
          accounts.codes_by_account[std::string(c.text(2))].emplace_back(c.text(1));
        } else {
          accounts.profit_loss.emplace(std::string(c.text(1)), c.text(2) == "ProfitLoss");
        }
        return true;
      });
  if (!read) return std::unexpected(read.error());
  return accounts;
}

UblBookedSums ubl_sum_lines(const storage::Transaction& tx, const UblAccounts& accounts) {
  const auto& vat_codes_by_account = accounts.codes_by_account;
  const auto& profit_loss = accounts.profit_loss;
  UblBookedSums s;
  for (const auto& line : tx.lines) {
    const bool credit = line.debit_credit == storage::DebitCredit::Credit;
    const core::Decimal signed_amount = credit ? line.amount : -line.amount;
    if (vat_codes_by_account.contains(line.account_id)) {
      // A debit on a VAT account (a correction) lowers the VAT, not the receivable.
      if (!s.vat.contains(line.account_id)) s.vat_order.push_back(line.account_id);
      s.vat[line.account_id] += signed_amount;
      const core::Decimal base = line.base_amount.value_or(line.amount);
      s.vat_base[line.account_id] += credit ? base : -base;
      continue;
    }
    auto it = profit_loss.find(line.account_id);
    if (it == profit_loss.end()) continue;
    if (it->second) {
      s.revenue += signed_amount;  // a discount or return debited here lowers the revenue
      s.revenue_lines.push_back({line.account_id, signed_amount});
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

// The single rows an invoice reads besides the booking, in one statement
// instead of up to seven: the journal, the customer, the company and its
// settings (its own rows only, but for the base currency). One row always, each part
// NULL when its row is missing; ?3 is the customer's relation id or NULL.
constexpr std::string_view kUblFactsSql =
    "SELECT j.journal_type, j.id IS NOT NULL, "
    "r.id IS NOT NULL, r.name, r.tax_ident, r.commerce_nr, r.email, r.street_address_street, "
    "r.street_address_city, r.street_address_postal_code, r.street_address_country, "
    "c.id IS NOT NULL, c.name, c.tax_ident, c.street, c.city, c.postal_code, c.country, "
    "(SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_kvk'), "
    "(SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_iban'), "
    "(SELECT value FROM settings WHERE company_id = ?1 AND key = 'base_currency'), "
    "(SELECT value FROM settings WHERE company_id = 'default' AND key = 'base_currency') "
    "FROM (SELECT 1) LEFT JOIN journals j ON j.company_id = ?1 AND j.id = ?2 "
    "LEFT JOIN relations r ON r.company_id = ?1 AND r.id = ?3 "
    "LEFT JOIN companies c ON c.id = ?1";

// Where each part of kUblFactsSql's row begins.
enum UblFactsColumn : std::size_t {
  kUblJournalType = 0,
  kUblJournalFound = 1,
  kUblRelationFound = 2,
  kUblRelation = 3,  // the eight columns ubl_customer_from_row reads
  kUblCompanyFound = 11,
  kUblCompany = 12,  // name, tax_ident, street, city, postal_code, country
  kUblKvkSetting = 18,
  kUblIbanSetting = 19,
  kUblOwnBaseCurrency = 20,
  kUblDefaultBaseCurrency = 21,
};

UblParty ubl_customer_from_row(const storage::Row& row, std::size_t at) {
  UblParty p;
  p.name = row.str(at);
  p.vat_id = ubl_opt_text(row, at + 1);
  p.kvk_number = ubl_opt_text(row, at + 2);
  p.email = ubl_opt_text(row, at + 3);
  p.street = ubl_opt_text(row, at + 4);
  p.city = ubl_opt_text(row, at + 5);
  p.postal_code = ubl_opt_text(row, at + 6);
  p.country = core::ascii_uppercase(core::trim(row.text(at + 7).value_or("NL")));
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

namespace {

using UblWide = __int128;

std::optional<std::int64_t> ubl_to_cents(const core::Decimal& d) {
  auto scaled = d.round_dp(2).checked_mul(core::Decimal::from_int(100));
  if (!scaled) return std::nullopt;
  return scaled->to_i64();
}

UblWide ubl_abs(UblWide v) { return v < 0 ? -v : v; }

// One rate as the search weighs it: its VAT in cents and its percent as
// written (two decimals) in hundredths.
struct UblSplitRate {
  std::int64_t vat = 0;
  std::int64_t bp = 0;
};

// The attribution of items (revenue amounts in cents) to rates 0..k-1 or to
// zero VAT (k). `rounding_only`: each rate's VAT within a cent per attributed
// item of taxable x rate, the first such attribution in booking order wins;
// otherwise within the recipients' tolerance, the one nearest the booked VAT
// wins. Lines whose combinations exceed the node budget are left unexplored.
class UblSplitSearch {
 public:
  UblSplitSearch(const std::vector<std::int64_t>& items, const std::vector<UblSplitRate>& rates,
                 bool rounding_only)
      : items_(items), rates_(rates), rounding_only_(rounding_only) {
    const std::size_t n = items.size();
    suffix_pos_.assign(n + 1, 0);
    suffix_neg_.assign(n + 1, 0);
    for (std::size_t i = n; i-- > 0;) {
      suffix_pos_[i] = suffix_pos_[i + 1] + std::max<std::int64_t>(items[i], 0);
      suffix_neg_[i] = suffix_neg_[i + 1] + std::min<std::int64_t>(items[i], 0);
    }
    sum_.assign(rates.size(), 0);
    count_.assign(rates.size(), 0);
    choice_.assign(n, 0);
  }

  std::optional<std::vector<std::size_t>> run() {
    visit(0);
    return best_;
  }

 private:
  static constexpr long kNodeBudget = 400000;

  // The recipients' check: VAT written against taxable x percent rounded
  // half up to cents, less than 1.00 apart (on absolute values).
  static bool within_tolerance(std::int64_t taxable, const UblSplitRate& r) {
    const UblWide product = ubl_abs(taxable) * r.bp;
    const UblWide expected = (product + 5000) / 10000;
    const UblWide vat = ubl_abs(r.vat);
    return vat - 100 < expected && vat + 100 > expected;
  }

  // |VAT - taxable x rate| in millionths of the currency unit.
  static UblWide deviation(std::int64_t taxable, const UblSplitRate& r) {
    return ubl_abs(static_cast<UblWide>(r.vat) * 10000 - static_cast<UblWide>(taxable) * r.bp);
  }

  // Whether the rate's final taxable amount, somewhere in [lo, hi], can still
  // meet the tolerance.
  static bool reachable(std::int64_t lo, std::int64_t hi, const UblSplitRate& r) {
    if (r.bp <= 0) return true;
    const UblWide vat = ubl_abs(r.vat);
    const UblWide low = std::max<UblWide>(0, vat - 101) * 10000 / r.bp;
    const UblWide high = (vat + 101) * 10000 / r.bp + 1;
    auto meets = [&](UblWide a, UblWide b) { return !(hi < a || lo > b); };
    return meets(low, high) || meets(-high, -low);
  }

  void visit(std::size_t i) {
    if (done_ || ++nodes_ > kNodeBudget) return;
    const std::size_t k = rates_.size();
    if (i == items_.size()) {
      UblWide total = 0;
      for (std::size_t r = 0; r < k; ++r) {
        if (count_[r] == 0 || !within_tolerance(sum_[r], rates_[r])) return;
        const UblWide dev = deviation(sum_[r], rates_[r]);
        if (rounding_only_ && dev > static_cast<UblWide>(count_[r]) * 10000) return;
        total += dev;
      }
      if (!best_ || total < best_total_) {
        best_ = choice_;
        best_total_ = total;
        done_ = rounding_only_;
      }
      return;
    }
    std::size_t empty = 0;
    for (std::size_t r = 0; r < k; ++r) empty += count_[r] == 0 ? 1 : 0;
    const std::size_t left_after = items_.size() - i - 1;
    for (std::size_t o = 0; o <= k; ++o) {
      // Every rate with VAT needs a line of its own.
      if (empty - (o < k && count_[o] == 0 ? 1 : 0) > left_after) continue;
      if (o < k) {
        sum_[o] += items_[i];
        ++count_[o];
      }
      bool open = true;
      for (std::size_t r = 0; r < k && open; ++r) {
        open = reachable(sum_[r] + suffix_neg_[i + 1], sum_[r] + suffix_pos_[i + 1], rates_[r]);
      }
      if (open) {
        choice_[i] = o;
        visit(i + 1);
      }
      if (o < k) {
        sum_[o] -= items_[i];
        --count_[o];
      }
    }
  }

  const std::vector<std::int64_t>& items_;
  const std::vector<UblSplitRate>& rates_;
  bool rounding_only_;
  std::vector<std::int64_t> suffix_pos_, suffix_neg_, sum_;
  std::vector<std::size_t> count_, choice_;
  std::optional<std::vector<std::size_t>> best_;
  UblWide best_total_ = 0;
  long nodes_ = 0;
  bool done_ = false;
};

DomainError ubl_vat_does_not_fit(const core::Decimal& revenue,
                                 const std::vector<UblRateSum>& rates) {
  std::string vat;
  for (const auto& r : rates) {
    if (!vat.empty()) vat += ",";
    vat += r.percent.normalize().to_string() + ":" + ubl_cents(r.vat).to_string();
  }
  return DomainError::validation(fmt::format("error.ubl.vat_does_not_fit_revenue|vat={}&revenue={}",
                                             vat, ubl_cents(revenue).to_string()));
}

}  // namespace

storage::Result<std::vector<UblTaxLine>> ubl_tax_lines(
    const std::vector<UblRevenueLine>& revenue, const std::vector<UblRateSum>& rates,
    UblTaxCategory zero_category) {
  core::Decimal revenue_total;
  for (const auto& l : revenue) revenue_total += l.amount;
  // The rates that carry VAT; VAT booked at 0% (or netting to nothing) is
  // zero-VAT revenue.
  std::vector<const UblRateSum*> taxed;
  std::vector<UblSplitRate> split;
  for (const auto& r : rates) {
    if (r.percent.is_zero() || ubl_cents(r.vat).is_zero()) continue;
    auto vat = ubl_to_cents(r.vat);
    auto bp = ubl_to_cents(r.percent);
    if (!vat || !bp || *bp <= 0) return std::unexpected(ubl_vat_does_not_fit(revenue_total, rates));
    taxed.push_back(&r);
    split.push_back({*vat, *bp});
  }
  // The lines and, per account, their sum: both in booking order.
  std::vector<std::int64_t> line_cents;
  std::vector<std::string> accounts;
  std::vector<std::int64_t> account_cents;
  std::vector<std::size_t> account_of_line;
  for (const auto& l : revenue) {
    auto cents = ubl_to_cents(l.amount);
    if (!cents) return std::unexpected(ubl_vat_does_not_fit(revenue_total, rates));
    line_cents.push_back(*cents);
    auto at = std::ranges::find(accounts, l.account);
    if (at == accounts.end()) {
      accounts.push_back(l.account);
      account_cents.push_back(0);
      at = accounts.end() - 1;
    }
    const auto a = static_cast<std::size_t>(at - accounts.begin());
    account_cents[a] += *cents;
    account_of_line.push_back(a);
  }
  // The choice per line: a rate index, or split.size() for zero VAT.
  std::optional<std::vector<std::size_t>> per_line;
  for (const bool rounding_only : {true, false}) {
    if (auto by_account = UblSplitSearch(account_cents, split, rounding_only).run()) {
      per_line.emplace();
      for (const std::size_t a : account_of_line) per_line->push_back((*by_account)[a]);
    } else if (accounts.size() < line_cents.size()) {
      per_line = UblSplitSearch(line_cents, split, rounding_only).run();
    }
    if (per_line) break;
  }
  if (!per_line) return std::unexpected(ubl_vat_does_not_fit(revenue_total, rates));

  std::vector<std::int64_t> taxable(split.size() + 1, 0);
  bool zero_lines = false;
  for (std::size_t i = 0; i < line_cents.size(); ++i) {
    taxable[(*per_line)[i]] += line_cents[i];
    zero_lines |= (*per_line)[i] == split.size();
  }
  auto from_cents = [](std::int64_t cents) {
    return core::Decimal::from_int(cents).checked_div(core::Decimal::from_int(100))->rescale(2).value();
  };
  std::vector<UblTaxLine> lines;
  bool foreign = false;
  for (std::size_t r = 0; r < split.size(); ++r) {
    UblTaxLine line;
    line.percent = taxed[r]->percent;
    line.tax_amount = ubl_cents(taxed[r]->vat);
    line.tax_amount_base =
        taxed[r]->vat_base ? std::optional(ubl_cents(*taxed[r]->vat_base)) : std::nullopt;
    foreign |= line.tax_amount_base.has_value();
    line.taxable_amount = from_cents(taxable[r]);
    lines.push_back(std::move(line));
  }
  std::ranges::stable_sort(lines, {}, &UblTaxLine::percent);
  if ((zero_lines && taxable.back() != 0) || lines.empty()) {
    UblTaxLine zero;
    zero.category = zero_category;
    zero.taxable_amount = from_cents(taxable.back());
    for (const auto& r : rates) foreign |= r.vat_base.has_value();
    if (foreign) zero.tax_amount_base = core::Decimal();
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

  // The customer is the relation of the first line that names one.
  std::optional<std::string> relation_id;
  for (const auto& line : tx.lines) {
    if (line.relation_id) {
      relation_id = line.relation_id;
      break;
    }
  }
  auto read = conn.query_one(
      kUblFactsSql, {std::string(company), tx.journal_id,
                     relation_id ? storage::Value(*relation_id) : storage::Value(storage::Null{})});
  if (!read) return std::unexpected(read.error());
  if (!*read || (*read)->int64(kUblJournalFound) == 0) {
    return std::unexpected(DomainError::not_found("Journal", tx.journal_id));
  }
  const storage::Row& facts = **read;
  if (facts.str(kUblJournalType) != "Sales") {
    return std::unexpected(DomainError::validation("error.ubl.not_sales_journal"));
  }

  auto accounts = ubl_read_accounts(conn, company, tx);
  if (!accounts) return std::unexpected(accounts.error());
  const auto& codes_by_account = accounts->codes_by_account;
  UblBookedSums sums = ubl_sum_lines(tx, *accounts);
  if (sums.revenue.is_zero())
    return std::unexpected(DomainError::validation("error.ubl.no_revenue"));

  UblInvoice inv;
  // Net debit revenue (a reversal of a sale, a return): a credit note, its
  // amounts written positive.
  inv.is_credit_note = sums.revenue.is_negative();
  if (inv.is_credit_note) {
    sums.revenue = -sums.revenue;
    for (auto& l : sums.revenue_lines) l.amount = -l.amount;
    for (auto& [_, v] : sums.vat) v = -v;
    for (auto& [_, v] : sums.vat_base) v = -v;
  }
  const core::Decimal receivable = inv.is_credit_note ? sums.balance_credit : sums.balance_debit;

  // Customer: never invented, the recipient's checks need a real one.
  if (!relation_id) return std::unexpected(ubl_missing("customer"));
  if (facts.int64(kUblRelationFound) == 0) {
    return std::unexpected(DomainError::not_found("Relation", *relation_id));
  }
  inv.customer = ubl_customer_from_row(facts, kUblRelation);
  inv.buyer_reference = *relation_id;

  inv.supplier.name = std::string(company);
  if (facts.int64(kUblCompanyFound) != 0) {
    if (auto name = facts.text(kUblCompany)) inv.supplier.name = *name;
    inv.supplier.vat_id = facts.text(kUblCompany + 1);
    inv.supplier.street = facts.text(kUblCompany + 2);
    inv.supplier.city = facts.text(kUblCompany + 3);
    inv.supplier.postal_code = facts.text(kUblCompany + 4);
    inv.supplier.country =
        core::ascii_uppercase(core::trim(facts.text(kUblCompany + 5).value_or("NL")));
    if (inv.supplier.country.empty()) inv.supplier.country = "NL";
  }
  // The company's own settings, as get_ubl_setting reads them.
  const std::string kvk = storage::setting_text(facts.at(kUblKvkSetting)).value_or("");
  if (!core::trim(kvk).empty()) inv.supplier.kvk_number = std::string(core::trim(kvk));
  const std::string iban = storage::setting_text(facts.at(kUblIbanSetting)).value_or("");
  if (!core::trim(iban).empty()) inv.supplier.iban = std::string(core::trim(iban));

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

  // The books' currency is the VAT's: a sale in it has one tax total, a sale
  // in another currency a second one from the VAT lines' base amounts.
  inv.tax_currency =
      storage::base_currency_from(company, storage::setting_text(facts.at(kUblOwnBaseCurrency)),
                                  storage::setting_text(facts.at(kUblDefaultBaseCurrency)));
  inv.currency = tx.currency.value_or(inv.tax_currency);
  const bool foreign = inv.currency != inv.tax_currency;

  const std::string date = tx.date.to_string();
  auto rates = ubl_account_rates(conn, company, date, sums, codes_by_account);
  if (!rates) return std::unexpected(rates.error());
  // One breakdown per rate, accounts of the same rate adding up; the rates
  // in the order the booking first names them.
  std::vector<UblRateSum> rate_sums;
  for (const auto& account : sums.vat_order) {
    auto rate = rates->find(account);
    if (rate == rates->end()) continue;
    auto sum = std::ranges::find(rate_sums, rate->second, &UblRateSum::percent);
    if (sum == rate_sums.end()) {
      rate_sums.push_back(UblRateSum{rate->second, core::Decimal(), std::nullopt});
      sum = rate_sums.end() - 1;
    }
    sum->vat += sums.vat.at(account);
    if (foreign) {
      sum->vat_base = sum->vat_base.value_or(core::Decimal()) + sums.vat_base.at(account);
    }
  }
  // VAT booked at 0% or not at all still leaves a foreign invoice its total
  // in the tax currency.
  if (rate_sums.empty() && foreign) {
    rate_sums.push_back(UblRateSum{core::Decimal(), core::Decimal(), core::Decimal()});
  }
  auto tax_lines = ubl_tax_lines(sums.revenue_lines, rate_sums, zero_category);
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
