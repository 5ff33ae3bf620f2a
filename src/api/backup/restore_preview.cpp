/*
 * Compares a backup image with the live database and returns the result as JSON text. The image
 * goes to a scratch file, the same counting and summing functions run on a connection to each
 * database, and the two sets of results are joined into one answer. A table that cannot be counted
 * becomes 0 and totals that cannot be read become an empty list, while a failure to write the copy
 * or get a connection ends the preview with an error.
 */
#include "api/backup/restore_preview.hpp"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/backup/scratch_database.hpp"
#include "api/routes/companies/database_download.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"

namespace tallvane::api::backup {

namespace {

// One row per debit line, with no SUM: SQLite would add text amounts as floating point, so the
// adding is done in Decimal instead.
constexpr std::string_view kDebitLinesQuery = R"sql(
  SELECT fiscal_year, CAST(tl.amount AS TEXT)
  FROM transactions t
  JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id
  WHERE tl.debit_credit = 'Debit'
)sql";

std::optional<std::string> preview_modified_time(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch and a finer tick than the system clock, hence the
  // conversion and then the cast.
  const auto at = std::chrono::file_clock::to_sys(written);
  return core::Timestamp::from_system(
             std::chrono::time_point_cast<std::chrono::system_clock::duration>(at))
      .to_rfc3339();
}

// [[2024, 20.25], ...]: each total written from its exact decimal text.
std::string debit_totals_json(const std::vector<FiscalYearDebits>& totals) {
  std::string out = "[";
  for (const FiscalYearDebits& t : totals) {
    // Only the opening bracket means no element yet, so the first total gets no comma.
    if (out.size() > 1) out += ',';
    out += fmt::format("[{},{}]", t.fiscal_year, t.total.to_string());
  }
  out += ']';
  return out;
}

}  // namespace

std::vector<FiscalYearDebits> fiscal_year_debit_totals(storage::Connection& conn) {
  auto rows = conn.query(kDebitLinesQuery);
  if (!rows) return {};
  // The ordered map is what makes the years come out ascending.
  std::map<std::int32_t, core::Decimal> totals;
  for (const storage::Row& row : *rows) {
    const auto year = row.integer(0);
    // One missing or out-of-range year empties the whole result, not just its own line.
    if (!year || *year < INT32_MIN || *year > INT32_MAX) return {};
    // The year is entered before its amount is parsed, so a year with only unreadable amounts is
    // still listed.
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

std::int64_t count_rows_or_zero(storage::Connection& conn, std::string_view table) {
  // A table name cannot be a bound parameter, so it is quoted as an identifier.
  auto row = conn.query_one(
      fmt::format("SELECT COUNT(*) FROM {}", routes::companies::quote_identifier(table)));
  if (!row || !row->has_value()) return 0;
  return (*row)->int64(0);
}

storage::Result<std::string> preview_backup_answer(storage::Pool& live, std::string_view filename,
                                                   const std::filesystem::path& path,
                                                   const std::string& image) {
  // Declared outside the block below, so the backup connection closes before the copy's destructor
  // removes the file.
  auto copy = ScratchDatabase::write("tallvane_preview", image);
  if (!copy) return std::unexpected(std::move(copy.error()));

  core::json::Json tables = core::json::Json::array();
  std::vector<FiscalYearDebits> backup_totals;
  std::vector<FiscalYearDebits> current_totals;
  {
    storage::OpenFlags flags;
    flags.read_only = true;
    // Immutable makes SQLite skip locking and change detection, which holds only because nothing
    // else writes to this private copy.
    flags.immutable = true;
    auto backup = storage::Connection::open(copy->path().string(), flags);
    if (!backup) {
      return std::unexpected(
          storage::DomainError::storage(fmt::format("backup open: {}", backup.error().display())));
    }
    auto current = live.acquire();
    if (!current) return std::unexpected(std::move(current.error()));
    for (std::string_view table : kPreviewTables) {
      const std::int64_t in_backup = count_rows_or_zero(**backup, table);
      const std::int64_t now = count_rows_or_zero(**current, table);
      core::json::Json entry = core::json::Json::object();
      entry["table"] = table;
      entry["backup"] = in_backup;
      entry["current"] = now;
      // Live minus backup: 120 rows now against 100 in the backup gives 20, and a negative delta
      // means the backup has more.
      entry["delta"] = now - in_backup;
      tables.push_back(std::move(entry));
    }
    backup_totals = fiscal_year_debit_totals(**backup);
    current_totals = fiscal_year_debit_totals(**current);
  }

  core::json::Json answer = core::json::Json::object();
  answer["filename"] = filename;
  answer["bytes"] = static_cast<std::uint64_t>(image.size());
  core::json::set_or_null(answer, "modified", preview_modified_time(path));
  answer["tables"] = std::move(tables);
  // The totals come last and are written by hand: JSON numbers with the
  // exact decimal digits, which the JSON library could only hold as doubles.
  std::string text = core::json::dump(answer);
  // Drops the closing brace so members can be appended. The object already has members, so
  // starting with a comma is valid: {"a":1} becomes {"a":1,"fiscal_years_backup":[...] and so on.
  text.pop_back();
  text += ",\"fiscal_years_backup\":";
  text += debit_totals_json(backup_totals);
  text += ",\"fiscal_years_current\":";
  text += debit_totals_json(current_totals);
  text += '}';
  return text;
}

}  // namespace tallvane::api::backup
