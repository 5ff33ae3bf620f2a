// The reader of master-data CSV uploads. Any bytes split into rows without a
// fault; no row is left empty or as one blank cell, the first cell carries
// no byte-order mark, and rows written back the way the exports quote every
// cell split again into the same rows. Undoing the formula guard takes off
// at most the one quote character in front.
#include <string>
#include <vector>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "import_export/csv_import.hpp"

namespace tallvane::fuzz {
namespace {

std::string quoted_csv_text(const std::vector<import_export::CsvRow>& rows) {
  std::string out;
  for (const import_export::CsvRow& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ';';
      out += '"';
      for (const char c : row[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

}  // namespace

int fuzz_csv_import(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = as_text(data, size);
  const std::vector<import_export::CsvRow> rows = import_export::read_csv_rows(bytes);
  for (const import_export::CsvRow& row : rows) {
    fuzz_check(!row.empty(), "csv import", "a row without cells");
    fuzz_check(row.size() > 1 || !core::trim(row.front()).empty(), "csv import",
               "a blank row kept");
    for (const std::string& cell : row) {
      fuzz_check(core::is_valid_utf8(cell), "csv import", "a cell that is not UTF-8");
      const std::string value = import_export::unguard_csv_cell(cell);
      fuzz_check(value == cell || (cell.front() == '\'' && value == cell.substr(1)), "csv import",
                 "the guard undone wrongly: " + cell);
    }
  }
  if (!rows.empty()) {
    fuzz_check(!rows.front().front().starts_with("\xEF\xBB\xBF"), "csv import",
               "a byte-order mark left in the header");
    const auto id = import_export::find_csv_column(rows.front(), "id");
    fuzz_check(!id || core::equals_ignore_ascii_case(rows.front()[*id], "id"), "csv import",
               "a column found under another name");
  }
  const std::vector<import_export::CsvRow> again =
      import_export::parse_csv_text(quoted_csv_text(rows));
  fuzz_check(again == rows, "csv import", "quoted rows split differently");
  return 0;
}

}  // namespace tallvane::fuzz
