/*
 * Runs the same counting and summing over a scratch copy of the backup and over a live connection,
 * so both sides are worked out alike. A copy that cannot be written or opened, or a live
 * connection that cannot be had, ends the preview with an error; a failed query only leaves zeros
 * or an empty list.
 */
#include "backup/restore_preview.hpp"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_files.hpp"
#include "backup/monitor_figures.hpp"
#include "backup/scratch_database.hpp"
#include "core/text.hpp"

namespace tallvane::backup {

namespace {

// Amounts come out as text and are added up in code, because SUM in SQLite turns non-integer
// values into floating point.
constexpr std::string_view kDebitLinesQuery = R"sql(
  SELECT fiscal_year, CAST(tl.amount AS TEXT)
  FROM transactions t
  JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
  WHERE tl.debit_credit = 'Debit'
)sql";

}  // namespace

std::vector<FiscalYearDebits> fiscal_year_debit_totals(storage::Connection& conn) {
  auto rows = conn.query(kDebitLinesQuery);
  if (!rows) return {};
  // The map's key order is what makes the result ascending by year.
  std::map<std::int32_t, core::Decimal> totals;
  for (const storage::Row& row : *rows) {
    const auto year = row.integer(0);
    // One year that is no integer or does not fit 32 bits empties the whole result instead of
    // being cut to a wrong year.
    if (!year || *year < INT32_MIN || *year > INT32_MAX) return {};
    // The year's entry is made before its amount is parsed, so a year with only unreadable amounts
    // is still listed. Amounts "100.00", "abc" and "50.50" in one year give 150.50.
    core::Decimal& total = totals[static_cast<std::int32_t>(*year)];
    const std::string amount = row.text(1).value_or("");
    auto parsed = core::Decimal::parse(core::trim(amount));
    if (!parsed) continue;
    if (auto sum = total.checked_add(*parsed)) total = *sum;
  }
  std::vector<FiscalYearDebits> out;
  out.reserve(totals.size());
  for (const auto& [year, total] : totals) out.push_back({year, total});
  return out;
}

storage::Result<BackupPreview> preview_backup(storage::Pool& live,
                                              const std::filesystem::path& path,
                                              const std::string& image) {
  auto copy = ScratchDatabase::write("tallvane_preview", image);
  if (!copy) return std::unexpected(std::move(copy.error()));

  BackupPreview out;
  out.bytes = static_cast<std::uint64_t>(image.size());
  {
    // Immutable lets SQLite skip locking and change detection, which holds here because nothing
    // else writes to this private copy.
    storage::OpenFlags flags;
    flags.read_only = true;
    flags.immutable = true;
    auto backup = storage::Connection::open(copy->path().string(), flags);
    if (!backup) {
      return std::unexpected(
          storage::DomainError::storage(fmt::format("backup open: {}", backup.error().display())));
    }
    auto current = live.acquire();
    if (!current) return std::unexpected(std::move(current.error()));
    for (std::string_view table : kPreviewTables) {
      out.tables.push_back(
          {table, count_rows_or_zero(**backup, table), count_rows_or_zero(**current, table)});
    }
    out.backup_totals = fiscal_year_debit_totals(**backup);
    out.current_totals = fiscal_year_debit_totals(**current);
  }
  // Taken from the stored file; the scratch copy's own time would be that of this call.
  out.modified = file_modified_time(path);
  return out;
}

}  // namespace tallvane::backup
