/*
 * Walks the script line by line, gathering text in `current` until a line closes the statement.
 * One flag switches the closing test: outside a trigger body a final ";" closes, inside it only a
 * line reading "END;" does.
 */
#include "storage/sql_split.hpp"

#include "core/text.hpp"

namespace tallvane::storage {

namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::vector<std::string> split_sql_statements(std::string_view script) {
  std::vector<std::string> statements;
  std::string current;
  bool in_trigger_body = false;

  auto close_statement = [&] {
    statements.push_back(std::move(current));
    current.clear();
  };

  while (!script.empty()) {
    const auto nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view{} : script.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // Lines are tested trimmed of Unicode white space but kept as written.
    const std::string_view trimmed = core::trim(line);
    // Skipped before anything is appended, so a comment line is dropped inside a trigger body too.
    if (trimmed.starts_with("--")) continue;
    current.append(line);
    current.push_back('\n');
    if (trimmed.empty()) continue;

    const std::string upper = ascii_upper(trimmed);
    if (in_trigger_body) {
      if (upper == "END;") {
        close_statement();
        in_trigger_body = false;
      }
    } else if (upper == "BEGIN" || upper.ends_with(" BEGIN")) {
      in_trigger_body = true;
    } else if (upper.ends_with(';')) {
      close_statement();
    }
  }
  // Blank lines after the last statement still gather in `current`; the trim keeps them from
  // becoming a statement of their own.
  if (!core::trim(current).empty()) statements.push_back(std::move(current));
  return statements;
}

}  // namespace tallvane::storage
