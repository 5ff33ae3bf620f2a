/*
 * Sets up one total per account in the order given, plus two lookups that lead from an account id
 * to its position in that list. Lines are then added by id or by position, and finishing works out
 * the balances and gives the list away, so it comes last.
 */
#include "reports/account_totals.hpp"

#include <utility>

namespace tallvane::reports {

AccountTotalsBuilder::AccountTotalsBuilder(std::vector<ReportAccount> accounts) {
  totals_.reserve(accounts.size());
  index_.reserve(accounts.size());
  // At most half full, so that a miss ends at a free place soon.
  std::size_t places = 16;
  unsigned bits = 4;
  // With 20 accounts the table grows from 16 to 32 to 64 places; bits is then 6, and the shift of
  // 58 keeps the top six bits of the hash as the place.
  while (places < accounts.size() * 2) {
    places *= 2;
    ++bits;
  }
  short_ids_.assign(places, ShortId{});
  short_shift_ = 64 - bits;
  for (ReportAccount& a : accounts) {
    const std::size_t slot = totals_.size();
    // The first of two equal ids gets the lines; a repeat is still listed, with zero totals.
    if (index_.emplace(a.id, slot).second && a.id.size() <= sizeof(std::uint64_t)) {
      if (a.id.empty()) {
        slot_of_empty_ = slot;
      } else {
        const std::uint64_t bytes = pack_short_id(a.id);
        std::size_t at = short_place(bytes, a.id.size());
        while (short_ids_[at].length != 0) at = (at + 1) & (places - 1);
        short_ids_[at] = ShortId{bytes, static_cast<std::uint32_t>(a.id.size()),
                                 static_cast<std::uint32_t>(slot)};
      }
    }
    totals_.push_back(AccountTotals{std::move(a), {}, {}, {}});
  }
}

bool AccountTotalsBuilder::add_line(std::string_view account_id, Side side,
                                    const core::Decimal& amount) {
  const std::size_t slot = slot_of(account_id);
  return slot == kNotListed || add_line_at(slot, side, amount);
}

std::expected<std::vector<AccountTotals>, std::string> AccountTotalsBuilder::finish() && {
  for (AccountTotals& t : totals_) {
    auto balance = core::exact_sub(t.debit, t.credit);
    if (!balance) return std::unexpected("amount out of range on account '" + t.account.id + "'");
    t.balance = *balance;
  }
  return std::move(totals_);
}

}  // namespace tallvane::reports
