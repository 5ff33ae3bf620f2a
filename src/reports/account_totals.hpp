// account totals — the debit and credit totals of each ledger account over the
// lines a report selects, gathered line by line (exact decimals, base-currency
// amounts chosen by the loader) and handed out in account order. Every report
// that sets accounts out (trial balance, balance sheet, profit and loss) starts here.
// Thread-safety: a builder is used by one thread; the results are plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decimal.hpp"

namespace tallvane::reports {

// A ledger account as the reports see it.
struct ReportAccount {
  std::string id;
  std::string description;
  std::string account_type;  // "Balance" or "ProfitLoss"
  std::optional<std::string> category;
};

// An account with the totals of its selected lines; balance = debit - credit.
struct AccountTotals {
  ReportAccount account;
  core::Decimal debit;
  core::Decimal credit;
  core::Decimal balance;
};

enum class Side { Debit, Credit };

// Adds lines to the accounts given up front. Lines of accounts that are not
// listed are ignored, as a report sets out only the company's accounts.
class AccountTotalsBuilder {
 public:
  // `accounts` in the order the report lists them (by id, byte order).
  explicit AccountTotalsBuilder(std::vector<ReportAccount> accounts);

  void add_line(std::string_view account_id, Side side, const core::Decimal& amount);

  // Every listed account with its totals, in the order given.
  std::vector<AccountTotals> finish() &&;

 private:
  std::vector<AccountTotals> totals_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tallvane::reports
