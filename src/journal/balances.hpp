// Balance folds: booking-line rows (selected by the caller's own SQL, amount
// column `amt`) folded into exact debit-minus-credit totals per account, or per
// account and fiscal year, for the annual report and the weekly summary; and
// the ledger's strict trial balance. Thread-safety: stateless functions; a
// BalanceFold is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::journal {

// Empty text gives zero; otherwise the text without surrounding white space
// read as a decimal, zero when it does not read. Only for figures whose rules
// count unreadable as zero (the liquidity forecast); never for balances.
core::Decimal parse_decimal_or_zero(std::string_view text);

struct AccountYear {
  std::string account_id;
  std::int32_t fiscal_year = 0;
  friend bool operator==(const AccountYear&, const AccountYear&) = default;
};

struct AccountYearHash {
  std::size_t operator()(const AccountYear& k) const noexcept;
};

// Debit minus credit per account; unordered (callers sort what they show).
using AccountBalances = std::unordered_map<std::string, core::Decimal>;
using AccountYearBalances = std::unordered_map<AccountYear, core::Decimal, AccountYearHash>;

// Rows with the columns `account_id`, `debit_credit` and `amt`. A row whose
// `amt` is NULL stands for an account without lines (a LEFT JOIN): the account
// appears at zero. Any other row is a stored line: `amt` must read as a
// decimal (white space around it allowed; integers read exactly) and the side
// must be exactly "Debit" or "Credit", else the fold is a Storage error naming
// the account and the text ("Invalid amount in DB for account {}: '{}'",
// "Invalid debit_credit for account {}: '{}'"), never a silent zero.
storage::Result<AccountBalances> fold_account_balances(const std::vector<storage::Row>& rows);
// Rows with `account_id`, `debit_credit`, `amt` and `fiscal_year`.
storage::Result<AccountYearBalances> fold_account_year_balances(
    const std::vector<storage::Row>& rows);

// The fold one row at a time, for rows streamed with Connection::for_each;
// after a failed add the balances are incomplete and must not be used.
class BalanceFold {
 public:
  storage::Result<void> add(const storage::Row& row);
  storage::Result<void> add(std::string_view account_id, std::string_view debit_credit,
                            core::Decimal amount);
  const AccountBalances& balances() const { return balances_; }
  AccountBalances take() { return std::move(balances_); }

 private:
  AccountBalances balances_;
};

// One account of the trial balance (proefbalans).
struct TrialBalanceLine {
  std::string account_id;
  core::Decimal debit;
  core::Decimal credit;
  core::Decimal balance;  // debit - credit
  friend bool operator==(const TrialBalanceLine&, const TrialBalanceLine&) = default;
};

// Totals per account of the company's posted lines of a fiscal year, each line
// at its base amount when it has one, ordered by account id. A stored amount
// or side that does not read is a Storage error ("Invalid amount in DB: {}",
// "Invalid debit_credit: {}"), never a silent zero.
storage::Result<std::vector<TrialBalanceLine>> trial_balance(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t fiscal_year);

}  // namespace tallvane::journal
