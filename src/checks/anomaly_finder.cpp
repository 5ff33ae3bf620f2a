#include "checks/anomaly_finder.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"

namespace tallvane::checks {
namespace {

using core::Decimal;

// An account needs this many history amounts before it has bounds.
constexpr std::size_t kFinderMinHistoryAmounts = 12;
// A profit-and-loss account needs this many history transactions before an
// unseen VAT combination on it is unusual.
constexpr std::uint32_t kFinderMinAccountUsage = 8;
// Two totals this many days apart, or fewer, may be the same booking twice.
constexpr std::int64_t kFinderMaxDaysApart = 10;

struct FinderPairHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& key) const noexcept {
    const std::size_t h1 = std::hash<A>{}(key.first);
    const std::size_t h2 = std::hash<B>{}(key.second);
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
  }
};

using FinderTxAccountKey = std::pair<std::int64_t, std::string_view>;
using FinderTxAccountSet = std::unordered_set<FinderTxAccountKey, FinderPairHash>;

// The product with the sum of the scales, or nothing where the type would
// have to round it or cannot hold it.
std::optional<Decimal> finder_exact_mul(const Decimal& a, const Decimal& b) {
  const auto product = a.checked_mul(b);
  if (!product) return std::nullopt;
  if (!product->is_zero() && product->scale() != a.scale() + b.scale()) return std::nullopt;
  return product;
}

// Half of `value`, keeping its scale and gaining one decimal only for an odd
// last digit; nothing when that half needs more decimals than the type holds.
std::optional<Decimal> finder_exact_half(const Decimal& value) {
  const auto half = value.checked_div(Decimal::from_int(2));
  if (!half) return std::nullopt;
  const auto twice = core::exact_add(*half, *half);
  if (!twice || *twice != value) return std::nullopt;
  return half;
}

std::optional<Decimal> finder_exact_mean(const Decimal& a, const Decimal& b) {
  if (const auto sum = core::exact_add(a, b)) return finder_exact_half(*sum);
  // Two large values of one sign: half the gap added to the first stays in
  // range, and has the same value and scale as half the sum.
  const auto gap = core::exact_sub(b, a);
  if (!gap) return std::nullopt;
  const auto half_gap = finder_exact_half(*gap);
  if (!half_gap) return std::nullopt;
  return core::exact_add(a, *half_gap);
}

// The median, or nothing when the mean of the two middle values cannot be held exactly.
std::optional<Decimal> finder_exact_median(const std::vector<Decimal>& sorted) {
  if (sorted.empty()) return Decimal();
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  return finder_exact_mean(sorted[mid - 1], sorted[mid]);
}

struct FinderBounds {
  Decimal low;
  Decimal high;
};

// Median +- 4 x 1.4826 x MAD, exactly; nothing when the MAD is zero or a
// step leaves what exact decimals hold (the account then has no bounds).
std::optional<FinderBounds> finder_bounds_of(std::vector<Decimal> amounts) {
  const auto by_value = [](const Decimal& a, const Decimal& b) { return a < b; };
  std::stable_sort(amounts.begin(), amounts.end(), by_value);
  const auto median = finder_exact_median(amounts);
  if (!median) return std::nullopt;
  std::vector<Decimal> deviations;
  deviations.reserve(amounts.size());
  for (const Decimal& amount : amounts) {
    const auto deviation = core::exact_sub(amount, *median);
    if (!deviation) return std::nullopt;
    deviations.push_back(deviation->abs());
  }
  std::stable_sort(deviations.begin(), deviations.end(), by_value);
  const auto mad = finder_exact_median(deviations);
  if (!mad || mad->is_zero()) return std::nullopt;
  static const Decimal kConsistency = *Decimal::from_parts(false, 14826, 4);  // 1.4826
  const auto scaled = finder_exact_mul(*mad, kConsistency);
  if (!scaled) return std::nullopt;
  const auto threshold = finder_exact_mul(*scaled, Decimal::from_int(4));
  if (!threshold) return std::nullopt;
  auto low = core::exact_sub(*median, *threshold);
  auto high = core::exact_add(*median, *threshold);
  if (!low || !high) return std::nullopt;
  return FinderBounds{*low, *high};
}

bool finder_is_open(const std::unordered_set<std::int64_t>& open, std::int64_t transaction_id) {
  return open.contains(transaction_id);
}

void find_amount_outliers(const std::vector<AnomalyLine>& lines,
                          const std::unordered_set<std::int64_t>& open,
                          std::vector<AnomalyFinding>& out) {
  std::unordered_map<std::string_view, std::vector<Decimal>> history;
  for (const AnomalyLine& line : lines) {
    if (line.kind != LineKind::ProfitLoss || finder_is_open(open, line.transaction_id)) continue;
    history[line.account_id].push_back(line.amount);
  }
  std::unordered_map<std::string_view, FinderBounds> bounds;
  for (auto& [account, amounts] : history) {
    if (amounts.size() < kFinderMinHistoryAmounts) continue;
    if (auto account_bounds = finder_bounds_of(std::move(amounts))) {
      bounds.emplace(account, *account_bounds);
    }
  }
  FinderTxAccountSet reported;
  for (const AnomalyLine& line : lines) {
    if (line.kind != LineKind::ProfitLoss || !finder_is_open(open, line.transaction_id)) continue;
    const auto found = bounds.find(line.account_id);
    if (found == bounds.end()) continue;
    const FinderBounds& b = found->second;
    if (!(line.amount < b.low || line.amount > b.high)) continue;
    if (!reported.emplace(line.transaction_id, line.account_id).second) continue;
    out.emplace_back(
        AmountOutlier{line.transaction_id, line.amount, b.low, b.high, line.account_id});
  }
}

using FinderVatSet = std::vector<std::string_view>;

struct FinderTxAccounts {
  std::vector<std::string_view> profit_loss;  // without repeats, in order of first line
  FinderVatSet vat;                           // without repeats; sorted once walked
};

struct FinderAccountHistory {
  std::uint32_t usage = 0;
  std::map<FinderVatSet, std::uint32_t> vat_sets;
};

std::vector<std::string> finder_owned(const FinderVatSet& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

void find_unusual_vat_combinations(const std::vector<AnomalyLine>& lines,
                                   const std::unordered_set<std::int64_t>& open,
                                   std::vector<AnomalyFinding>& out) {
  // Transactions in order of first line, so the findings do not depend on hashing.
  std::vector<std::int64_t> order;
  std::unordered_map<std::int64_t, FinderTxAccounts> transactions;
  FinderTxAccountSet seen_profit_loss;
  FinderTxAccountSet seen_vat;
  for (const AnomalyLine& line : lines) {
    if (line.kind == LineKind::Other) continue;
    auto [entry, inserted] = transactions.try_emplace(line.transaction_id);
    if (inserted) order.push_back(line.transaction_id);
    const bool is_vat = line.kind == LineKind::VatAccount;
    FinderTxAccountSet& seen = is_vat ? seen_vat : seen_profit_loss;
    if (!seen.emplace(line.transaction_id, line.account_id).second) continue;
    (is_vat ? entry->second.vat : entry->second.profit_loss).push_back(line.account_id);
  }
  for (auto& [id, accounts] : transactions) std::ranges::sort(accounts.vat);

  std::unordered_map<std::string_view, FinderAccountHistory> history;
  for (const std::int64_t id : order) {
    if (finder_is_open(open, id)) continue;
    const FinderTxAccounts& accounts = transactions.at(id);
    for (const std::string_view account : accounts.profit_loss) {
      FinderAccountHistory& h = history[account];
      ++h.usage;
      ++h.vat_sets[accounts.vat];
    }
  }
  for (const std::int64_t id : order) {
    if (!finder_is_open(open, id)) continue;
    const FinderTxAccounts& accounts = transactions.at(id);
    for (const std::string_view account : accounts.profit_loss) {
      const auto found = history.find(account);
      if (found == history.end() || found->second.usage < kFinderMinAccountUsage) continue;
      const auto& sets = found->second.vat_sets;
      if (sets.contains(accounts.vat)) continue;
      // The most frequent set; a tie goes to the first in byte order.
      const auto usual = std::ranges::max_element(
          sets, [](const auto& a, const auto& b) { return a.second < b.second; });
      out.emplace_back(AccountVatCombo{id, std::string(account), finder_owned(accounts.vat),
                                       finder_owned(usual->first)});
    }
  }
}

// The invoice key of a reference: trimmed of Unicode white space and
// lower-cased; nothing for an absent or blank reference.
std::optional<std::string> finder_invoice_key(const std::optional<std::string>& invoice_ref) {
  if (!invoice_ref) return std::nullopt;
  const std::string_view trimmed = core::trim(*invoice_ref);
  if (trimmed.empty()) return std::nullopt;
  const bool ascii =
      std::ranges::all_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? core::ascii_lowercase(trimmed) : core::to_lowercase(trimmed);
}

// An invoice as a booking holds it: relation, reference key, account and side.
struct FinderInvoiceKey {
  std::string_view relation_id;
  std::string_view invoice_key;
  std::string_view account_id;
  LineSide side = LineSide::Debit;
  bool operator==(const FinderInvoiceKey&) const = default;
};

struct FinderInvoiceKeyHash {
  std::size_t operator()(const FinderInvoiceKey& key) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(key.relation_id);
    for (const std::size_t part : {std::hash<std::string_view>{}(key.invoice_key),
                                   std::hash<std::string_view>{}(key.account_id),
                                   static_cast<std::size_t>(key.side)}) {
      h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

struct FinderInvoiceGroup {
  std::string_view relation_id;
  // Each booking with the reference as its first line of the group holds it.
  std::vector<std::pair<std::int64_t, std::string_view>> bookings;
};

std::unordered_set<std::int64_t> find_duplicate_invoices(
    const std::vector<AnomalyLine>& lines, const std::vector<std::optional<std::string>>& keys,
    const std::unordered_set<std::int64_t>& open, std::vector<AnomalyFinding>& out) {
  std::vector<FinderInvoiceGroup> groups;
  // Grouped on account and side as well: the payment of an invoice holds its
  // reference on the other side of the same account, and is no second booking of it.
  std::unordered_map<FinderInvoiceKey, std::size_t, FinderInvoiceKeyHash> index;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const AnomalyLine& line = lines[i];
    if (!line.relation_id || !keys[i]) continue;
    const FinderInvoiceKey key{*line.relation_id, *keys[i], line.account_id, line.side};
    const auto [entry, inserted] = index.try_emplace(key, groups.size());
    if (inserted) groups.push_back(FinderInvoiceGroup{key.relation_id, {}});
    groups[entry->second].bookings.emplace_back(line.transaction_id, *line.invoice_ref);
  }
  std::unordered_set<std::int64_t> reported;
  for (FinderInvoiceGroup& group : groups) {
    auto& bookings = group.bookings;
    std::ranges::stable_sort(bookings, {}, &std::pair<std::int64_t, std::string_view>::first);
    const auto repeats = std::ranges::unique(bookings, {}, &std::pair<std::int64_t, std::string_view>::first);
    bookings.erase(repeats.begin(), repeats.end());
    if (bookings.size() < 2) continue;
    for (const auto& [id, ref] : bookings) {
      if (!finder_is_open(open, id)) continue;
      const std::int64_t other = id != bookings[0].first ? bookings[0].first : bookings[1].first;
      if (!reported.insert(id).second) continue;
      // Shown as booked: the key only groups.
      out.emplace_back(DuplicateInvoice{id, other, std::string(group.relation_id),
                                        std::string(ref)});
    }
  }
  return reported;
}

struct FinderRelationTotal {
  std::int64_t transaction_id = 0;
  std::string_view relation_id;
  Decimal total;
  const std::string* invoice_key = nullptr;
  core::Date date;
  bool out_of_range = false;  // a total that exact decimals cannot hold takes part in nothing
};

struct FinderAmountGroup {
  std::string_view relation_id;
  Decimal total;  // as the first member has it
  std::vector<const FinderRelationTotal*> members;
};

void find_possible_duplicates(const std::vector<AnomalyLine>& lines,
                              const std::vector<std::optional<std::string>>& keys,
                              const std::unordered_set<std::int64_t>& open,
                              const std::unordered_set<std::int64_t>& duplicate_invoices,
                              std::vector<AnomalyFinding>& out) {
  std::vector<FinderRelationTotal> totals;
  std::unordered_map<FinderTxAccountKey, std::size_t, FinderPairHash> total_index;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const AnomalyLine& line = lines[i];
    if (line.kind != LineKind::ProfitLoss || !line.relation_id) continue;
    const auto [entry, inserted] = total_index.try_emplace(
        FinderTxAccountKey{line.transaction_id, *line.relation_id}, totals.size());
    if (inserted) {
      totals.push_back(FinderRelationTotal{line.transaction_id, *line.relation_id, Decimal(),
                                           nullptr, line.date, false});
    }
    FinderRelationTotal& total = totals[entry->second];
    if (total.out_of_range) continue;
    const auto sum = core::exact_add(total.total, line.amount);
    if (!sum) {
      total.out_of_range = true;
      continue;
    }
    total.total = *sum;
    if (total.invoice_key == nullptr && keys[i]) total.invoice_key = &*keys[i];
  }

  // Grouped by relation and numeric value: 250 and 250.00 are one total.
  std::vector<FinderAmountGroup> groups;
  std::unordered_map<std::pair<std::string_view, std::string>, std::size_t, FinderPairHash>
      group_index;
  for (const FinderRelationTotal& total : totals) {
    if (total.out_of_range || total.total.is_zero()) continue;
    const auto [entry, inserted] = group_index.try_emplace(
        std::pair<std::string_view, std::string>{total.relation_id,
                                                 total.total.normalize().to_string()},
        groups.size());
    if (inserted) groups.push_back(FinderAmountGroup{total.relation_id, total.total, {}});
    groups[entry->second].members.push_back(&total);
  }

  std::unordered_set<std::int64_t> reported;
  const auto report = [&](const FinderAmountGroup& group, const FinderRelationTotal& member,
                          const FinderRelationTotal& other, std::int64_t days_apart) {
    const std::int64_t id = member.transaction_id;
    if (!finder_is_open(open, id) || duplicate_invoices.contains(id)) return;
    if (!reported.insert(id).second) return;
    out.emplace_back(PossibleDuplicate{id, group.total, other.transaction_id, days_apart,
                                       std::string(group.relation_id)});
  };
  for (FinderAmountGroup& group : groups) {
    auto& members = group.members;
    if (members.size() < 2) continue;
    std::ranges::sort(members, [](const FinderRelationTotal* a, const FinderRelationTotal* b) {
      return std::pair{a->date, a->transaction_id} < std::pair{b->date, b->transaction_id};
    });
    for (std::size_t i = 0; i < members.size(); ++i) {
      for (std::size_t j = i + 1; j < members.size(); ++j) {
        const std::int64_t days_apart = core::days_between(members[i]->date, members[j]->date);
        // Sorted by date: every later member lies further away.
        if (days_apart > kFinderMaxDaysApart) break;
        if (members[i]->invoice_key != nullptr && members[j]->invoice_key != nullptr) continue;
        report(group, *members[i], *members[j], days_apart);
        report(group, *members[j], *members[i], days_apart);
      }
    }
  }
}

}  // namespace

std::int64_t finding_transaction_id(const AnomalyFinding& finding) {
  return std::visit([](const auto& f) { return f.transaction_id; }, finding);
}

std::vector<AnomalyFinding> find_journal_anomalies(
    const std::vector<AnomalyLine>& lines,
    const std::unordered_set<std::int64_t>& open_transaction_ids) {
  std::vector<AnomalyFinding> findings;
  // Only open transactions are reported.
  if (open_transaction_ids.empty()) return findings;
  find_amount_outliers(lines, open_transaction_ids, findings);
  find_unusual_vat_combinations(lines, open_transaction_ids, findings);
  std::vector<std::optional<std::string>> keys;
  keys.reserve(lines.size());
  for (const AnomalyLine& line : lines) keys.push_back(finder_invoice_key(line.invoice_ref));
  const auto duplicate_invoices =
      find_duplicate_invoices(lines, keys, open_transaction_ids, findings);
  find_possible_duplicates(lines, keys, open_transaction_ids, duplicate_invoices, findings);
  return findings;
}

Decimal median_of_sorted(const std::vector<Decimal>& sorted) {
  if (auto exact = finder_exact_median(sorted)) return *exact;
  // Only a mean needing more than 28 decimals or leaving the range gets
  // here: the nearest value the type holds.
  const Decimal& a = sorted[sorted.size() / 2 - 1];
  const Decimal& b = sorted[sorted.size() / 2];
  const Decimal two = Decimal::from_int(2);
  if (const auto sum = a.checked_add(b)) {
    if (const auto half = sum->checked_div(two)) return *half;
  }
  const auto gap = b.checked_sub(a);
  const auto half_gap = gap ? gap->checked_div(two) : std::nullopt;
  const auto mean = half_gap ? a.checked_add(*half_gap) : std::nullopt;
  return mean.value_or(a);
}

std::vector<std::string> sorted_distinct_accounts(std::vector<std::string> account_ids) {
  std::ranges::sort(account_ids);
  account_ids.erase(std::unique(account_ids.begin(), account_ids.end()), account_ids.end());
  return account_ids;
}

}  // namespace tallvane::checks
