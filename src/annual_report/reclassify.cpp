/*
 * Compares where each ledger account stands with where a keyword in its description would put it,
 * and reports the differences. Sections are indexed by lower-cased label and placements by account
 * id; one pass over the year's account totals then joins the two. An account drops out when no
 * keyword matches, when the company has no section with the matched label, or when it already
 * stands there.
 */
#include "annual_report/reclassify.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "annual_report/auto_assign.hpp"
#include "core/text.hpp"
#include "report_data/report_loader.hpp"

namespace tallvane::annual_report {

namespace {

// The map key is the lower-cased label; this keeps the label as stored, for display.
struct ReclassifySection {
  std::int64_t id = 0;
  std::string label;
  std::string parent;
};

struct ReclassifyMapping {
  std::int64_t section_id = 0;
  std::string label;
};

}  // namespace

storage::Result<std::vector<ReclassifySuggestion>> suggest_reclassifications(
    storage::Connection& conn, std::string_view company_id, std::int32_t fiscal_year) {
  const std::string company(company_id);
  // Sections in id order: of two equal lower-cased labels the lower id stays.
  auto section_rows = conn.query(
      "SELECT id, label, parent FROM annual_report_sections WHERE company_id = ?1 ORDER BY id",
      {company});
  if (!section_rows) return std::unexpected(std::move(section_rows.error()));
  std::unordered_map<std::string, ReclassifySection> sections;
  for (const storage::Row& r : *section_rows)
    sections.try_emplace(core::to_lowercase(r.str(1)),
                         ReclassifySection{r.int64(0), r.str(1), r.str(2)});
  // Without sections no keyword can lead anywhere, so the totals are not loaded.
  if (sections.empty()) return std::vector<ReclassifySuggestion>{};

  auto mapping_rows = conn.query(
      "SELECT sa.account_id, sa.section_id, s.label FROM annual_report_section_accounts sa "
      "JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id "
      "WHERE sa.company_id = ?1",
      {company});
  if (!mapping_rows) return std::unexpected(std::move(mapping_rows.error()));
  std::unordered_map<std::string, ReclassifyMapping> mappings;
  for (const storage::Row& r : *mapping_rows)
    mappings.insert_or_assign(r.str(0), ReclassifyMapping{r.int64(1), r.str(2)});

  report_data::LineSelection year;
  year.fiscal_year = fiscal_year;
  auto totals = report_data::load_account_totals(conn, company_id, year);
  if (!totals) return std::unexpected(std::move(totals.error()));

  std::vector<ReclassifySuggestion> items;
  for (const reports::AccountTotals& t : *totals) {
    // The description is lower-cased before matching, and the matched row's label before the
    // look-up, because the map holds lower-cased keys.
    auto match = match_section_keyword(core::to_lowercase(t.account.description));
    if (!match) continue;
    auto section = sections.find(core::to_lowercase(match->row->label));
    if (section == sections.end()) continue;
    auto mapped = mappings.find(t.account.id);
    // Compares section ids, not labels: an account in a second section with an equal label still
    // gets a suggestion towards the one kept in the map.
    if (mapped != mappings.end() && mapped->second.section_id == section->second.id) continue;
    ReclassifySuggestion item;
    item.account_id = t.account.id;
    item.description = t.account.description;
    item.account_type = t.account.account_type;
    item.net_balance = t.balance;
    // For an account without a placement both current fields stay empty, which tells it apart from
    // a move.
    if (mapped != mappings.end()) {
      item.current_section_id = mapped->second.section_id;
      item.current_section_label = mapped->second.label;
    }
    item.suggested_section_id = section->second.id;
    item.suggested_section_label = section->second.label;
    item.suggested_section_parent = section->second.parent;
    item.matched_keyword = std::string(match->keyword);
    items.push_back(std::move(item));
  }
  // Sorts on size without sign, so -500 comes before 300. The stable sort keeps the loader's order
  // for equal sizes.
  std::ranges::stable_sort(items, [](const ReclassifySuggestion& a, const ReclassifySuggestion& b) {
    return a.net_balance.abs() > b.net_balance.abs();
  });
  return items;
}

}  // namespace tallvane::annual_report
