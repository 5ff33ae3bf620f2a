#include "fixed_assets/depreciation_accounts.hpp"

#include "storage/settings.hpp"

namespace tallvane::fixed_assets {

DepreciationAccounts depreciation_setting_accounts(storage::Connection& conn,
                                                   std::string_view company_id) {
  return {storage::setting_get(conn, company_id, kDepreciationExpenseSetting, "44400"),
          storage::setting_get(conn, company_id, kDepreciationAccumulatedSetting, "00400")};
}

DepreciationAccounts depreciation_accounts_of_asset(
    const DepreciationAccounts& settings, const std::optional<std::string>& expense_account_id,
    const std::optional<std::string>& accumulated_depreciation_account_id) {
  return {expense_account_id.value_or(settings.expense),
          accumulated_depreciation_account_id.value_or(settings.accumulated)};
}

}  // namespace tallvane::fixed_assets
