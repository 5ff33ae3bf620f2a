/*
 * Splits semicolon-separated text into rows, cleans up the start of an uploaded file and looks
 * cells up by column name. An import reads the rows first, builds the column table from the first
 * row and then asks it for values of the rows after that. A missing column or a short row gives an
 * empty text, so a caller that must tell the two apart asks for the column's presence separately.
 */
#include "import_export/csv_import.hpp"

#include <utility>

#include "core/csv_cell.hpp"
#include "core/text.hpp"

namespace tallvane::import_export {

// One pass with a single flag for being inside quotes. The line a;"b;c" gives the two cells a and
// b;c. A quote that is never closed takes the rest of the text into its cell.
std::vector<CsvRow> parse_csv_text(std::string_view text) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        cell += c;
        continue;
      }
      // Looks one character ahead, because a doubled quote is text while a single one closes the
      // section.
      if (i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
        continue;
      }
      // The closing quote; what follows is read as outside quotes.
      quoted = false;
      continue;
    }
    switch (c) {
      case ';':
        row.push_back(std::move(cell));
        // A moved-from string has no specified content, so it is cleared before reuse; the row
        // below likewise.
        cell.clear();
        break;
      case '\n':
        row.push_back(std::move(cell));
        cell.clear();
        rows.push_back(std::move(row));
        row.clear();
        break;
      case '\r':
        break;
      case '"':
        // A quote after other characters is plain text, so 5" pipe keeps its quote.
        if (cell.empty()) {
          quoted = true;
        } else {
          cell += c;
        }
        break;
      default:
        cell += c;
    }
  }
  // Adds a last row that has no line break. The test on `row` keeps the empty cell after a final
  // ";": "a;" gives two cells.
  if (!cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<CsvRow> read_csv_rows(std::string_view bytes) {
  std::vector<CsvRow> rows = parse_csv_text(core::utf8_lossy(bytes));
  // Only rows of one cell can be blank; a row such as ";;" has three empty cells and stays.
  const auto blank = [](const CsvRow& r) { return r.size() == 1 && core::trim(r[0]).empty(); };
  std::erase_if(rows, blank);
  // The byte-order mark goes wherever the heading begins, also after blank
  // lines; a heading of nothing but marks is a blank line itself.
  while (!rows.empty() && !rows.front().empty()) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string& first = rows.front().front();
    // Counts past all the marks in a row, then removes them in one erase.
    std::size_t start = 0;
    while (std::string_view(first).substr(start).starts_with(kBom)) start += kBom.size();
    first.erase(0, start);
    // A first row that was nothing but marks is dropped and the next one is examined, until a real
    // heading is in front.
    if (!blank(rows.front())) break;
    rows.erase(rows.begin());
  }
  return rows;
}

std::optional<std::size_t> find_csv_column(const CsvRow& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (core::equals_ignore_ascii_case(header[i], name)) return i;
  }
  return std::nullopt;
}

std::string unguard_csv_cell(std::string_view cell) { return core::unguard_csv_cell(cell); }

std::string csv_excerpt(std::string_view cell) {
  // Equal sizes mean nothing was cut. After a cut the ellipsis comes on top of the kept
  // characters.
  const std::string_view kept = core::truncate_chars(cell, kCsvExcerptChars);
  if (kept.size() == cell.size()) return std::string(cell);
  return std::string(kept) + "\u2026";
}

// The names are kept as views, so their text must outlive this object.
CsvColumns::CsvColumns(const CsvRow& header, const std::vector<std::string_view>& names) {
  found_.reserve(names.size());
  for (std::string_view name : names) found_.emplace_back(name, find_csv_column(header, name));
}

// Compares `name` exactly with the names given at construction, although the header itself was
// searched without regard to case. A name not given there counts as missing.
bool CsvColumns::has(std::string_view name) const {
  for (const auto& [known, at] : found_) {
    if (known == name) return at.has_value();
  }
  return false;
}

std::string CsvColumns::value(const CsvRow& row, std::string_view name) const {
  for (const auto& [known, at] : found_) {
    if (known != name) continue;
    if (!at || *at >= row.size()) return {};
    return unguard_csv_cell(row[*at]);
  }
  return {};
}

}  // namespace tallvane::import_export
