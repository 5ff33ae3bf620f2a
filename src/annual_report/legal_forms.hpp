// The nine Dutch legal forms the annual report knows, and the built-in
// layout: 23 sections and the seven report texts, four of them worded per
// legal form. Fixed data; nothing here reads or writes the database.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallvane::annual_report {

inline constexpr std::array<std::string_view, 9> LEGAL_FORMS = {
    "eenmanszaak", "vof", "maatschap", "cv", "bv", "nv", "stichting", "vereniging", "cooperatie"};

// Exactly one of LEGAL_FORMS, byte for byte (no trimming, no case folding).
bool is_known_legal_form(std::string_view code);

// "Invalid legal_form '{}' (must be one of: eenmanszaak, ..., cooperatie)".
std::string invalid_legal_form_message(std::string_view code);

// The seven text keys, in the order the texts are given and applied.
inline constexpr std::array<std::string_view, 7> REPORT_TEXT_KEYS = {
    "legal_form",          "business_activity",       "valuation_principles",
    "result_principles",   "off_balance_obligations", "profit_destination",
    "continuity_statement"};

struct ReportText {
  std::string_view key;
  std::string_view value;
};

// The seven texts in REPORT_TEXT_KEYS order. For a code that is not a legal
// form the four worded texts are empty (callers check the code first).
std::array<ReportText, 7> legal_form_texts(std::string_view code);

struct TemplateSection {
  std::string_view parent;
  std::string_view label;
  bool show_detail = false;
  bool calculated = false;
  std::optional<std::string_view> calculated_formula;
};

// The built-in sections in order; applying them numbers each parent's
// sections 10, 20, 30, ...
extern const std::array<TemplateSection, 23> TEMPLATE_SECTIONS;

}  // namespace tallvane::annual_report
