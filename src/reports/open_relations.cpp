/*
 * Adds booking lines up per relation and fiscal year, and works out the reports from those sums.
 * An opening line can arrive after lines of the years it restates, so add() files every amount
 * under its own year, and open_relations() and aging() decide which years count only when they
 * read. Both readers are const, so one tally can answer both and still take more lines.
 */
#include "reports/open_relations.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tallvane::reports {

namespace {
// The first matching test wins and its bound is inclusive: age 30 goes into the first bucket, age
// 31 into the second. A future date gives a negative age, which also passes the first test.
void add_to_aging_bucket(AgingBuckets& b, std::int64_t age, const core::Decimal& amount) {
  if (age <= 30) {
    b.bucket_0_30 += amount;
  } else if (age <= 60) {
    b.bucket_31_60 += amount;
  } else if (age <= 90) {
    b.bucket_61_90 += amount;
  } else {
    b.bucket_90_plus += amount;
  }
  b.total += amount;
}

void add_buckets(AgingBuckets& to, const AgingBuckets& b) {
  to.bucket_0_30 += b.bucket_0_30;
  to.bucket_31_60 += b.bucket_31_60;
  to.bucket_61_90 += b.bucket_61_90;
  to.bucket_90_plus += b.bucket_90_plus;
  to.total += b.total;
}
}  // namespace

OpenRelationsTally::OpenRelationsTally(OpenSide side, std::optional<core::Date> today)
    : side_(side), today_(today) {}

void OpenRelationsTally::add(std::string_view relation_id,
                             const std::optional<std::string_view>& relation_name, Side side,
                             const core::Decimal& amount, const std::optional<core::Date>& date,
                             std::int32_t fiscal_year, bool opening) {
  auto it = relations_.find(relation_id);
  if (it == relations_.end()) {
    it = relations_.emplace(std::string(relation_id), Relation{}).first;
    // The name is taken only when the relation is created, so a first line without a name leaves
    // it unnamed whatever later lines carry.
    if (relation_name) it->second.name = std::string(*relation_name);
  }
  Relation& r = it->second;
  // Openings of 2022 and 2024 give 2024 in either order; value_or makes the first opening compare
  // with itself.
  if (opening) r.latest_opening = std::max(r.latest_opening.value_or(fiscal_year), fiscal_year);
  YearSums& sums = r.years[fiscal_year];
  if (side == Side::Debit) {
    sums.debit += amount;
  } else {
    sums.credit += amount;
  }
  // Without a date the buckets stay zero, and aging() would then leave out every relation.
  if (today_) {
    // A payment goes negative into the bucket of its own age, not that of the invoice it pays. For
    // debtors, a debit of 100 aged 70 days and a credit of 40 aged 10 days give 100 in 61-90, -40
    // in 0-30 and a total of 60.
    const bool positive =
        side_ == OpenSide::Debtors ? side == Side::Debit : side == Side::Credit;
    const std::int64_t age = date ? core::days_between(*date, *today_) : 0;
    add_to_aging_bucket(sums.buckets, age, positive ? amount : -amount);
  }
}

void OpenRelationsTally::add(const RelationLine& l) {
  add(l.relation_id,
      l.relation_name ? std::optional<std::string_view>(*l.relation_name) : std::nullopt, l.side,
      l.amount, l.date, l.fiscal_year, l.opening);
}

// The fiscal year is only copied into the result and filters nothing, so the caller decides which
// years' lines are added.
OpenRelations OpenRelationsTally::open_relations(std::int32_t fiscal_year) const {
  OpenRelations out{side_, fiscal_year, {}, {}};
  // std::string compares byte by byte, so R1 < R10 < R2.
  for (const auto& [id, r] : relations_) {
    OpenRelation item{id, r.name, {}, {}, {}};
    for (const auto& [year, sums] : r.years) {
      if (!r.counts(year)) continue;
      item.debit += sums.debit;
      item.credit += sums.credit;
    }
    item.balance =
        side_ == OpenSide::Debtors ? item.debit - item.credit : item.credit - item.debit;
    if (item.balance.is_zero()) continue;
    out.total_open += item.balance;
    out.items.push_back(std::move(item));
  }
  return out;
}

Aging OpenRelationsTally::aging(std::string type, std::int32_t fiscal_year) const {
  Aging out{std::move(type), fiscal_year, today_.value_or(core::Date()), {}, {}};
  for (const auto& [id, r] : relations_) {
    AgingItem item{id, r.name, {}};
    for (const auto& [year, sums] : r.years) {
      if (r.counts(year)) add_buckets(item.buckets, sums.buckets);
    }
    // Only the total decides: 100 in one bucket and -100 in another drop the relation, and neither
    // amount reaches the report's totals.
    if (item.buckets.total.is_zero()) continue;
    add_buckets(out.totals, item.buckets);
    out.items.push_back(std::move(item));
  }
  return out;
}

OpenRelations build_open_relations(OpenSide side, std::int32_t fiscal_year,
                                   const std::vector<RelationLine>& lines) {
  OpenRelationsTally tally(side, std::nullopt);
  for (const RelationLine& l : lines) tally.add(l);
  return tally.open_relations(fiscal_year);
}

Aging build_aging(OpenSide side, std::string type, std::int32_t fiscal_year, core::Date today,
                  const std::vector<RelationLine>& lines) {
  OpenRelationsTally tally(side, today);
  for (const RelationLine& l : lines) tally.add(l);
  return tally.aging(std::move(type), fiscal_year);
}

}  // namespace tallvane::reports
