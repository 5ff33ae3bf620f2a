// account totals — the debit and credit totals of each ledger account over the
// lines a report selects, gathered line by line (exact decimals, base-currency
// amounts chosen by the loader) and handed out in account order. Every report
// that sets accounts out (trial balance, balance sheet, profit and loss) starts here.
// Thread-safety: a builder is used by one thread; the results are plain values.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decimal.hpp"
#include "reports/checked_add.hpp"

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

  // False when the account's total would leave the decimal range (the line
  // is then not counted and the report must fail).
  [[nodiscard]] bool add_line(std::string_view account_id, Side side, const core::Decimal& amount);

  // Where lines of `account_id` go, for add_line_at; kNotListed when the
  // account is not one of those given (its lines do not count).
  static constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
  std::size_t slot_of(std::string_view account_id) const {
    if (account_id.size() <= sizeof(std::uint64_t)) return short_slot_of(account_id);
    const auto it = index_.find(account_id);
    return it == index_.end() ? kNotListed : it->second;
  }
  // How many accounts were given, and the one at `slot` (below that count).
  std::size_t size() const { return totals_.size(); }
  const ReportAccount& account_at(std::size_t slot) const { return totals_[slot].account; }
  // Adds a line to the account at `slot` (from slot_of, not kNotListed);
  // false as add_line.
  [[nodiscard]] bool add_line_at(std::size_t slot, Side side, const core::Decimal& amount) {
    AccountTotals& t = totals_[slot];
    return add_to(side == Side::Debit ? t.debit : t.credit, amount);
  }

  // Every listed account with its totals, in the order given; "amount out of
  // range on account '{id}'" when a balance leaves the decimal range.
  std::expected<std::vector<AccountTotals>, std::string> finish() &&;

 private:
  std::vector<AccountTotals> totals_;
  // Looked up by the caller's view: no copy of the account id per line.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> index_;

  // Ids of up to 8 bytes (account numbers nearly always are) are also kept
  // in a small open-addressed table under their bytes packed into one word:
  // a report looks up every line's account, and hashing a string for each
  // took a tenth of a trial balance.
  struct ShortId {
    std::uint64_t bytes = 0;
    std::uint32_t length = 0;  // 0: a free place
    std::uint32_t slot = 0;
  };
  std::vector<ShortId> short_ids_;
  unsigned short_shift_ = 64;

  static std::uint64_t pack_short_id(std::string_view id) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, id.data(), id.size());
    return bytes;
  }
  std::size_t short_place(std::uint64_t bytes, std::size_t length) const {
    return static_cast<std::size_t>(((bytes ^ length) * 0x9E3779B97F4A7C15ULL) >> short_shift_);
  }
  std::size_t short_slot_of(std::string_view id) const {
    if (id.empty()) return slot_of_empty_;
    const std::uint64_t bytes = pack_short_id(id);
    const std::size_t mask = short_ids_.size() - 1;
    for (std::size_t at = short_place(bytes, id.size());; at = (at + 1) & mask) {
      const ShortId& e = short_ids_[at];
      if (e.length == 0) return kNotListed;
      if (e.bytes == bytes && e.length == id.size()) return e.slot;
    }
  }
  std::size_t slot_of_empty_ = kNotListed;
};

}  // namespace tallvane::reports
