#include "budgets/budget_variance.hpp"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace tallvane::budgets {

namespace {

using VarianceTwelve = std::array<core::Decimal, 12>;

storage::DomainError variance_out_of_range(std::string_view account_id) {
  return storage::DomainError::validation("error.budget.amount_out_of_range|account_id=" +
                                          std::string(account_id));
}

std::string_view trim_variance_amount(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

storage::Result<BudgetVariance> budget_variance(storage::Connection& conn, std::string_view company,
                                                std::int32_t year,
                                                const std::optional<std::string>& account_id) {
  const std::string company_text(company);
  std::vector<storage::Value> params = {company_text, std::int64_t{year}};
  if (account_id) params.emplace_back(*account_id);

  std::unordered_map<std::string, VarianceTwelve> budgets;
  std::string budget_sql =
      "SELECT account_id, month, amount FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2";
  if (account_id) budget_sql += " AND account_id = ?3";
  auto budget_rows = conn.query(budget_sql, params);
  if (!budget_rows) return std::unexpected(std::move(budget_rows.error()));
  for (const storage::Row& row : *budget_rows) {
    const std::int64_t month = row.int64(1);
    if (month < 1 || month > 12) continue;
    // Stored as sent and read untrimmed: a text that does not read counts as zero.
    const core::Decimal amount = core::Decimal::parse(row.str(2)).value_or(core::Decimal{});
    budgets[row.str(0)][static_cast<std::size_t>(month - 1)] = amount;
  }

  std::unordered_map<std::string, VarianceTwelve> actuals;
  std::string actual_sql =
      "SELECT tl.account_id, t.period_number, tl.debit_credit, "
      "COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 "
      "AND t.period_number BETWEEN 1 AND 12";
  if (account_id) actual_sql += " AND tl.account_id = ?3";
  std::optional<std::string> overflowed;
  auto scanned = conn.scan(actual_sql, params, [&](const storage::Cursor& row) {
    const std::string_view account = row.text(0);
    const std::int64_t period = row.int64(1);
    const std::string_view side = row.text(2);
    core::Decimal amount =
        core::Decimal::parse(trim_variance_amount(row.text(3))).value_or(core::Decimal{});
    const bool revenue = account.starts_with('8');
    if (side == "Debit") {
      if (revenue) amount = -amount;
    } else if (side == "Credit") {
      if (!revenue) amount = -amount;
    } else {
      amount = core::Decimal{};
    }
    if (period < 1 || period > 12) return true;
    auto [it, fresh] = actuals.try_emplace(std::string(account));
    core::Decimal& slot = it->second[static_cast<std::size_t>(period - 1)];
    auto sum = slot.checked_add(amount);
    if (!sum) {
      overflowed = std::string(account);
      return false;
    }
    slot = *sum;
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (overflowed) return storage::fail(variance_out_of_range(*overflowed));

  std::set<std::string> accounts;
  for (const auto& [id, months] : budgets) accounts.insert(id);
  for (const auto& [id, months] : actuals) accounts.insert(id);

  std::unordered_map<std::string, std::string> descriptions;
  auto described = conn.query("SELECT id, description FROM ledger_accounts WHERE company_id = ?1",
                              {company_text});
  if (!described) return std::unexpected(std::move(described.error()));
  for (const storage::Row& row : *described) descriptions.emplace(row.str(0), row.str(1));

  BudgetVariance report;
  report.year = year;
  report.items.reserve(accounts.size());
  const VarianceTwelve zeros{};
  for (const std::string& id : accounts) {
    const auto b = budgets.find(id);
    const auto a = actuals.find(id);
    const VarianceTwelve& planned = b == budgets.end() ? zeros : b->second;
    const VarianceTwelve& posted = a == actuals.end() ? zeros : a->second;
    VarianceItem item;
    item.account_id = id;
    if (auto d = descriptions.find(id); d != descriptions.end()) item.description = d->second;
    for (std::size_t m = 0; m < 12; ++m) {
      auto variance = planned[m].checked_sub(posted[m]);
      auto budget_total = item.budget_total.checked_add(planned[m]);
      auto actual_total = item.actual_total.checked_add(posted[m]);
      if (!variance || !budget_total || !actual_total) {
        return storage::fail(variance_out_of_range(id));
      }
      item.months[m] =
          VarianceMonth{static_cast<std::int32_t>(m + 1), planned[m], posted[m], *variance};
      item.budget_total = *budget_total;
      item.actual_total = *actual_total;
    }
    auto total = item.budget_total.checked_sub(item.actual_total);
    if (!total) return storage::fail(variance_out_of_range(id));
    item.variance_total = *total;
    report.items.push_back(std::move(item));
  }
  return report;
}

}  // namespace tallvane::budgets
