#include "checks/anomaly_finder.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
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

// The invoice key of a reference: trimmed of Unicode white space and
// lower-cased; nothing for a blank reference.
std::optional<std::string> finder_invoice_key(std::string_view invoice_ref) {
  const std::string_view trimmed = core::trim(invoice_ref);
  if (trimmed.empty()) return std::nullopt;
  const bool ascii =
      std::ranges::all_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? core::ascii_lowercase(trimmed) : core::to_lowercase(trimmed);
}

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

using FinderLine = AnomalyLines::Line;
using FinderTxTextKey = std::pair<std::int64_t, std::uint32_t>;
using FinderTxTextSet = std::unordered_set<FinderTxTextKey, FinderPairHash>;

// The numbers of the lines that pass `keep`, in order, in a list of exactly that size.
template <class Keep>
std::vector<std::uint32_t> finder_lines_where(const std::deque<FinderLine>& lines, Keep keep) {
  std::vector<std::uint32_t> at;
  at.reserve(static_cast<std::size_t>(std::ranges::count_if(lines, keep)));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (keep(lines[i])) at.push_back(static_cast<std::uint32_t>(i));
  }
  return at;
}

void find_amount_outliers(const AnomalyLines& in, std::vector<AnomalyFinding>& out) {
  const std::deque<FinderLine>& lines = in.lines();
  // The history lines by account, in line order; their amounts are read one
  // account at a time.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> history;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const FinderLine& line = lines[i];
    if (AnomalyLines::kind(line) != LineKind::ProfitLoss || AnomalyLines::open(line)) continue;
    history[line.account].push_back(static_cast<std::uint32_t>(i));
  }
  std::unordered_map<std::uint32_t, FinderBounds> bounds;
  for (auto& [account, at] : history) {
    if (at.size() < kFinderMinHistoryAmounts) continue;
    std::vector<Decimal> amounts;
    amounts.reserve(at.size());
    for (const std::uint32_t i : at) amounts.push_back(in.amount(lines[i]));
    std::vector<std::uint32_t>().swap(at);
    if (auto account_bounds = finder_bounds_of(std::move(amounts))) {
      bounds.emplace(account, *account_bounds);
    }
  }
  history.clear();
  FinderTxTextSet reported;
  for (const FinderLine& line : lines) {
    if (AnomalyLines::kind(line) != LineKind::ProfitLoss || !AnomalyLines::open(line)) continue;
    const auto found = bounds.find(line.account);
    if (found == bounds.end()) continue;
    const FinderBounds& b = found->second;
    if (!(in.amount(line) < b.low || in.amount(line) > b.high)) continue;
    if (!reported.emplace(in.transaction_id(line), line.account).second) continue;
    out.emplace_back(AmountOutlier{in.transaction_id(line), in.amount(line), b.low, b.high,
                                   std::string(in.text(line.account))});
  }
}

using FinderVatSet = std::vector<std::string_view>;

struct FinderAccountHistory {
  std::uint32_t usage = 0;
  std::map<FinderVatSet, std::uint32_t> vat_sets;
};

std::vector<std::string> finder_owned(const FinderVatSet& set) {
  return std::vector<std::string>(set.begin(), set.end());
}

// Positions [begin, end) in a list of line numbers: the lines of one group.
struct FinderRun {
  std::uint32_t first = 0;  // the group's first line
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Keeps the first of each repeated number, in order.
void finder_distinct_in_order(std::vector<std::uint32_t>& ids) {
  std::size_t kept = 0;
  if (ids.size() <= 32) {
    for (const std::uint32_t id : ids) {
      if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept), id) ==
          ids.begin() + static_cast<std::ptrdiff_t>(kept)) {
        ids[kept++] = id;
      }
    }
  } else {
    std::unordered_set<std::uint32_t> seen;
    for (const std::uint32_t id : ids) {
      if (seen.insert(id).second) ids[kept++] = id;
    }
  }
  ids.resize(kept);
}

void find_unusual_vat_combinations(const AnomalyLines& in, std::vector<AnomalyFinding>& out) {
  const std::deque<FinderLine>& lines = in.lines();
  // The lines on profit-and-loss and VAT accounts by transaction, then in line
  // order: each transaction's lines lie together without a map per booking.
  std::vector<std::uint32_t> at = finder_lines_where(
      lines, [](const FinderLine& line) { return AnomalyLines::kind(line) != LineKind::Other; });
  // In line order within a transaction, without the buffer a stable sort takes.
  std::ranges::sort(at, {},
                    [&](std::uint32_t i) { return std::pair(in.transaction_id(lines[i]), i); });

  // A transaction's profit-and-loss accounts without repeats in order of first
  // line, and its VAT accounts without repeats in byte order.
  std::vector<std::uint32_t> profit_loss;
  FinderVatSet vat;
  const auto accounts_of = [&](const FinderRun& run) {
    profit_loss.clear();
    vat.clear();
    for (std::uint32_t k = run.begin; k < run.end; ++k) {
      const FinderLine& line = lines[at[k]];
      if (AnomalyLines::kind(line) == LineKind::VatAccount) {
        vat.push_back(in.text(line.account));
      } else {
        profit_loss.push_back(line.account);
      }
    }
    finder_distinct_in_order(profit_loss);
    std::ranges::sort(vat);
    vat.erase(std::unique(vat.begin(), vat.end()), vat.end());
  };

  // The transaction's lines in `at` from `begin`.
  const auto run_from = [&](std::uint32_t begin) {
    const std::int64_t id = in.transaction_id(lines[at[begin]]);
    std::uint32_t end = begin + 1;
    while (end < at.size() && in.transaction_id(lines[at[end]]) == id) ++end;
    return FinderRun{at[begin], begin, end};
  };
  std::unordered_map<std::uint32_t, FinderAccountHistory> history;
  for (std::uint32_t begin = 0; begin < at.size();) {
    const FinderRun run = run_from(begin);
    begin = run.end;
    if (AnomalyLines::open(lines[run.first])) continue;
    accounts_of(run);
    for (const std::uint32_t account : profit_loss) {
      FinderAccountHistory& h = history[account];
      ++h.usage;
      ++h.vat_sets[vat];
    }
  }
  // The open transactions once the history is whole, in the order of `at`;
  // their findings are put in order of the transaction's first line after
  // (a run's first place in `at` holds it), so they do not depend on hashing.
  // Every booking may be open: a list of their runs held more than the
  // lines' own records.
  std::vector<std::pair<std::uint32_t, AccountVatCombo>> found_at;
  for (std::uint32_t begin = 0; begin < at.size();) {
    const FinderRun run = run_from(begin);
    begin = run.end;
    if (!AnomalyLines::open(lines[run.first])) continue;
    accounts_of(run);
    const std::int64_t id = in.transaction_id(lines[run.first]);
    for (const std::uint32_t account : profit_loss) {
      const auto found = history.find(account);
      if (found == history.end() || found->second.usage < kFinderMinAccountUsage) continue;
      const auto& sets = found->second.vat_sets;
      if (sets.contains(vat)) continue;
      // The most frequent set; a tie goes to the first in byte order.
      const auto usual = std::ranges::max_element(
          sets, [](const auto& a, const auto& b) { return a.second < b.second; });
      found_at.emplace_back(run.first,
                            AccountVatCombo{id, std::string(in.text(account)), finder_owned(vat),
                                            finder_owned(usual->first)});
    }
  }
  std::ranges::stable_sort(found_at, {}, &std::pair<std::uint32_t, AccountVatCombo>::first);
  for (auto& [first, combo] : found_at) out.emplace_back(std::move(combo));
}

std::unordered_set<std::int64_t> find_duplicate_invoices(const AnomalyLines& in,
                                                         std::vector<AnomalyFinding>& out) {
  const std::deque<FinderLine>& lines = in.lines();
  // An invoice as a booking holds it: relation, reference key, account and
  // side. Grouped on account and side as well: the payment of an invoice holds
  // its reference on the other side of the same account, and is no second
  // booking of it. Within a group by transaction, then in line order.
  const auto group_of = [&](std::uint32_t i) {
    const FinderLine& line = lines[i];
    return std::tuple(line.relation, line.account, AnomalyLines::side(line), in.invoice_key(line));
  };
  std::vector<std::uint32_t> at = finder_lines_where(lines, [&](const FinderLine& line) {
    return line.relation != AnomalyLines::kNone && in.has_invoice_key(line);
  });
  std::ranges::sort(at, [&](std::uint32_t a, std::uint32_t b) {
    return std::tuple_cat(group_of(a), std::tuple(in.transaction_id(lines[a]), a)) <
           std::tuple_cat(group_of(b), std::tuple(in.transaction_id(lines[b]), b));
  });
  // The groups that two bookings hold, in order of first line.
  std::vector<FinderRun> groups;
  for (std::uint32_t begin = 0; begin < at.size();) {
    const auto group = group_of(at[begin]);
    std::uint32_t end = begin + 1;
    std::uint32_t first = at[begin];
    bool two = false;
    while (end < at.size() && group_of(at[end]) == group) {
      first = std::min(first, at[end]);
      two = two || in.transaction_id(lines[at[end]]) != in.transaction_id(lines[at[begin]]);
      ++end;
    }
    if (two) groups.push_back(FinderRun{first, begin, end});
    begin = end;
  }
  std::ranges::sort(groups, {}, &FinderRun::first);

  std::unordered_set<std::int64_t> reported;
  // Each booking of the group by number, with its first line of the group (which holds the
  // reference it shows).
  std::vector<std::uint32_t> bookings;
  for (const FinderRun& group : groups) {
    bookings.clear();
    for (std::uint32_t k = group.begin; k < group.end; ++k) {
      if (bookings.empty() ||
          in.transaction_id(lines[bookings.back()]) != in.transaction_id(lines[at[k]])) {
        bookings.push_back(at[k]);
      }
    }
    const std::int64_t smallest = in.transaction_id(lines[bookings[0]]);
    for (const std::uint32_t i : bookings) {
      const FinderLine& line = lines[i];
      if (!AnomalyLines::open(line)) continue;
      const std::int64_t id = in.transaction_id(line);
      const std::int64_t other = id != smallest ? smallest : in.transaction_id(lines[bookings[1]]);
      if (!reported.insert(id).second) continue;
      // Shown as booked: the key only groups.
      out.emplace_back(DuplicateInvoice{id, other, std::string(in.text(line.relation)),
                                        std::string(in.invoice_ref(line))});
    }
  }
  return reported;
}

struct FinderRelationTotal {
  std::int64_t transaction_id = 0;
  std::uint32_t relation = 0;
  bool open = false;
  bool has_invoice_key = false;
  bool out_of_range = false;  // a total that exact decimals cannot hold takes part in nothing
  Decimal total;
  core::Date date;
};

struct FinderAmountGroup {
  std::uint32_t relation = 0;
  Decimal total;  // as the first member has it
  std::vector<const FinderRelationTotal*> members;
};

void find_possible_duplicates(const AnomalyLines& in,
                              const std::unordered_set<std::int64_t>& duplicate_invoices,
                              std::vector<AnomalyFinding>& out) {
  const std::deque<FinderLine>& lines = in.lines();
  std::vector<FinderRelationTotal> totals;
  std::unordered_map<FinderTxTextKey, std::size_t, FinderPairHash> total_index;
  for (const FinderLine& line : lines) {
    if (AnomalyLines::kind(line) != LineKind::ProfitLoss || line.relation == AnomalyLines::kNone)
      continue;
    const auto [entry, inserted] = total_index.try_emplace(
        FinderTxTextKey{in.transaction_id(line), line.relation}, totals.size());
    if (inserted) {
      totals.push_back(FinderRelationTotal{in.transaction_id(line), line.relation,
                                           AnomalyLines::open(line), false, false, Decimal(),
                                           in.date(line)});
    }
    FinderRelationTotal& total = totals[entry->second];
    if (total.out_of_range) continue;
    const auto sum = core::exact_add(total.total, in.amount(line));
    if (!sum) {
      total.out_of_range = true;
      continue;
    }
    total.total = *sum;
    if (in.has_invoice_key(line)) total.has_invoice_key = true;
  }
  total_index.clear();

  // Grouped by relation and numeric value: 250 and 250.00 are one total.
  std::vector<FinderAmountGroup> groups;
  std::unordered_map<std::pair<std::uint32_t, std::string>, std::size_t, FinderPairHash>
      group_index;
  for (const FinderRelationTotal& total : totals) {
    if (total.out_of_range || total.total.is_zero()) continue;
    const auto [entry, inserted] = group_index.try_emplace(
        std::pair<std::uint32_t, std::string>{total.relation, total.total.normalize().to_string()},
        groups.size());
    if (inserted) groups.push_back(FinderAmountGroup{total.relation, total.total, {}});
    groups[entry->second].members.push_back(&total);
  }

  std::unordered_set<std::int64_t> reported;
  const auto report = [&](const FinderAmountGroup& group, const FinderRelationTotal& member,
                          const FinderRelationTotal& other, std::int64_t days_apart) {
    const std::int64_t id = member.transaction_id;
    if (!member.open || duplicate_invoices.contains(id)) return;
    if (!reported.insert(id).second) return;
    out.emplace_back(PossibleDuplicate{id, group.total, other.transaction_id, days_apart,
                                       std::string(in.text(group.relation))});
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
        if (members[i]->has_invoice_key && members[j]->has_invoice_key) continue;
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

namespace {

// Day numbers from 0001-01-01, so every date the type holds is at least 0.
std::int64_t finder_first_day() {
  static const std::int64_t first =
      core::Date::from_ymd(core::Date::kMinYear, 1, 1)->days_since_epoch();
  return first;
}

// The buffer a reference's entry of at most `most` bytes goes in: the last
// block while it has room, else a new one of kRefBlock (or of `most`).
// Blocks, not one buffer grown by doubling: that held up to twice its
// references at rest and three times while it was copied.
std::vector<char>& finder_ref_block(std::vector<std::vector<char>>& blocks,
                                    std::vector<std::uint64_t>& starts, std::size_t most,
                                    std::size_t block_bytes) {
  if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < most) {
    starts.push_back(blocks.empty() ? 0 : starts.back() + blocks.back().size());
    blocks.emplace_back().reserve(std::max(block_bytes, most));
  }
  return blocks.back();
}

void finder_append(std::vector<char>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void finder_put_size(std::vector<char>& out, std::size_t size) {
  while (size >= 0x80) {
    out.push_back(static_cast<char>((size & 0x7f) | 0x80));
    size >>= 7;
  }
  out.push_back(static_cast<char>(size));
}

std::size_t finder_get_size(std::string_view in, std::size_t& at) {
  std::size_t size = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    size |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return size;
  }
}

}  // namespace

void AnomalyLines::add(std::int64_t transaction_id, std::string_view account_id,
                       std::optional<std::string_view> relation_id,
                       std::optional<std::string_view> invoice_ref, const core::Decimal& amount,
                       const core::Date& date, LineKind kind, LineSide side, bool open) {
  Line line;
  if (runs_.empty() || runs_.back() != transaction_id) runs_.push_back(transaction_id);
  line.run = static_cast<std::uint32_t>(runs_.size() - 1);
  std::uint32_t flags = static_cast<std::uint32_t>(kind);
  if (side == LineSide::Credit) flags |= kCreditFlag;
  if (open) flags |= kOpenFlag;
  const core::uint128_t coefficient = amount.coefficient();
  if (amount.scale() == 2 && coefficient <= static_cast<core::uint128_t>(INT32_MAX)) {
    const auto cents = static_cast<std::int32_t>(coefficient);
    line.cents = amount.is_negative() ? -cents : cents;
  } else {
    line.cents = static_cast<std::int32_t>(others_.size());
    others_.push_back(amount);
    flags |= kOtherAmountFlag;
  }
  line.day_and_flags =
      static_cast<std::uint32_t>(date.days_since_epoch() - finder_first_day()) << kDayShift | flags;
  line.account = intern(account_id);
  if (relation_id) line.relation = intern(*relation_id);
  if (invoice_ref) {
    const auto key = finder_invoice_key(*invoice_ref);
    // Two sizes of at most ten bytes each, the reference and the key.
    std::vector<char>& refs = finder_ref_block(
        ref_blocks_, ref_starts_, 20 + invoice_ref->size() + (key ? key->size() : 0), kRefBlock);
    const std::uint64_t place = ref_starts_.back() + refs.size();
    if (place < kFarRef) {
      line.ref = static_cast<std::uint32_t>(place);
    } else {
      line.ref = kFarRef | static_cast<std::uint32_t>(far_refs_at_.size());
      far_refs_at_.push_back(place);
    }
    finder_put_size(refs, invoice_ref->size());
    if (!key) {
      finder_put_size(refs, 0);
      finder_append(refs, *invoice_ref);
    } else if (*key == *invoice_ref) {
      finder_put_size(refs, 1);
      finder_append(refs, *invoice_ref);
    } else if (*key == core::ascii_lowercase(*invoice_ref)) {
      finder_put_size(refs, 2);
      finder_append(refs, *invoice_ref);
    } else {
      finder_put_size(refs, key->size() + 3);
      finder_append(refs, *invoice_ref);
      finder_append(refs, *key);
    }
  }
  any_open_ = any_open_ || open;
  lines_.push_back(line);
}

std::strong_ordering operator<=>(const InvoiceKey& a, const InvoiceKey& b) {
  const auto byte = [](const InvoiceKey& key, std::size_t i) {
    const auto c = static_cast<unsigned char>(key.text[i]);
    return key.fold && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  };
  const std::size_t common = std::min(a.text.size(), b.text.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = byte(a, i) <=> byte(b, i); order != 0) return order;
  }
  return a.text.size() <=> b.text.size();
}

core::Decimal AnomalyLines::amount(const Line& line) const {
  if ((line.day_and_flags & kOtherAmountFlag) != 0) {
    return others_[static_cast<std::uint32_t>(line.cents)];
  }
  const bool negative = line.cents < 0;
  const std::uint64_t cents =
      negative
          ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(line.cents))
          : static_cast<std::uint64_t>(line.cents);
  return *core::Decimal::from_parts(negative, cents, 2);
}

core::Date AnomalyLines::date(const Line& line) const {
  return *core::Date::from_days(static_cast<std::int64_t>(line.day_and_flags >> kDayShift) +
                                finder_first_day());
}

std::string_view AnomalyLines::ref_entry(const Line& line) const {
  const std::uint64_t place =
      (line.ref & kFarRef) == 0 ? line.ref : far_refs_at_[line.ref & ~kFarRef];
  const auto start = std::prev(std::ranges::upper_bound(ref_starts_, place));
  const std::vector<char>& block =
      ref_blocks_[static_cast<std::size_t>(start - ref_starts_.begin())];
  return std::string_view(block.data(), block.size()).substr(place - *start);
}

std::string_view AnomalyLines::invoice_ref(const Line& line) const {
  if (line.ref == kNone) return {};
  const std::string_view entry = ref_entry(line);
  std::size_t at = 0;
  const std::size_t size = finder_get_size(entry, at);
  finder_get_size(entry, at);
  return entry.substr(at, size);
}

InvoiceKey AnomalyLines::invoice_key(const Line& line) const {
  if (line.ref == kNone) return {};
  const std::string_view entry = ref_entry(line);
  std::size_t at = 0;
  const std::size_t size = finder_get_size(entry, at);
  const std::size_t key = finder_get_size(entry, at);
  if (key == 0) return {};
  if (key == 1 || key == 2) return InvoiceKey{entry.substr(at, size), key == 2};
  return InvoiceKey{entry.substr(at + size, key - 3)};
}

std::uint32_t AnomalyLines::intern(std::string_view text) {
  if (const auto it = index_.find(text); it != index_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  index_.emplace(texts_.back(), id);
  return id;
}

std::vector<AnomalyFinding> find_journal_anomalies(const AnomalyLines& lines) {
  std::vector<AnomalyFinding> findings;
  // Only open transactions are reported.
  if (!lines.any_open()) return findings;
  find_amount_outliers(lines, findings);
  find_unusual_vat_combinations(lines, findings);
  const auto duplicate_invoices = find_duplicate_invoices(lines, findings);
  find_possible_duplicates(lines, duplicate_invoices, findings);
  return findings;
}

std::vector<AnomalyFinding> find_journal_anomalies(
    const std::vector<AnomalyLine>& lines,
    const std::unordered_set<std::int64_t>& open_transaction_ids) {
  AnomalyLines compact;
  for (const AnomalyLine& line : lines) {
    std::optional<std::string_view> relation;
    if (line.relation_id) relation = *line.relation_id;
    std::optional<std::string_view> invoice_ref;
    if (line.invoice_ref) invoice_ref = *line.invoice_ref;
    compact.add(line.transaction_id, line.account_id, relation, invoice_ref, line.amount, line.date,
                line.kind, line.side, open_transaction_ids.contains(line.transaction_id));
  }
  return find_journal_anomalies(compact);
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
