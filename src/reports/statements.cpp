#include "reports/statements.hpp"

#include <utility>

namespace tallvane::reports {

namespace {
constexpr std::string_view kBalance = "Balance";
constexpr std::string_view kProfitLoss = "ProfitLoss";
}  // namespace

TrialBalance build_trial_balance(std::string company_id, core::Date date,
                                 const std::vector<AccountTotals>& totals) {
  TrialBalance out{std::move(company_id), date, {}, {}, {}};
  for (const AccountTotals& t : totals) {
    if (t.debit.is_zero() && t.credit.is_zero()) continue;
    out.total_debit += t.debit;
    out.total_credit += t.credit;
    out.lines.push_back(TrialBalanceLine{t.account.id, t.account.description,
                                         t.account.account_type, t.debit, t.credit, t.balance});
  }
  return out;
}

BalanceSheet build_balance_sheet(std::string company_id, core::Date date,
                                 const std::vector<AccountTotals>& totals) {
  BalanceSheet out{std::move(company_id), date, {}, {}, {}, {}};
  for (const AccountTotals& t : totals) {
    if (t.account.account_type != kBalance || t.balance.is_zero()) continue;
    if (t.balance.is_positive()) {
      out.total_assets += t.balance;
      out.assets.push_back({t.account.id, t.account.description, t.balance});
    } else {
      const core::Decimal m = t.balance.abs();
      out.total_liabilities += m;
      out.liabilities.push_back({t.account.id, t.account.description, m});
    }
  }
  return out;
}

ProfitLoss build_profit_loss(std::string company_id, core::Date from_date, core::Date to_date,
                             const std::vector<AccountTotals>& totals) {
  ProfitLoss out{std::move(company_id), from_date, to_date, {}, {}, {}, {}, {}};
  for (const AccountTotals& t : totals) {
    if (t.account.account_type != kProfitLoss || t.balance.is_zero()) continue;
    if (t.balance.is_negative()) {
      const core::Decimal m = t.balance.abs();
      out.total_revenue += m;
      out.revenue.push_back({t.account.id, t.account.description, m, t.account.category});
    } else {
      out.total_expenses += t.balance;
      out.expenses.push_back({t.account.id, t.account.description, t.balance, t.account.category});
    }
  }
  out.net_result = out.total_revenue - out.total_expenses;
  return out;
}

}  // namespace tallvane::reports
