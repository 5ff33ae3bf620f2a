/*
 * Builds the blocks of sections that make up the report and adjusts them once built.
 * `build_custom_section_tree` reads sections and mappings from the database, takes amounts from
 * the chart figures and signs them; the other steps work on the finished block in memory. Block
 * totals are sums over the sections that are not calculated, so a step that changes a section
 * total must total the block again. The changing steps work on a copy and touch the caller's block
 * only after everything that can fail has succeeded. Rounding waits until `to_json`.
 */
#include "annual_report/section_tree.hpp"

#include <iterator>
#include <utility>

#include "core/decimal_sum.hpp"

namespace tallvane::annual_report {

namespace {

// Shared by all sums here: a total that `exact_add` cannot hold fails the report instead of being
// printed inexactly.
storage::DomainError section_tree_range_error() {
  return storage::DomainError::internal("annual report amount outside the decimal range");
}

// Leaves `sum` as it was when the addition fails.
bool section_tree_add(core::Decimal& sum, const core::Decimal& amount) {
  auto next = core::exact_add(sum, amount);
  if (!next) return false;
  sum = *next;
  return true;
}

// Sums the block's totals again from its sections that are not calculated.
storage::Result<void> retotal_section_block(SectionBlock& block) {
  // Summed into locals, so a failure halfway leaves the block's old totals standing.
  core::Decimal current;
  core::Decimal previous;
  for (const ReportSection& s : block.sections) {
    if (s.calculated) continue;
    if (!section_tree_add(current, s.current_total) ||
        !section_tree_add(previous, s.previous_total)) {
      return std::unexpected(section_tree_range_error());
    }
  }
  block.total_current = current;
  block.total_previous = previous;
  return {};
}

// The length test comes first and keeps the index within both strings. "EIGEN Vermogen" matches;
// "Eigen vermogen " with a trailing space has 15 bytes against 14 and does not.
bool is_equity_label(std::string_view label) {
  constexpr std::string_view kEquity = "eigen vermogen";
  if (label.size() != kEquity.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEquity[i]) return false;
  }
  return true;
}

}  // namespace

// An unknown parent key falls to the debit-positive side without an error.
bool parent_reads_credit_positive(std::string_view parent) {
  return parent == "balance_liabilities" || parent == "pl_revenue" || parent == "pl_financial";
}

std::string report_amount_text(const core::Decimal& amount) {
  return amount.round_dp(2).to_string();
}

storage::Result<SectionBlock> build_custom_section_tree(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        std::string_view parent,
                                                        const ChartFigures& figures) {
  // Figures come in as debit minus credit. Revenue of 500 arrives as -500 and is negated to 500
  // under "pl_revenue"; a cost of 500 arrives as 500 and stays so.
  const bool credit_positive = parent_reads_credit_positive(parent);
  auto rows = conn.query(R"sql(
    SELECT id, label, show_detail, calculated FROM annual_report_sections
     WHERE company_id = ?1 AND parent = ?2 ORDER BY sort_order, id
  )sql",
                         {std::string(company_id), std::string(parent)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  SectionBlock block;
  block.parent = std::string(parent);
  for (const storage::Row& r : *rows) {
    ReportSection section;
    // NULL flags fall back to a section that shows its detail and is not calculated.
    section.id = r.integer(0).value_or(0);
    section.label = r.str(1);
    section.show_detail = r.integer(2).value_or(1) != 0;
    section.calculated = r.integer(3).value_or(0) != 0;
    // Mappings of a calculated section are not even read, so a stale one cannot fail the build or
    // add to a total.
    if (!section.calculated) {
      auto mappings = conn.query(R"sql(
        SELECT account_id, sub_label FROM annual_report_section_accounts
         WHERE section_id = ?1 AND company_id = ?2 ORDER BY sort_order, account_id
      )sql",
                                 {section.id, std::string(company_id)});
      if (!mappings) return std::unexpected(std::move(mappings.error()));
      for (const storage::Row& m : *mappings) {
        AccountLine line;
        line.account_id = m.str(0);
        line.sub_label = m.text(1);
        const auto it = figures.find(line.account_id);
        // Failing here keeps a mapped account from silently dropping out of the totals.
        if (it == figures.end()) {
          return std::unexpected(storage::DomainError::not_found("LedgerAccount", line.account_id));
        }
        line.description = it->second.description;
        line.current = credit_positive ? -it->second.current : it->second.current;
        line.previous = credit_positive ? -it->second.previous : it->second.previous;
        if (!section_tree_add(section.current_total, line.current) ||
            !section_tree_add(section.previous_total, line.previous)) {
          return std::unexpected(section_tree_range_error());
        }
        section.accounts.push_back(std::move(line));
      }
    }
    block.sections.push_back(std::move(section));
  }
  auto totals = retotal_section_block(block);
  if (!totals) return std::unexpected(std::move(totals.error()));
  return block;
}

storage::Result<void> strip_block_result_accounts(
    SectionBlock& block, const std::vector<booking_templates::ExclusionRule>& rules) {
  // The exclusion rules work on their own group type, so the block is copied into it. Sections go
  // over in the same order, which lets the results be matched back by index.
  booking_templates::ReportGroup group;
  group.sections.reserve(block.sections.size());
  for (const ReportSection& s : block.sections) {
    booking_templates::ReportSection out;
    out.label = s.label;
    out.calculated = s.calculated;
    out.total_current = s.current_total;
    out.total_previous = s.previous_total;
    for (const AccountLine& line : s.accounts) {
      out.lines.push_back({line.account_id, line.description, line.current, line.previous});
    }
    group.sections.push_back(std::move(out));
  }
  auto stripped = booking_templates::strip_result_accounts(group, rules);
  if (!stripped) return stripped;
  for (std::size_t i = 0; i < block.sections.size(); ++i) {
    ReportSection& section = block.sections[i];
    const booking_templates::ReportSection& kept = group.sections[i];
    // The kept lines are the section's own in their order: walk both lists.
    std::vector<AccountLine> lines;
    // `next` moves only on a match. From lines A, B, C with A and C kept, B fails against C and is
    // dropped, then C matches. The original lines are moved rather than rebuilt because the group
    // does not carry `sub_label`.
    std::size_t next = 0;
    for (AccountLine& line : section.accounts) {
      if (next < kept.lines.size() && kept.lines[next].account_id == line.account_id) {
        lines.push_back(std::move(line));
        ++next;
      }
    }
    section.accounts = std::move(lines);
    section.current_total = kept.total_current;
    section.previous_total = kept.total_previous;
  }
  block.total_current = group.total_current;
  block.total_previous = group.total_previous;
  return {};
}

// With 1000 in the equity section and a result of 250, the section total becomes 1250 and the
// block total rises by 250. No account line is added, so the section's total then exceeds the sum
// of its lines by the result.
storage::Result<void> post_result_to_equity(SectionBlock& block, const core::Decimal& current,
                                            const core::Decimal& previous) {
  for (ReportSection& s : block.sections) {
    if (s.calculated || !is_equity_label(s.label)) continue;
    core::Decimal now = s.current_total;
    core::Decimal before = s.previous_total;
    if (!section_tree_add(now, current) || !section_tree_add(before, previous)) {
      return std::unexpected(section_tree_range_error());
    }
    SectionBlock changed = block;
    // The loop runs over `block`, so the pointer distance gives the index of the same section in
    // the copy.
    ReportSection& target = changed.sections[static_cast<std::size_t>(&s - block.sections.data())];
    target.current_total = now;
    target.previous_total = before;
    target.received_result = true;
    auto totals = retotal_section_block(changed);
    if (!totals) return totals;
    block = std::move(changed);
    return {};
  }
  // No equity section is a success without a trace in the return value; `received_result` on a
  // section shows whether the result was placed.
  return {};
}

// With "Eigen vermogen" at 1000 followed by a section of 400, a result of 250 is inserted between
// them and the block total becomes 1650. `calculated` stays false on the new line, since otherwise
// the total would skip it.
storage::Result<void> add_year_result_line(SectionBlock& block, const core::Decimal& current,
                                           const core::Decimal& previous) {
  ReportSection line;
  line.id = 0;
  line.label = std::string(kYearResultLabel);
  line.show_detail = false;
  line.current_total = current;
  line.previous_total = previous;
  line.year_result = true;
  SectionBlock changed = block;
  // Taken from the copy, since the insert below needs an iterator into that same vector. Without a
  // match it stays at the front.
  auto at = changed.sections.begin();
  for (auto it = changed.sections.begin(); it != changed.sections.end(); ++it) {
    if (!it->calculated && is_equity_label(it->label)) {
      at = std::next(it);
      break;
    }
  }
  changed.sections.insert(at, std::move(line));
  auto totals = retotal_section_block(changed);
  if (!totals) return totals;
  block = std::move(changed);
  return {};
}

// Each amount is rounded by itself from its unrounded value, so printed lines need not add up to
// the printed total: two lines of 0.005 each round to zero while their total reads 0.01.
core::json::Json to_json(const SectionBlock& block) {
  using core::json::Json;
  Json sections = Json::array();
  for (const ReportSection& s : block.sections) {
    Json accounts = Json::array();
    for (const AccountLine& line : s.accounts) {
      Json a = Json::object();
      a["account_id"] = line.account_id;
      a["description"] = line.description;
      core::json::set_or_null(a, "sub_label", line.sub_label);
      a["current"] = report_amount_text(line.current);
      a["previous"] = report_amount_text(line.previous);
      accounts.push_back(std::move(a));
    }
    Json section = Json::object();
    section["id"] = s.id;
    section["label"] = s.label;
    section["show_detail"] = s.show_detail;
    section["calculated"] = s.calculated;
    section["current_total"] = report_amount_text(s.current_total);
    section["previous_total"] = report_amount_text(s.previous_total);
    section["accounts"] = std::move(accounts);
    // These two keys are written only when true, so readers must treat a missing key as false.
    if (s.received_result) section["post_result_destination"] = true;
    if (s.year_result) section["year_result"] = true;
    sections.push_back(std::move(section));
  }
  Json out = Json::object();
  out["parent"] = block.parent;
  out["sections"] = std::move(sections);
  out["total_current"] = report_amount_text(block.total_current);
  out["total_previous"] = report_amount_text(block.total_previous);
  return out;
}

}  // namespace tallvane::annual_report
