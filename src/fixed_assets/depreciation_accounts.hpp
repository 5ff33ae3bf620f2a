// fixed_assets depreciation accounts — the accounts a year's depreciation is
// booked on for an asset without its own: installation-wide defaults that a
// company may override, so company `default`'s setting stands in for a
// company without its own row (neither a switch nor a marker of the company).
// Thread-safety: stateless; each call uses the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::fixed_assets {

inline constexpr std::string_view kDepreciationExpenseSetting = "depreciation_expense_account";
inline constexpr std::string_view kDepreciationAccumulatedSetting =
    "depreciation_accumulated_account";

struct DepreciationAccounts {
  std::string expense;      // debit
  std::string accumulated;  // credit
};

// Each setting from the company's row, else company `default`'s; where
// neither is saved, the company's chart's own depreciation expense and
// accumulated-depreciation accounts, so the defaults book in a company of any
// built-in chart; a chart without one, the built-in "44400" and "00400".
DepreciationAccounts depreciation_setting_accounts(storage::Connection& conn,
                                                   std::string_view company_id);

// The refusal of a booking line whose account, chosen by `setting`, is not
// in the chart: "error.booking.unknown_account|account_id=..&setting=..".
std::string depreciation_unknown_account_error(std::string_view account_id,
                                               std::string_view setting);

// An asset's own account wherever its column holds a value (an empty text
// included); only NULL falls back to the setting.
DepreciationAccounts depreciation_accounts_of_asset(
    const DepreciationAccounts& settings, const std::optional<std::string>& expense_account_id,
    const std::optional<std::string>& accumulated_depreciation_account_id);

}  // namespace tallvane::fixed_assets
