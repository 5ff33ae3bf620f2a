// Placing a company's unplaced ledger accounts in its annual-report sections
// in one go: each account's section label comes from its RGS code
// (RGS_PREFIX_SECTIONS), else from a keyword in its description
// (SECTION_KEYWORDS), else from the first character of its number
// (ACCOUNT_CLASS_SECTIONS); the company's section with that label (compared
// lower-cased, the lowest id of equal labels) receives it. Placed accounts
// are never moved. The keyword table also drives the reclassification
// suggestions (reclassify.hpp).
// Thread-safety: constant tables and stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "storage/db.hpp"

namespace tallvane::annual_report {

// A group of lower-case keywords, tried in order, and the section label they
// point to.
struct SectionKeywordRow {
  std::span<const std::string_view> keywords;
  std::string_view label;
};

// Tried in this order: the first group with a keyword in the description wins.
extern const std::array<SectionKeywordRow, 9> SECTION_KEYWORDS;

// The section label per first character of an account number.
inline constexpr std::array<std::pair<char, std::string_view>, 10> ACCOUNT_CLASS_SECTIONS = {{
    {'0', "Materiele vaste activa"},
    {'1', "Vlottende activa"},
    {'2', "Kortlopende schulden"},
    {'3', "Voorraden"},
    {'4', "Overige bedrijfskosten"},
    {'5', "Lonen en salarissen"},
    {'6', "Overige bedrijfskosten"},
    {'7', "Prive-mutaties"},
    {'8', "Netto-omzet"},
    {'9', "Eigen vermogen"},
}};

struct KeywordMatch {
  const SectionKeywordRow* row = nullptr;
  std::string_view keyword;  // the row's first keyword found in the text
};

// The first row of SECTION_KEYWORDS with a keyword inside `lowered` (an
// already lower-cased description; plain substring test).
std::optional<KeywordMatch> match_section_keyword(std::string_view lowered);

// ACCOUNT_CLASS_SECTIONS' label for the account number's first character.
std::optional<std::string_view> account_class_section(std::string_view account_id);

// The label the three rules give an account, in their order: RGS code
// (trimmed; none or blank skips the rule), description keyword (lower-cased),
// account class.
std::optional<std::string_view> auto_assign_label(std::string_view account_id,
                                                  std::string_view description,
                                                  std::optional<std::string_view> rgs_code);

struct AutoAssignResult {
  std::int64_t added = 0;
  std::int64_t skipped_already_mapped = 0;  // distinct accounts that had a mapping
  std::int64_t skipped_no_match = 0;        // unplaced accounts without a section
};

// Places every unplaced account of the company (sort order 0, no caption) in
// a non-calculated section of its own side (balance accounts under the
// balance parents, profit-and-loss accounts under the pl_ parents), trying in
// order: the RGS code's label; for an account whose chart category is a
// general one (or absent), a description keyword whose section lies under
// the category's parent; the category's label (VAT to claim, debtors and
// creditors told apart by the description); the account class's label. A
// label whose section is missing or of the other side passes to the next
// rule; an account no rule places is skipped. The reads and the inserts share one
// write transaction, so an account placed meanwhile by another request is
// seen and never lands in a second section. Validation
// no_sections_error() (sections.hpp) when the company has no section.
storage::Result<AutoAssignResult> auto_assign_section_mappings(storage::Connection& conn,
                                                               std::string_view company_id);

}  // namespace tallvane::annual_report
