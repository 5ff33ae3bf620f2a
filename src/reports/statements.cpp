/*
 * Turns account totals into three statements, each in one pass that keeps the accounts in the
 * order given. A column total is raised through add_to before the line is appended, and a failed
 * addition ends the whole report, so a caller gets a complete statement or an error text. An
 * account whose type is neither of the two constants can appear on the trial balance only.
 */
#include "reports/statements.hpp"

#include <utility>

#include "reports/checked_add.hpp"

namespace tallvane::reports {

namespace {
constexpr std::string_view kBalance = "Balance";
constexpr std::string_view kProfitLoss = "ProfitLoss";

// Names the account at which the running total left the range, which need not be the one with the
// largest amount.
std::unexpected<std::string> statement_out_of_range(const ReportAccount& account) {
  return std::unexpected("amount out of range on account '" + account.id + "'");
}
}  // namespace

std::expected<TrialBalance, std::string> build_trial_balance(
    std::string company_id, core::Date date, const std::vector<AccountTotals>& totals) {
  TrialBalance out{std::move(company_id), date, {}, {}, {}};
  for (const AccountTotals& t : totals) {
    // Both columns must be zero to skip: an account with debit 50 and credit 50 stays listed here,
    // though its zero balance keeps it off the other two statements.
    if (t.debit.is_zero() && t.credit.is_zero()) continue;
    if (!add_to(out.total_debit, t.debit) || !add_to(out.total_credit, t.credit)) {
      return statement_out_of_range(t.account);
    }
    out.lines.push_back(TrialBalanceLine{t.account.id, t.account.description,
                                         t.account.account_type, t.debit, t.credit, t.balance});
  }
  return out;
}

std::expected<BalanceSheet, std::string> build_balance_sheet(
    std::string company_id, core::Date date, const std::vector<AccountTotals>& totals) {
  BalanceSheet out{std::move(company_id), date, {}, {}, {}, {}};
  for (const AccountTotals& t : totals) {
    if (t.account.account_type != kBalance || t.balance.is_zero()) continue;
    // Zero balances are already skipped, so the other branch holds only negative ones: -250
    // becomes a liability of 250.
    if (t.balance.is_positive()) {
      if (!add_to(out.total_assets, t.balance)) return statement_out_of_range(t.account);
      out.assets.push_back({t.account.id, t.account.description, t.balance});
    } else {
      const core::Decimal m = t.balance.abs();
      if (!add_to(out.total_liabilities, m)) return statement_out_of_range(t.account);
      out.liabilities.push_back({t.account.id, t.account.description, m});
    }
  }
  return out;
}

std::expected<ProfitLoss, std::string> build_profit_loss(std::string company_id,
                                                         core::Date from_date, core::Date to_date,
                                                         const std::vector<AccountTotals>& totals) {
  ProfitLoss out{std::move(company_id), from_date, to_date, {}, {}, {}, {}, {}};
  for (const AccountTotals& t : totals) {
    if (t.account.account_type != kProfitLoss || t.balance.is_zero()) continue;
    // Income is credited, so it arrives negative: a balance of -800 is listed as revenue of 800,
    // and 300 as an expense of 300.
    if (t.balance.is_negative()) {
      const core::Decimal m = t.balance.abs();
      if (!add_to(out.total_revenue, m)) return statement_out_of_range(t.account);
      out.revenue.push_back({t.account.id, t.account.description, m, t.account.category});
    } else {
      if (!add_to(out.total_expenses, t.balance)) return statement_out_of_range(t.account);
      out.expenses.push_back({t.account.id, t.account.description, t.balance, t.account.category});
    }
  }
  // Both totals are sums of magnitudes, so revenue 800 against expenses 1000 gives -200, a loss.
  // No single account is behind a failure here, hence the separate error text.
  auto net = core::exact_sub(out.total_revenue, out.total_expenses);
  if (!net) return std::unexpected(std::string("amount out of range in the net result"));
  out.net_result = *net;
  return out;
}

}  // namespace tallvane::reports
