// Reading the ";" CSV files of master data that the exports write (and a
// person may edit and send back): the splitter, the rows of an uploaded file
// with their numbers, the header look-up, and the undoing of the exports'
// formula guard. Pure functions over text; nothing is stored.
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::import_export {

using CsvRow = std::vector<std::string>;

// Splits `text` into rows of cells: ";" separates cells, LF ends a row, CR is
// dropped outside quotes. A '"' opens a quoted section only at the start of a
// cell; inside it "" is one quote, ";" and line breaks are text, and a quote
// followed by anything else closes it. A final line break adds no row; cells
// are not trimmed.
std::vector<CsvRow> parse_csv_text(std::string_view text);

// The rows of an uploaded file: its bytes as UTF-8 (an ill-formed sequence
// becomes U+FFFD), split by parse_csv_text, byte-order marks at the start of
// the first cell removed, and rows of one blank cell left out. The first row
// is the header; a row's number is its index plus 1, so blank lines and line
// breaks inside quotes do not count.
std::vector<CsvRow> read_csv_rows(std::string_view bytes);

// The position of the first header cell equal to `name` with A-Z folded to
// a-z (cells are not trimmed), or none.
std::optional<std::size_t> find_csv_column(const CsvRow& header, std::string_view name);

// A cell as the exports wrote it back to its value: the "'" they put before
// a text starting with "=", "+", "-", "@", tab or CR (so a spreadsheet does
// not take it for a formula) is taken off again (core::unguard_csv_cell).
std::string unguard_csv_cell(std::string_view cell);

// A cell as a message quotes it: at most kCsvExcerptChars characters, "…"
// after a cut, so a quote left open (the rest of the file in one cell) is not
// echoed whole.
inline constexpr std::size_t kCsvExcerptChars = 200;
std::string csv_excerpt(std::string_view cell);

// The columns an import knows, found in the header; a value is the unguarded
// cell of the row at the column's position, or empty when the column is
// missing or the row is shorter.
class CsvColumns {
 public:
  CsvColumns(const CsvRow& header, const std::vector<std::string_view>& names);
  bool has(std::string_view name) const;
  std::string value(const CsvRow& row, std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, std::optional<std::size_t>>> found_;
};

}  // namespace tallvane::import_export
