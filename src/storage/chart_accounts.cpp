/*
 * Finds, in a company's own chart, the accounts and the purchase journal that bookings need, going
 * by type and Dutch description. The lookups pass SQL in order of preference to a shared helper
 * that takes the first usable id; input VAT consults the VAT codes before that, and general
 * expenses fall back on the suspense account. Queries are ordered, so the same chart gives the
 * same answer. A failed query ends up as "not found", so callers cannot tell the two apart.
 */
#include "storage/chart_accounts.hpp"

#include <initializer_list>

#include "storage/ledger_accounts_repo.hpp"

namespace tallvane::storage {

namespace {

// The first id of the first statement that gives one; each binds ?1 to the
// company and the values after it to ?2….
std::optional<std::string> first_id(Connection& conn, std::string_view company_id,
                                    std::initializer_list<std::string_view> statements) {
  // A later statement runs only when the earlier ones gave nothing, so the order of the list is
  // the order of preference. A failed query, no row and an empty id all count as nothing.
  for (std::string_view sql : statements) {
    auto row = conn.query_one(sql, {std::string(company_id)});
    if (row && *row) {
      if (auto id = (*row)->text(0); id && !id->empty()) return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> input_vat_from_codes(Connection& conn, std::string_view company_id,
                                                const core::Decimal& rate) {
  // The join drops codes whose account is not in the company's chart, so a returned id does exist
  // there.
  auto rows = conn.query(
      "SELECT v.rate, v.to_claim_account_id FROM vat_codes v JOIN ledger_accounts a "
      "ON a.company_id = v.company_id AND a.id = v.to_claim_account_id "
      "WHERE v.company_id = ?1 AND v.to_claim_account_id <> '' ORDER BY v.id",
      {std::string(company_id)});
  if (!rows) return std::nullopt;
  for (const Row& r : *rows) {
    // Rates are compared as decimals here and not as text in SQL; a stored rate that does not
    // parse is passed over. When several codes share the rate, the first by id wins.
    auto stored = core::Decimal::parse(r.str(0));
    if (stored && *stored == rate) return r.str(1);
  }
  return std::nullopt;
}

}  // namespace

// Prefers the given account, but only when the chart holds it; an empty one, an unknown one or a
// failed check leads to `from_chart`. That callback is not called otherwise, so its queries cost
// nothing when the account is good. The result can still be empty.
std::optional<std::string> account_in_chart_or(
    Connection& conn, std::string_view company_id, std::string_view account,
    const std::function<std::optional<std::string>()>& from_chart) {
  if (!account.empty()) {
    if (auto held = ledger_account_exists(conn, company_id, account); held && *held) {
      return std::string(account);
    }
  }
  return from_chart();
}

std::optional<std::string> chart_purchase_journal(Connection& conn, std::string_view company_id) {
  return first_id(conn, company_id,
                  {"SELECT id FROM journals WHERE company_id = ?1 AND journal_type = 'Purchase' "
                   "ORDER BY id LIMIT 1"});
}

std::optional<std::string> chart_suspense_account(Connection& conn, std::string_view company_id) {
  // The first two names must match in full, while "tussenrekening" is a prefix, so "Tussenrekening
  // bank" matches too.
  return first_id(
      conn, company_id,
      {"SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'Balance' "
       "AND (lower(description) IN ('kruisposten', 'vraagposten') OR lower(description) LIKE "
       "'tussenrekening%') ORDER BY id LIMIT 1"});
}

std::optional<std::string> chart_general_expense_account(Connection& conn,
                                                         std::string_view company_id) {
  // Descending order puts "overige kosten" before "overige bedrijfskosten", because k sorts after
  // b; the id decides between equal descriptions.
  if (auto general = first_id(
          conn, company_id,
          {"SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss' "
           "AND (lower(description) = 'overige kosten' OR lower(description) = "
           "'overige bedrijfskosten') ORDER BY lower(description) DESC, id LIMIT 1"})) {
    return general;
  }
  // This fallback is a balance account, so callers cannot count on getting a profit-and-loss
  // account.
  return chart_suspense_account(conn, company_id);
}

std::optional<std::string> chart_bank_costs_account(Connection& conn,
                                                    std::string_view company_id) {
  return first_id(
      conn, company_id,
      {"SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss' "
       "AND lower(description) LIKE '%bankkosten%' ORDER BY id LIMIT 1"});
}

std::optional<std::string> chart_input_vat_account(Connection& conn, std::string_view company_id,
                                                   const std::optional<core::Decimal>& rate) {
  // The company's own VAT codes come first, as they name the account for a rate outright; matching
  // on descriptions is the fallback.
  if (rate) {
    if (auto coded = input_vat_from_codes(conn, company_id, *rate)) return coded;
  }
  static constexpr std::string_view kHigh =
      "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'Balance' "
      "AND lower(description) LIKE '%voorbelasting hoog%' ORDER BY id LIMIT 1";
  static constexpr std::string_view kLow =
      "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'Balance' "
      "AND lower(description) LIKE '%voorbelasting laag%' ORDER BY id LIMIT 1";
  static constexpr std::string_view kAny =
      "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'Balance' "
      "AND lower(description) LIKE '%voorbelasting%' ORDER BY id LIMIT 1";
  const core::Decimal high = core::Decimal::from_int(21);
  // A rate of 21 or more looks for "voorbelasting hoog", 9 for "voorbelasting laag", and zero or
  // no rate goes straight to the general pattern. The general pattern also comes second for the
  // other two, so a chart with a single "Voorbelasting" account still gives a result.
  if (rate && *rate >= high) return first_id(conn, company_id, {kHigh, kAny});
  if (rate && rate->is_positive()) return first_id(conn, company_id, {kLow, kAny});
  return first_id(conn, company_id, {kAny});
}

std::optional<std::string> chart_creditor_account(Connection& conn, std::string_view company_id) {
  return first_id(conn, company_id,
                  {"SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = "
                   "'Balance' AND lower(description) = 'crediteuren' ORDER BY id LIMIT 1"});
}

std::optional<std::string> chart_depreciation_expense_account(Connection& conn,
                                                              std::string_view company_id) {
  // The category is tried first, and the description only when no category matches.
  return first_id(
      conn, company_id,
      {"SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss' "
       "AND lower(category) LIKE '%afschrijving%' ORDER BY id LIMIT 1",
       "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss' "
       "AND lower(description) LIKE 'afschrijving%' ORDER BY id LIMIT 1"});
}

std::optional<std::string> chart_accumulated_depreciation_account(Connection& conn,
                                                                  std::string_view company_id) {
  // Looks for the same word as the expense lookup; the account type is what keeps the two apart.
  // Here it may stand anywhere, so "Cumulatieve afschrijving inventaris" matches.
  return first_id(
      conn, company_id,
      {"SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'Balance' "
       "AND lower(description) LIKE '%afschrijving%' ORDER BY id LIMIT 1"});
}

}  // namespace tallvane::storage
