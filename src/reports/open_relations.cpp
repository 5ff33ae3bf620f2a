#include "reports/open_relations.hpp"

#include <map>

namespace tallvane::reports {

namespace {
OpeningYears relation_openings(const std::vector<RelationLine>& lines) {
  OpeningYears openings;
  for (const RelationLine& l : lines) {
    if (l.opening) openings.note_opening(l.relation_id, l.fiscal_year);
  }
  return openings;
}
}  // namespace

OpenRelations build_open_relations(OpenSide side, std::int32_t fiscal_year,
                                   const std::vector<RelationLine>& lines) {
  const OpeningYears openings = relation_openings(lines);
  // std::string compares byte by byte, so R1 < R10 < R2.
  std::map<std::string, OpenRelation> by_relation;
  for (const RelationLine& l : lines) {
    if (!openings.counts(l.relation_id, l.fiscal_year)) continue;
    auto [it, fresh] = by_relation.try_emplace(l.relation_id);
    OpenRelation& r = it->second;
    if (fresh) {
      r.relation_id = l.relation_id;
      r.relation_name = l.relation_name;
    }
    if (l.side == Side::Debit) {
      r.debit += l.amount;
    } else {
      r.credit += l.amount;
    }
  }
  OpenRelations out{side, fiscal_year, {}, {}};
  for (auto& [id, r] : by_relation) {
    r.balance = side == OpenSide::Debtors ? r.debit - r.credit : r.credit - r.debit;
    if (r.balance.is_zero()) continue;
    out.total_open += r.balance;
    out.items.push_back(std::move(r));
  }
  return out;
}

namespace {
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
}  // namespace

Aging build_aging(OpenSide side, std::string type, std::int32_t fiscal_year, core::Date today,
                  const std::vector<RelationLine>& lines) {
  const OpeningYears openings = relation_openings(lines);
  std::map<std::string, AgingItem> by_relation;
  for (const RelationLine& l : lines) {
    if (!openings.counts(l.relation_id, l.fiscal_year)) continue;
    auto [it, fresh] = by_relation.try_emplace(l.relation_id);
    if (fresh) {
      it->second.relation_id = l.relation_id;
      it->second.relation_name = l.relation_name;
    }
    const bool positive =
        side == OpenSide::Debtors ? l.side == Side::Debit : l.side == Side::Credit;
    const std::int64_t age = l.date ? core::days_between(*l.date, today) : 0;
    add_to_aging_bucket(it->second.buckets, age, positive ? l.amount : -l.amount);
  }
  Aging out{std::move(type), fiscal_year, today, {}, {}};
  for (auto& [id, item] : by_relation) {
    if (item.buckets.total.is_zero()) continue;
    out.totals.bucket_0_30 += item.buckets.bucket_0_30;
    out.totals.bucket_31_60 += item.buckets.bucket_31_60;
    out.totals.bucket_61_90 += item.buckets.bucket_61_90;
    out.totals.bucket_90_plus += item.buckets.bucket_90_plus;
    out.totals.total += item.buckets.total;
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace tallvane::reports
