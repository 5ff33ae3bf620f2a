#include "storage/sql_split.hpp"

namespace tallvane::storage {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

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

    const std::string_view trimmed = trim(line);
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
    } else if (upper == "BEGIN" ||
               (upper.ends_with("BEGIN") && is_blank(upper[upper.size() - 6]))) {
      in_trigger_body = true;
    } else if (upper.ends_with(';')) {
      close_statement();
    }
  }
  if (!trim(current).empty()) statements.push_back(std::move(current));
  return statements;
}

}  // namespace tallvane::storage
