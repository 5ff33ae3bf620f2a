// The backup preview: how a stored backup differs from the live database, as
// the row counts of ten main tables side by side and the debit turnover per
// fiscal year in each. The backup's image is written to a private temporary
// copy ("tallvane_preview_<uuid>.db"), opened read-only and immutable, and
// removed again however the request ends; neither the backup nor the live
// database is changed. Totals are exact decimals and leave the server as JSON
// numbers written from their exact text, never through a binary float.
// Thread-safety: stateless; each preview has its own copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::api::backup {

inline constexpr std::string_view kPreviewTables[] = {
    "transactions", "transaction_lines", "ledger_accounts", "relations",      "journals",
    "vat_codes",    "fiscal_periods",    "users",           "approval_rules", "approval_requests",
};

struct FiscalYearDebits {
  std::int32_t fiscal_year = 0;
  core::Decimal total;
};

// The debit amounts of all companies per fiscal year, ascending; empty when
// the tables cannot be read. An empty or unreadable amount adds 0.
std::vector<FiscalYearDebits> fiscal_year_debit_totals(storage::Connection& conn);

// "SELECT COUNT(*)" of one table; 0 when it cannot be counted (a table that
// an older backup lacks).
std::int64_t count_rows_or_zero(storage::Connection& conn, std::string_view table);

// The answer's JSON text for the stored backup at `path` whose opened image
// is `image` (`filename` as the request sent it). Storage "temp-file: {}" when
// the copy cannot be written, "backup open: {}" when it cannot be opened.
storage::Result<std::string> preview_backup_answer(storage::Pool& live, std::string_view filename,
                                                   const std::filesystem::path& path,
                                                   const std::string& image);

}  // namespace tallvane::api::backup
