/*
 * Computes a fiscal year's net result from the posted ledger lines, has it divided into capital
 * movements per partner, and renders the outcome as JSON. capital_mutations runs the steps in that
 * order, because compute_partner_capital needs the net result as input. Amounts stay unrounded
 * decimals until capital_mutations_json, which rounds the partners' amounts for display only.
 */
#include "annual_report/capital_mutations.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"

namespace tallvane::annual_report {

namespace {

constexpr std::string_view kCapitalNoAccountsText =
    "geen kapitaal- of rekening-courantrekening gekoppeld";

// A stored amount that does not read stops the sum, as it stops the
// report's figures: a result without it would be divided wrongly.
std::optional<core::Decimal> capital_line_amount(const std::optional<std::string>& text) {
  // A NULL amount is treated like unreadable text and not as zero.
  if (!text) return std::nullopt;
  auto amount = core::Decimal::parse(core::trim(*text));
  if (!amount) return std::nullopt;
  return *amount;
}

}  // namespace

storage::Result<core::Decimal> capital_year_net_result(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       std::int32_t fiscal_year) {
  core::Decimal debit;
  core::Decimal credit;
  // The row callback can only say whether to go on, so the reason for stopping early is kept in
  // these two variables and turned into an error after the loop.
  bool in_range = true;
  std::optional<std::string> unreadable;
  // The journal is joined with LEFT JOIN and its type tested for NULL so that lines without a
  // journal still count; a bare <> 'Opening' would be NULL for them and drop them. base_amount
  // takes precedence, with amount used where it is NULL.
  auto run = conn.for_each(
      R"sql(
    SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount
      FROM transaction_lines tl
      JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id
      JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id
      LEFT JOIN journals j ON tl.company_id = j.company_id AND t.journal_id = j.id
     WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1
       AND la.account_type = 'ProfitLoss' AND t.period_number <> 0
       AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')
  )sql",
      {std::string(company_id), std::int64_t{fiscal_year}}, [&](const storage::Row& r) {
        const std::string side = r.str(0);
        core::Decimal* total = side == "Debit" ? &debit : side == "Credit" ? &credit : nullptr;
        // A line whose side is neither Debit nor Credit is passed over without an error.
        if (total == nullptr) return true;
        auto amount = capital_line_amount(r.text(1));
        if (!amount) {
          unreadable = r.text(1).value_or("");
          return false;
        }
        auto sum = total->checked_add(*amount);
        // The total is assigned only after a successful addition, so an overflow stops the loop
        // instead of storing a wrong sum.
        if (!sum) {
          in_range = false;
          return false;
        }
        *total = *sum;
        return true;
      });
  if (!run) return std::unexpected(std::move(run.error()));
  if (unreadable) {
    return std::unexpected(storage::DomainError::storage("invalid amount '" + *unreadable + "'"));
  }
  // With 1200.00 credit and 950.00 debit the result is 250.00, a profit; the reverse gives
  // -250.00. After an early stop this difference covers part of the lines, which is why in_range
  // is tested along with it.
  auto net = credit.checked_sub(debit);
  if (!in_range || !net) {
    return std::unexpected(storage::DomainError::internal("year result outside the decimal range"));
  }
  return *net;
}

storage::Result<CapitalMutations> capital_mutations(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::int32_t fiscal_year) {
  CapitalMutations out;
  out.fiscal_year = fiscal_year;
  auto net = capital_year_net_result(conn, company_id, fiscal_year);
  if (!net) return std::unexpected(std::move(net.error()));
  out.net_result = *net;
  auto partners = compute_partner_capital(conn, company_id, fiscal_year, out.net_result);
  if (!partners) return std::unexpected(std::move(partners.error()));
  out.partners = std::move(*partners);
  return out;
}

core::json::Json capital_mutations_json(const CapitalMutations& mutations) {
  using core::json::Json;
  // Used for the partner amounts; share_pct and net_result are written without rounding.
  auto cents = [](const core::Decimal& d) { return d.round_dp(2).to_string(); };
  Json partners = Json::array();
  for (const PartnerCapital& p : mutations.partners) {
    Json entry = Json::object();
    entry["stakeholder_id"] = p.id;
    entry["name"] = p.name;
    entry["role"] = p.role;
    entry["share_pct"] = p.share_pct.to_string();
    if (!p.has_accounts) {
      entry["error"] = kCapitalNoAccountsText;
      partners.push_back(std::move(entry));
      // The partner stays in the list with its name and share, so the reader sees who lacks an
      // account.
      continue;
    }
    Json accounts = Json::array();
    for (const std::string& id : p.account_ids) accounts.push_back(id);
    entry["account_ids"] = std::move(accounts);
    entry["opening_balance"] = cents(p.movements.opening);
    entry["withdrawals"] = cents(p.movements.withdrawals);
    entry["contributions"] = cents(p.movements.deposits);
    entry["interest_allowance"] = cents(p.interest);
    entry["profit_share_amount"] = cents(p.share_of_result);
    entry["closing_balance"] = cents(p.closing_balance);
    partners.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["fiscal_year"] = mutations.fiscal_year;
  out["net_result"] = mutations.net_result.to_string();
  out["partners"] = std::move(partners);
  return out;
}

}  // namespace tallvane::annual_report
