// Proposed sections per ledger account, for the mapping screen to pre-fill:
// from the account's RGS code (confidence "high"), else its category when it
// names a section ("medium"), else the best matching suggestion rule
// ("medium" for a company rule, "low" for a global one). Reads only.
//
// Sections are looked up by their whole label lower-cased (Unicode, not
// trimmed); of two sections with the same lower-cased label the one with the
// lower id is proposed.
// Thread-safety: constant tables and stateless functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.hpp"

namespace tallvane::annual_report {

// RGS code prefix (case-sensitive) and the label of the section it leads to;
// the longest matching prefix decides, the earlier row between equals.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 23> RGS_PREFIX_SECTIONS =
    {{
        {"BMvaMva", "Materiele vaste activa"},
        {"BVrd", "Voorraden"},
        {"BVorHad", "Handelsdebiteuren"},
        {"BVorOva", "Overlopende activa"},
        {"BLimBan", "Liquide middelen"},
        {"BLimKas", "Liquide middelen"},
        {"BEivKap", "Eigen vermogen"},
        {"BLasLan", "Langlopende schulden"},
        {"BSchCre", "Handelscrediteuren"},
        {"BSchBep", "Belastingen en premies sociale verzekeringen"},
        {"BSchOva", "Overige schulden en overlopende passiva"},
        {"WOmzNet", "Netto-omzet"},
        {"WKpr", "Kostprijs van de omzet"},
        {"WAfs", "Afschrijvingen"},
        {"WHui", "Huisvestingskosten"},
        {"WKaa", "Administratie- en advieskosten"},
        {"WKas", "Kantoorkosten"},
        {"WVkk", "Verkoopkosten"},
        {"WAkpAko", "Algemene kosten"},
        {"WAko", "Algemene kosten"},
        {"WBed", "Vervoerskosten"},
        {"WFbeRba", "Financiele baten"},
        {"WFlsRla", "Financiele lasten"},
    }};

// The label RGS_PREFIX_SECTIONS gives a code (trimmed by the caller), if any.
std::optional<std::string_view> rgs_section_label(std::string_view rgs_code);

// The part of a suggestion rule the choice looks at.
struct SuggestionRule {
  std::string scope;  // "global" or "company"
  std::string prefix;
  std::string account_type;  // "Balance", "ProfitLoss" or "any"
  std::string section_label;
  std::int64_t priority = 0;
};

// The best rule for an account: a candidate's id begins with the prefix (byte
// for byte) and its type is "any" or the account's; the longer prefix wins,
// then a "company" scope, then the higher priority; between candidates equal
// on all three the later in the list wins. Index into `rules`.
std::optional<std::size_t> select_suggestion_rule(const std::vector<SuggestionRule>& rules,
                                                  std::string_view account_id,
                                                  std::string_view account_type);

struct SectionSuggestion {
  std::string account_id;
  std::int64_t section_id = 0;
  std::string section_label;  // as stored
  std::string confidence;     // "high", "medium", "low"
  std::string reason;
};

// One proposal per account that gets one, in ascending account id order.
storage::Result<std::vector<SectionSuggestion>> suggest_section_mappings(
    storage::Connection& conn, std::string_view company_id);

}  // namespace tallvane::annual_report
