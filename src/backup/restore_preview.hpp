// The backup preview: how a stored backup differs from the live database, as
// the row counts of ten main tables side by side and the debit turnover per
// fiscal year in each. The backup's image is written to a private temporary
// copy ("tallvane_preview_<uuid>.db"), opened read-only and immutable, and
// removed again however the call ends; neither the backup nor the live
// database is changed. Totals are exact decimals.
// Thread-safety: stateless; each preview has its own copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::backup {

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

// One table's rows in the backup and in the live database (0 where a
// table cannot be counted, as one an older backup lacks).
struct PreviewTableRows {
  std::string_view table;  // one of kPreviewTables
  std::int64_t in_backup = 0;
  std::int64_t current = 0;
};

struct BackupPreview {
  std::uint64_t bytes = 0;               // size of the opened image
  std::optional<std::string> modified;   // the stored file's, RFC 3339
  std::vector<PreviewTableRows> tables;  // in the order of kPreviewTables
  std::vector<FiscalYearDebits> backup_totals;
  std::vector<FiscalYearDebits> current_totals;
};

// The preview of the stored backup at `path` whose opened image is `image`.
// Storage "temp-file: {}" when the copy cannot be written, "backup open: {}"
// when it cannot be opened.
storage::Result<BackupPreview> preview_backup(storage::Pool& live,
                                              const std::filesystem::path& path,
                                              const std::string& image);

}  // namespace tallvane::backup
