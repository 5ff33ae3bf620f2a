// Applying account exclusion rules: the rules that hold for one company, the
// test whether a rule set leaves an account out, and the step that strips
// excluded accounts from a profit-and-loss group of an annual report and
// recomputes its totals. The annual report calls these when asked to leave
// result accounts out. Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::booking_templates {

// One applicable rule as stored: `match_type` "prefix" or "keyword",
// `target_scope` "pl_all", "balance_all" or "all".
struct ExclusionRule {
  std::string match_type;
  std::string pattern;
  std::string target_scope;
};

// The rules that hold for `company_id`: every global rule and the company's
// own rules (no other company's, `default`'s included), in storage order.
storage::Result<std::vector<ExclusionRule>> read_exclusion_rule_rows(storage::Connection& conn,
                                                                     std::string_view company_id);

// Whether the first rule that covers the account (by target scope and the
// profit-and-loss flag) and matches it says so. A keyword matches anywhere in
// the description, case ignored (full Unicode lower-casing); a prefix matches
// the start of the account id byte for byte. An empty pattern matches every
// account its rule covers.
bool account_is_excluded(const std::vector<ExclusionRule>& rules, std::string_view account_id,
                         std::string_view description, bool profit_and_loss);

// One account line of an annual-report section; a missing id or description
// counts as the empty text.
struct ReportAccountLine {
  std::optional<std::string> account_id;
  std::optional<std::string> description;
  core::Decimal current;
  core::Decimal previous;
};

// A section of a group; a calculated section holds figures derived from other
// sections and keeps its totals.
struct ReportSection {
  std::string label;
  bool calculated = false;
  std::vector<ReportAccountLine> lines;
  core::Decimal total_current;
  core::Decimal total_previous;
};

struct ReportGroup {
  std::vector<ReportSection> sections;
  core::Decimal total_current;
  core::Decimal total_previous;
};

// Removes the excluded profit-and-loss lines from every section that is not
// calculated (the others keep their order), sets those sections' totals to
// the sums of their remaining lines, then the group's totals to the sums of
// its sections. A sum that does not fit a Decimal fails (Validation) and
// leaves the group unchanged.
storage::Result<void> strip_result_accounts(ReportGroup& group,
                                            const std::vector<ExclusionRule>& rules);

}  // namespace tallvane::booking_templates
