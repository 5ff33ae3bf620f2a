// open relations — the debtors and creditors reports: per relation the net of
// its posted lines on the receivable or payable accounts, as a plain function
// of the loaded lines. Relations come in byte order of their ids; a relation
// whose lines cancel out is left out, a negative balance stays with its sign.
// An invoice stays open across fiscal years until it is paid: the lines of
// earlier years count, except where a relation has an opening line (period 0
// or an Opening journal) of its own, which restates what came before it
// (the rule of liquid_balance.hpp, per relation). The year-end opening carries
// no relation, so it restates nothing here.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "reports/account_totals.hpp"
#include "reports/liquid_balance.hpp"

namespace tallvane::reports {

enum class OpenSide { Debtors, Creditors };

// One booking line on a receivable or payable account, at its base amount.
struct RelationLine {
  std::string relation_id;
  std::optional<std::string> relation_name;
  Side side;
  core::Decimal amount;
  // The booking's date; none when the stored text does not read.
  std::optional<core::Date> date = std::nullopt;
  std::int32_t fiscal_year = 0;
  bool opening = false;  // period 0 or a journal of type Opening
};

struct OpenRelation {
  std::string relation_id;
  std::optional<std::string> relation_name;
  core::Decimal debit;
  core::Decimal credit;
  // Debtors: debit - credit; creditors: credit - debit.
  core::Decimal balance;
};

struct OpenRelations {
  OpenSide side;
  std::int32_t fiscal_year;
  std::vector<OpenRelation> items;
  core::Decimal total_open;
};

OpenRelations build_open_relations(OpenSide side, std::int32_t fiscal_year,
                                   const std::vector<RelationLine>& lines);

// The aging report: each line in the bucket of its own booking's age in days
// (0-30, 31-60, 61-90, 91+; a future date or one that does not read counts as
// today), signed so that a positive total is owed to us (debtors) or by us
// (creditors). A relation whose total is zero is left out.
struct AgingBuckets {
  core::Decimal bucket_0_30;
  core::Decimal bucket_31_60;
  core::Decimal bucket_61_90;
  core::Decimal bucket_90_plus;
  core::Decimal total;
};

struct AgingItem {
  std::string relation_id;
  std::optional<std::string> relation_name;
  AgingBuckets buckets;
};

struct Aging {
  std::string type;
  std::int32_t fiscal_year;
  core::Date date;
  std::vector<AgingItem> items;
  AgingBuckets totals;
};

Aging build_aging(OpenSide side, std::string type, std::int32_t fiscal_year, core::Date today,
                  const std::vector<RelationLine>& lines);

// The open relations and their aging added up a line at a time, in any
// order: per relation and fiscal year its sums, so that a pass holds what
// grows with the relations and their years, not with the lines. The answers
// are those of build_open_relations and build_aging over the same lines (a
// relation's name as its first line gives it). `today` dates the aging; none
// when only the open relations are asked.
class OpenRelationsTally {
 public:
  OpenRelationsTally(OpenSide side, std::optional<core::Date> today);
  void add(std::string_view relation_id, const std::optional<std::string_view>& relation_name,
           Side side, const core::Decimal& amount, const std::optional<core::Date>& date,
           std::int32_t fiscal_year, bool opening);
  void add(const RelationLine& line);
  OpenRelations open_relations(std::int32_t fiscal_year) const;
  // REQUIRES: made with a `today`.
  Aging aging(std::string type, std::int32_t fiscal_year) const;

 private:
  struct YearSums {
    core::Decimal debit;
    core::Decimal credit;
    AgingBuckets buckets;
  };
  struct Relation {
    std::optional<std::string> name;
    std::optional<std::int32_t> latest_opening;
    std::map<std::int32_t, YearSums> years;
    // Whether the lines of `year` count: an opening line restates the years before it.
    bool counts(std::int32_t year) const { return !latest_opening || year >= *latest_opening; }
  };
  OpenSide side_;
  std::optional<core::Date> today_;
  std::map<std::string, Relation, std::less<>> relations_;
};

}  // namespace tallvane::reports
