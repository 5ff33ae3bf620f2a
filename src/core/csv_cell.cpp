#include "core/csv_cell.hpp"

#include "core/text.hpp"

namespace tallvane::core {

bool needs_formula_guard(std::string_view text) {
  // Each leading "'" would be taken off by the import when what follows it is
  // guarded in turn; so such a text is guarded once more.
  std::size_t quotes = 0;
  while (quotes < text.size() && text[quotes] == '\'') ++quotes;
  const std::string_view rest = text.substr(quotes);
  return !rest.empty() && rest != "-" && is_formula_lead(rest.front());
}

std::string guard_formula(std::string_view text) {
  if (needs_formula_guard(text)) return "'" + std::string(text);
  return std::string(text);
}

std::string csv_quote(std::string_view text, bool always) {
  if (!always && text.find_first_of(";\"\n\r") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_cell(std::string_view text, bool always_quote) {
  return csv_quote(guard_formula(text), always_quote);
}

std::string unguard_csv_cell(std::string_view cell) {
  if (!cell.empty() && cell.front() == '\'' && needs_formula_guard(cell.substr(1))) {
    return std::string(cell.substr(1));
  }
  return std::string(cell);
}

}  // namespace tallvane::core
