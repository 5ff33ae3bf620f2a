/*
 * Booking lines are netted into open items, and each item is valued anew against what the books
 * hold. compute_revaluation first adds each accepted line to the debit or credit totals of its
 * group, then walks the groups, nets them by the side of the account and multiplies the open
 * foreign amount by its rate. The groups sit in an ordered map, so the same lines and rates give
 * the same list in the same order; post_revaluation relies on that when it compares two lists.
 */
#include "currency/revaluation.hpp"

#include <map>
#include <tuple>
#include <utility>

#include "core/text.hpp"

namespace tallvane::currency {

namespace {

using storage::DomainError;

DomainError revaluation_out_of_range() {
  return DomainError::validation("error.currency.amount_out_of_range");
}

// A stored amount: trimmed decimal text; blank or unreadable counts as 0.
core::Decimal revaluation_amount_of(std::string_view text) {
  auto value = core::Decimal::parse(core::trim(text));
  return value ? *value : core::Decimal();
}

using RevaluationKey =
    std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string>;

struct RevaluationSums {
  core::Decimal foreign_debit;
  core::Decimal foreign_credit;
  core::Decimal base_debit;
  core::Decimal base_credit;
};

// On overflow `total` keeps its old value and the caller gets false.
bool add_revaluation_amount(core::Decimal& total, const core::Decimal& amount) {
  auto sum = total.checked_add(amount);
  if (!sum) return false;
  total = *sum;
  return true;
}

bool is_revaluation_account(std::string_view account) {
  return account.starts_with("13") || account.starts_with("16");
}

}  // namespace

// An opposite rate of 1.08 gives 0.925925..., used as 0.92592593; a direct rate keeps all its
// decimals.
core::Decimal revaluation_rate(const ConversionRate& found) {
  return found.inverse ? found.rate.round_dp(8) : found.rate;
}

storage::Result<std::vector<RevaluationItem>> compute_revaluation(
    std::string_view base_currency, std::span<const RevaluationLine> lines,
    const RevaluationRates& rates) {
  std::map<RevaluationKey, RevaluationSums> groups;
  for (const RevaluationLine& line : lines) {
    if (!is_revaluation_account(line.account_id)) continue;
    if (!line.invoice_ref || line.invoice_ref->empty()) continue;
    if (line.currency == base_currency) continue;
    RevaluationSums& sums =
        groups[RevaluationKey{line.account_id, line.relation_id, line.invoice_ref, line.currency}];
    const bool debit = line.debit_credit == storage::DebitCredit::Debit;
    const core::Decimal base = revaluation_amount_of(line.base_amount);
    bool ok = add_revaluation_amount(debit ? sums.base_debit : sums.base_credit, base);
    // An adjustment moves the base totals alone: a receivable of 600.00 booked at 548.00, with a
    // credit adjustment of 8.00, is still 600.00 open but now stands at 540.00.
    if (!line.adjustment) {
      const core::Decimal foreign = revaluation_amount_of(line.amount);
      ok = ok && add_revaluation_amount(debit ? sums.foreign_debit : sums.foreign_credit, foreign);
    }
    if (!ok) return storage::fail(revaluation_out_of_range());
  }

  static const core::Decimal kSettled = *core::Decimal::parse("0.005");
  static const core::Decimal kNoChange = *core::Decimal::parse("0.01");
  std::vector<RevaluationItem> items;
  for (const auto& [key, sums] : groups) {
    const auto& [account, relation, invoice, item_currency] = key;
    // A payable is open when credited: its open amounts are credit - debit.
    const bool creditor = account.starts_with("16");
    auto open_foreign = creditor ? sums.foreign_credit.checked_sub(sums.foreign_debit)
                                 : sums.foreign_debit.checked_sub(sums.foreign_credit);
    auto open_base = creditor ? sums.base_credit.checked_sub(sums.base_debit)
                              : sums.base_debit.checked_sub(sums.base_credit);
    if (!open_foreign || !open_base) return storage::fail(revaluation_out_of_range());
    // The foreign amount decides: with 0.004 left open the item is passed over, even if a base
    // value remains on it.
    if (open_foreign->abs() < kSettled) continue;
    auto rate = rates.find(item_currency);
    if (rate == rates.end()) continue;
    auto valued = open_foreign->checked_mul(rate->second);
    if (!valued) return storage::fail(revaluation_out_of_range());
    // Both values are rounded before the subtraction, so delta is exactly the difference between
    // the two figures in the item: 600.00 at 0.95 is 570.00, less 540.00 gives 30.00.
    const core::Decimal current = valued->round_dp(2);
    const core::Decimal historical = open_base->round_dp(2);
    auto change = current.checked_sub(historical);
    if (!change) return storage::fail(revaluation_out_of_range());
    const core::Decimal delta = change->round_dp(2);
    if (delta.abs() < kNoChange) continue;
    items.push_back(RevaluationItem{account, item_currency, relation, invoice, *open_foreign,
                                    historical, current, delta});
  }
  return items;
}

}  // namespace tallvane::currency
