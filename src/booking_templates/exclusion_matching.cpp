/*
 * Reads the exclusion rules that hold for a company, decides for one account whether a rule leaves
 * it out, and rebuilds a report group without such accounts. The stripping step takes rules that
 * were read beforehand and needs no connection, so one read can serve several groups. It tests
 * each line with the profit-and-loss flag set, so a rule with target scope "balance_all" has no
 * effect there.
 */
#include "booking_templates/exclusion_matching.hpp"

#include <utility>

#include "core/text.hpp"

namespace tallvane::booking_templates {

namespace {

// A target scope outside the three known words covers no account, so such a row does nothing
// instead of matching everything.
bool exclusion_rule_covers(std::string_view target_scope, bool profit_and_loss) {
  if (target_scope == "pl_all") return profit_and_loss;
  if (target_scope == "balance_all") return !profit_and_loss;
  return target_scope == "all";
}

// The sum of two figures, or nullopt when it does not fit.
std::optional<core::Decimal> add_report_figure(const core::Decimal& a, const core::Decimal& b) {
  return a.checked_add(b);
}

storage::DomainError report_sum_overflow() {
  return storage::DomainError::validation("annual report total does not fit");
}

}  // namespace

storage::Result<std::vector<ExclusionRule>> read_exclusion_rule_rows(storage::Connection& conn,
                                                                     std::string_view company_id) {
  // Global rows and the company's own rows only: a rule of another company,
  // `default` included, never applies here.
  auto rows = conn.query(
      "SELECT match_type, pattern, target_scope FROM account_exclusion_rules "
      "WHERE scope = 'global' OR (scope = 'company' AND company_id = ?1)",
      {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ExclusionRule> rules;
  rules.reserve(rows->size());
  for (const storage::Row& r : *rows) rules.push_back({r.str(0), r.str(1), r.str(2)});
  return rules;
}

bool account_is_excluded(const std::vector<ExclusionRule>& rules, std::string_view account_id,
                         std::string_view description, bool profit_and_loss) {
  std::optional<std::string> lowered;  // made once, when a keyword rule first needs it
  for (const ExclusionRule& rule : rules) {
    if (!exclusion_rule_covers(rule.target_scope, profit_and_loss)) continue;
    // A match type other than these two is passed over and the search goes on with the next rule.
    if (rule.match_type == "keyword") {
      if (!lowered) lowered = core::to_lowercase(description);
      // Both sides are lowered: pattern "Rente" becomes "rente" and is found in "Bankrente",
      // lowered to "bankrente".
      if (lowered->find(core::to_lowercase(rule.pattern)) != std::string::npos) return true;
    } else if (rule.match_type == "prefix") {
      if (account_id.starts_with(rule.pattern)) return true;
    }
  }
  return false;
}

storage::Result<void> strip_result_accounts(ReportGroup& group,
                                            const std::vector<ExclusionRule>& rules) {
  // Worked on a copy, so a failing sum leaves the caller's group as it was.
  ReportGroup out = group;
  core::Decimal group_current;
  core::Decimal group_previous;
  for (ReportSection& section : out.sections) {
    // A calculated section skips the filter and keeps its lines, but its totals still count in the
    // group sums below.
    if (!section.calculated) {
      std::vector<ReportAccountLine> kept;
      kept.reserve(section.lines.size());
      core::Decimal current;
      core::Decimal previous;
      for (ReportAccountLine& line : section.lines) {
        if (account_is_excluded(rules, line.account_id.value_or(""), line.description.value_or(""),
                                true)) {
          continue;
        }
        auto c = add_report_figure(current, line.current);
        auto p = add_report_figure(previous, line.previous);
        // Both columns must fit before either running sum is changed. With lines of 100, 40
        // (excluded) and 25, current goes from 0 to 100 to 125.
        if (!c || !p) return storage::fail(report_sum_overflow());
        current = *c;
        previous = *p;
        // The line is moved from only after its figures were added.
        kept.push_back(std::move(line));
      }
      section.lines = std::move(kept);
      section.total_current = current;
      section.total_previous = previous;
    }
    auto c = add_report_figure(group_current, section.total_current);
    auto p = add_report_figure(group_previous, section.total_previous);
    if (!c || !p) return storage::fail(report_sum_overflow());
    group_current = *c;
    group_previous = *p;
  }
  out.total_current = group_current;
  out.total_previous = group_previous;
  // The only write to the caller's group, reached once every sum has fitted.
  group = std::move(out);
  return {};
}

}  // namespace tallvane::booking_templates
