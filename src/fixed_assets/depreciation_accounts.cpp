/*
 * Picks the expense and accumulated-depreciation accounts for depreciation lines by falling
 * through ever more general sources, from the asset's own account down to a built-in number. Only
 * the settings step reads the database; the per-asset step works on the values handed to it, so
 * one lookup can serve a whole register.
 */
#include "fixed_assets/depreciation_accounts.hpp"

#include "core/text.hpp"
#include "storage/chart_accounts.hpp"
#include "storage/settings.hpp"

namespace tallvane::fixed_assets {

namespace {

template <typename FromChart>
std::string depreciation_account_of(storage::Connection& conn, std::string_view company_id,
                                    std::string_view key, FromChart from_chart,
                                    std::string_view built_in) {
  if (auto own = storage::company_setting_row(conn, company_id, key)) return *own;
  if (auto shared = storage::company_setting_row(conn, storage::kDefaultCompany, key)) {
    return *shared;
  }
  // Reached only when neither company has a saved setting; the built-in number then counts only if
  // the chart names no account.
  return from_chart(conn, company_id).value_or(std::string(built_in));
}

}  // namespace

DepreciationAccounts depreciation_setting_accounts(storage::Connection& conn,
                                                   std::string_view company_id) {
  return {depreciation_account_of(conn, company_id, kDepreciationExpenseSetting,
                                  storage::chart_depreciation_expense_account, "44400"),
          depreciation_account_of(conn, company_id, kDepreciationAccumulatedSetting,
                                  storage::chart_accumulated_depreciation_account, "00400")};
}

// The id can be free text from a setting, so it is encoded before it joins the parameter string.
std::string depreciation_unknown_account_error(std::string_view account_id,
                                               std::string_view setting) {
  return "error.booking.unknown_account|account_id=" + core::coded_error_param(account_id) +
         "&setting=" + std::string(setting);
}

// Each account falls back separately: an own expense account with a NULL accumulated one pairs the
// asset's expense account with the settings' accumulated account.
DepreciationAccounts depreciation_accounts_of_asset(
    const DepreciationAccounts& settings, const std::optional<std::string>& expense_account_id,
    const std::optional<std::string>& accumulated_depreciation_account_id) {
  return {expense_account_id.value_or(settings.expense),
          accumulated_depreciation_account_id.value_or(settings.accumulated)};
}

}  // namespace tallvane::fixed_assets
