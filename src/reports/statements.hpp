// financial statements — the trial balance, balance sheet and profit and loss
// as plain functions of the account totals (see account_totals.hpp) and the
// report's options. The side an account appears on follows the sign of its
// balance, not its number or category. Nothing is rounded.
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "reports/account_totals.hpp"

namespace tallvane::reports {

struct TrialBalanceLine {
  std::string account_id;
  std::string description;
  std::string account_type;
  core::Decimal debit;
  core::Decimal credit;
  core::Decimal balance;
};

struct TrialBalance {
  std::string company_id;
  core::Date date;
  std::vector<TrialBalanceLine> lines;
  core::Decimal total_debit;
  core::Decimal total_credit;
};

struct BalanceSheetLine {
  std::string account_id;
  std::string description;
  core::Decimal amount;
};

struct BalanceSheet {
  std::string company_id;
  core::Date date;
  std::vector<BalanceSheetLine> assets;
  std::vector<BalanceSheetLine> liabilities;
  core::Decimal total_assets;
  core::Decimal total_liabilities;
};

struct ProfitLossLine {
  std::string account_id;
  std::string description;
  core::Decimal amount;
  std::optional<std::string> category;
};

struct ProfitLoss {
  std::string company_id;
  core::Date from_date;
  core::Date to_date;
  std::vector<ProfitLossLine> revenue;
  std::vector<ProfitLossLine> expenses;
  core::Decimal total_revenue;
  core::Decimal total_expenses;
  core::Decimal net_result;
};

// Each report fails with "amount out of range on account '{id}'" when a
// column total would leave the decimal range: never a wrong figure.

// Every account with a debit or credit total other than zero.
std::expected<TrialBalance, std::string> build_trial_balance(
    std::string company_id, core::Date date, const std::vector<AccountTotals>& totals);

// `Balance` accounts only: a debit balance is an asset, a credit balance a
// liability (equity included); a zero balance is left out.
std::expected<BalanceSheet, std::string> build_balance_sheet(
    std::string company_id, core::Date date, const std::vector<AccountTotals>& totals);

// `ProfitLoss` accounts only: a credit balance is revenue, a debit balance an
// expense, both as magnitudes; net_result = total_revenue - total_expenses.
std::expected<ProfitLoss, std::string> build_profit_loss(std::string company_id,
                                                         core::Date from_date, core::Date to_date,
                                                         const std::vector<AccountTotals>& totals);

}  // namespace tallvane::reports
