/*
 * Merges the account totals of two years into one list, adding up the debits and credits of both
 * years on the way. Each listed account also gets the change of its balance and that change as a
 * percentage text. A figure outside the decimal range ends the whole comparison with an error
 * naming the account.
 */
#include "reports/comparison.hpp"

#include <utility>

#include "reports/checked_add.hpp"

namespace tallvane::reports {

std::optional<std::string> percentage_change_text(const core::Decimal& year1_balance,
                                                  const core::Decimal& year2_balance) {
  if (year1_balance.is_zero()) return "0.0";
  // Multiplying before dividing keeps the precision: from 300 to 200 the change is -100, then
  // -10000, then -33.33..., written "-33.3". The sign depends on the first balance too: from -200
  // to -300 gives "50.0".
  const auto change = year2_balance.checked_sub(year1_balance);
  if (!change) return std::nullopt;
  const auto hundredfold = change->checked_mul(core::Decimal::from_int(100));
  if (!hundredfold) return std::nullopt;
  const auto p = hundredfold->checked_div(year1_balance);
  if (!p) return std::nullopt;
  const core::Decimal cut = p->trunc_dp(1);
  std::string text = cut.to_string();
  if (cut.scale() == 0) text += ".0";
  // A zero never prints a sign; a small negative change still shows one.
  if (p->is_negative() && text.front() != '-') text.insert(0, 1, '-');
  return text;
}

std::expected<Comparison, std::string> build_comparison(std::int32_t year1, std::int32_t year2,
                                                        const std::vector<AccountTotals>& first,
                                                        const std::vector<AccountTotals>& second) {
  Comparison out{year1, year2, {}, {}};
  // Lives outside the loop because the references below bind to it when a year lacks the account.
  const core::Decimal zero;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < first.size() || j < second.size()) {
    // Walk both account lists in id order; an account missing from one year
    // (added or removed between the two reads) counts zero there.
    const AccountTotals* a = nullptr;
    const AccountTotals* b = nullptr;
    // The smaller id advances alone and equal ids advance together. With 1000 and 1300 in the
    // first list and 1000 and 1100 in the second, the steps are 1000 from both, 1100 from the
    // second, 1300 from the first.
    if (j == second.size() || (i < first.size() && first[i].account.id < second[j].account.id)) {
      a = &first[i++];
    } else if (i == first.size() || second[j].account.id < first[i].account.id) {
      b = &second[j++];
    } else {
      a = &first[i++];
      b = &second[j++];
    }
    // When both years have the account, its description and type come from the first.
    const ReportAccount& account = a ? a->account : b->account;
    const core::Decimal& d1 = a ? a->debit : zero;
    const core::Decimal& c1 = a ? a->credit : zero;
    const core::Decimal& b1 = a ? a->balance : zero;
    const core::Decimal& d2 = b ? b->debit : zero;
    const core::Decimal& c2 = b ? b->credit : zero;
    const core::Decimal& b2 = b ? b->balance : zero;
    if (d1.is_zero() && c1.is_zero() && d2.is_zero() && c2.is_zero()) continue;

    const std::string out_of_range = "amount out of range on account '" + account.id + "'";
    if (!add_to(out.totals.year1_debit, d1) || !add_to(out.totals.year1_credit, c1) ||
        !add_to(out.totals.year2_debit, d2) || !add_to(out.totals.year2_credit, c2)) {
      return std::unexpected(out_of_range);
    }
    const auto difference = b2.checked_sub(b1);
    auto percentage = percentage_change_text(b1, b2);
    if (!difference || !percentage) return std::unexpected(out_of_range);
    out.lines.push_back(
        ComparisonLine{account.id, account.description,
                       account.account_type == "ProfitLoss" ? "ProfitLoss" : "Balance", d1, c1, b1,
                       d2, c2, b2, *difference, std::move(*percentage)});
  }
  return out;
}

}  // namespace tallvane::reports
