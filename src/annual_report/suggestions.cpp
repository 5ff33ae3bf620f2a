/*
 * Proposes a report section for each ledger account of a company and leaves the saving to the
 * caller. It loads the sections, the accounts and the suggestion rules, then tries three sources
 * per account in falling order: the RGS code, the category, and the best prefix rule. The first
 * source that names an existing section wins, so an account yields one suggestion or none. Labels
 * link the sources to the sections, compared in lower case.
 */
#include "annual_report/suggestions.hpp"

#include <fmt/format.h>

#include <limits>
#include <tuple>
#include <unordered_map>

#include "annual_report/sections.hpp"
#include "booking_templates/account_rules.hpp"
#include "core/text.hpp"
#include "storage/ledger_accounts_repo.hpp"

namespace tallvane::annual_report {

namespace {

struct SuggestedSection {
  std::int64_t id = 0;
  std::string label;
};

using SuggestionSectionIndex = std::unordered_map<std::string, SuggestedSection>;

// The index keys were lowered by the same function, so "Bank" finds "BANK"; other differences,
// such as inner spaces, still miss. The pointer refers into the map, which must not change while
// it is in use.
const SuggestedSection* find_suggested_section(const SuggestionSectionIndex& index,
                                               std::string_view label) {
  auto found = index.find(core::to_lowercase(label));
  return found == index.end() ? nullptr : &found->second;
}

// Tuples compare from left to right: prefix length, then company scope, then priority. A company
// rule "40" with priority 9 ranks (2, true, 9) and loses to a rule "400" of another scope with
// priority 0, at (3, false, 0).
auto suggestion_rule_rank(const SuggestionRule& rule) {
  return std::tuple(rule.prefix.size(), rule.scope == "company", rule.priority);
}

}  // namespace

std::optional<std::string_view> rgs_section_label(std::string_view rgs_code) {
  std::optional<std::string_view> label;
  std::size_t longest = 0;
  for (const auto& [prefix, section] : RGS_PREFIX_SECTIONS) {
    // The longest matching prefix wins whatever the table order, and of equal lengths the earlier
    // entry stays. The test on `label` lets the first match in without comparing lengths.
    if (rgs_code.starts_with(prefix) && (!label || prefix.size() > longest)) {
      label = section;
      longest = prefix.size();
    }
  }
  return label;
}

std::optional<std::size_t> select_suggestion_rule(const std::vector<SuggestionRule>& rules,
                                                  std::string_view account_id,
                                                  std::string_view account_type) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const SuggestionRule& rule = rules[i];
    if (!account_id.starts_with(rule.prefix)) continue;
    if (rule.account_type != "any" && rule.account_type != account_type) continue;
    // With >= a later rule replaces an equal one, so the order of `rules` decides full ties. The
    // result is an index into that vector and holds only while the vector is unchanged.
    if (!best || suggestion_rule_rank(rule) >= suggestion_rule_rank(rules[*best])) best = i;
  }
  return best;
}

storage::Result<std::vector<SectionSuggestion>> suggest_section_mappings(
    storage::Connection& conn, std::string_view company_id) {
  // Sections in id order: of two equal lower-cased labels the lower id stays.
  auto sections =
      conn.query("SELECT id, label FROM annual_report_sections WHERE company_id = ?1 ORDER BY id",
                 {std::string(company_id)});
  if (!sections) return std::unexpected(std::move(sections.error()));
  SuggestionSectionIndex index;
  index.reserve(sections->size());
  for (const storage::Row& row : *sections)
    index.try_emplace(core::to_lowercase(row.str(1)), SuggestedSection{row.int64(0), row.str(1)});

  storage::ListParams whole_chart;
  // Asks for the largest possible page because the loop below reads just this one page; accounts
  // beyond it would get no suggestion.
  whole_chart.per_page = std::numeric_limits<std::uint32_t>::max();
  auto accounts = storage::list_ledger_accounts(conn, company_id, {}, whole_chart);
  if (!accounts) return std::unexpected(std::move(accounts.error()));

  auto stored_rules = booking_templates::list_suggestion_rules(
      conn, company_id, booking_templates::AccountRuleListScope::Both);
  if (!stored_rules) return std::unexpected(std::move(stored_rules.error()));
  std::vector<SuggestionRule> rules;
  rules.reserve(stored_rules->size());
  // Moves the strings out of the loaded rules, so `stored_rules` must not be read after this loop.
  // The values are positional and have to follow the field order of SuggestionRule.
  for (booking_templates::AccountSuggestionRule& r : *stored_rules)
    rules.push_back({std::move(r.scope), std::move(r.prefix), std::move(r.account_type),
                     std::move(r.section_label), r.priority});

  std::vector<SectionSuggestion> out;
  out.reserve(accounts->items.size());
  for (const storage::LedgerAccount& account : accounts->items) {
    auto propose = [&](const SuggestedSection& section, std::string_view confidence,
                       std::string reason) {
      out.push_back(
          {account.id, section.id, section.label, std::string(confidence), std::move(reason)});
    };

    std::string_view rgs = account.rgs_code ? core::trim(*account.rgs_code) : std::string_view{};
    // Nothing is proposed and the category is tried next when the code is absent or blank, matches
    // no prefix, or maps to a label the company has no section for.
    if (!rgs.empty()) {
      if (auto label = rgs_section_label(rgs)) {
        if (const SuggestedSection* section = find_suggested_section(index, *label)) {
          propose(*section, "high", fmt::format("RGS {} → {}", rgs, section->label));
          continue;
        }
      }
    }

    std::string_view category =
        account.category ? core::trim(*account.category) : std::string_view{};
    if (!category.empty()) {
      if (const SuggestedSection* section = find_suggested_section(index, category)) {
        propose(*section, "medium", fmt::format("Categorie '{}'", category));
        continue;
      }
    }

    auto chosen =
        select_suggestion_rule(rules, account.id, storage::to_string(account.account_type));
    // No applicable rule leaves the account out of the result, so the output can be shorter than
    // the chart. A company without sections gets an empty list, not an error.
    if (!chosen) continue;
    const SuggestionRule& rule = rules[*chosen];
    // The best rule decides: a weaker one naming an existing section is not tried.
    if (const SuggestedSection* section = find_suggested_section(index, rule.section_label)) {
      propose(*section, rule.scope == "company" ? "medium" : "low",
              fmt::format("Prefix '{}' → {} ({})", rule.prefix, section->label, rule.scope));
    }
  }
  return out;
}

}  // namespace tallvane::annual_report
