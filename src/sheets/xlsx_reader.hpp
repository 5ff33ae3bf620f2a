// sheets::xlsx — reads an xlsx workbook held in memory: the sheet names in
// workbook order and one sheet as a rectangular block of typed cells, from
// cell A1 to the last used row and column. Reading is bounded: the archive's
// entries, the unpacked size of each part and the block's rows and columns
// have limits, beyond which the workbook is refused with a describable text.
// Thread-safety: a Workbook is used by one thread; workbooks are independent.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallvane::sheets {

struct EmptyCell {};
struct ErrorCell {
  std::string code;  // "#DIV/0!" ...
};
struct DateTimeText {
  std::string text;  // an ISO date-time written as text ("d" cells)
};
// A number cell whose style formats it as a date or time (built-in formats
// 14-22 and 45-47, or a custom format with day, month or year codes): the
// serial number as stored, days since the workbook's epoch. Not an amount.
struct DateTime {
  double serial = 0;
};

using Cell = std::variant<EmptyCell, std::int64_t, double, std::string, bool, DateTimeText,
                          ErrorCell, DateTime>;
using Row = std::vector<Cell>;

struct XlsxLimits {
  std::size_t max_archive_entries = 2000;
  std::uint64_t max_part_bytes = 32u * 1024 * 1024;  // one unpacked XML part
  std::size_t max_rows = 20000;
  std::size_t max_columns = 256;
  // Cells of the block (last used row times last used column): one cell far
  // down and to the right makes every row that wide.
  std::size_t max_cells = 250'000;
};

class Workbook {
 public:
  // Opens the bytes; the error text says what is wrong.
  static std::expected<Workbook, std::string> open(std::string bytes, XlsxLimits limits = {});
  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  const std::vector<std::string>& sheet_names() const;
  // The sheet as rows of equal length; an empty sheet gives no rows.
  std::expected<std::vector<Row>, std::string> read_sheet(std::string_view name) const;

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallvane::sheets
