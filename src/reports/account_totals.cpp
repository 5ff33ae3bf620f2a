#include "reports/account_totals.hpp"

#include <utility>

namespace tallvane::reports {

AccountTotalsBuilder::AccountTotalsBuilder(std::vector<ReportAccount> accounts) {
  totals_.reserve(accounts.size());
  index_.reserve(accounts.size());
  for (ReportAccount& a : accounts) {
    index_.emplace(a.id, totals_.size());
    totals_.push_back(AccountTotals{std::move(a), {}, {}, {}});
  }
}

void AccountTotalsBuilder::add_line(std::string_view account_id, Side side,
                                    const core::Decimal& amount) {
  const std::size_t slot = slot_of(account_id);
  if (slot != kNotListed) add_line_at(slot, side, amount);
}

std::vector<AccountTotals> AccountTotalsBuilder::finish() && {
  for (AccountTotals& t : totals_) t.balance = t.debit - t.credit;
  return std::move(totals_);
}

}  // namespace tallvane::reports
