// Importing master data from the ";" CSV files the exports write: a company's
// relations and VAT codes, the installation's exchange rates and currencies.
// Each row is judged and written through the owning component's save
// (relations with their approval step, ledger/master_records; VAT codes,
// vat/vat_codes; rates and currencies with the currency component's checks),
// and only the columns the file has are changed. A savepoint per row: a
// refused row leaves nothing, the others stay. An import is a
// storage::LongWrite: its rows go in slices (other writers get the write
// turn in between; rows imported so far show meanwhile), every change kept,
// so a failure, or the sweep after a stop, sets the whole import back; one
// import at a time per company (rates and currencies: per installation),
// another waited for, then refused as long_write_running (503). A dry run judges and counts the same way on
// private copies of the tables (storage::ShadowTables): nothing shows or
// stays, and it takes no write turn.
// Thread-safety: stateless functions; each call uses its own pooled connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "storage/db.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::master_import {

enum class CsvImportKind { Relations, VatCodes, ExchangeRates, Currencies };

struct CsvImportRequest {
  CsvImportKind kind = CsvImportKind::Relations;
  std::string company_id;  // relations and VAT codes; rates and currencies are shared
  bool dry_run = false;
  std::optional<std::string> requester;  // user id for the approval step, when known
};

// A refused row: its number (the header is row 1, blank lines do not count)
// and a Dutch message naming the row's key.
struct ImportRowError {
  std::uint64_t row = 0;
  std::string message;
};

// Every data row is imported, skipped (empty key cell) or listed in errors.
struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::vector<ImportRowError> errors;
  bool dry_run = false;
};

// {"imported","skipped","errors":[{"row","message"}],"dry_run"}.
core::json::Json import_result_json(const ImportResult& result);

// Data rows one import takes at most.
inline constexpr std::size_t kMaxImportRows = 100'000;

// Imports `file` (the uploaded bytes). Refused as a whole, with nothing
// written, by Validation "error.csv_no_data_rows" (no row below the header),
// "error.csv_too_many_rows|max=..." (more than kMaxImportRows data rows) or
// "error.csv_missing_required_columns|cols=..." (all required names), or
// by long_write_running(...) while another runs after the wait, or by a failure
// to write a slice (then nothing stays). Approvers of changes the
// import recorded are told after the commit.
storage::Result<ImportResult> import_csv(storage::Pool& pool, const CsvImportRequest& request,
                                         std::string_view file);

}  // namespace tallvane::master_import
