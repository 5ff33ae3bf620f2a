// The full export of one company: everything the server keeps for it in one
// ZIP archive, so an administration can leave for another package. In this
// order: company.json, one JSON file per table of kFullExportTables (the
// company's rows as SQLite's JSON functions write them, blob columns left
// out), the stored documents as "documents/<id>__<name>", manifest.json
// (row counts, the documents that could not be read) and README.txt.
//
// Secrets stay home: settings.json leaves out every row whose key
// storage::is_sealed_setting names, the old master-key row, and any value in
// the sealed form. A document's stored path is read only when the documents
// component's path rule accepts it; a document that cannot be read is named
// in the manifest's `missing_documents`, never left out in silence.
// Thread-safety: stateless; the caller's connection, one archive per call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "exports/zip_archive.hpp"
#include "storage/db.hpp"

namespace tallvane::exports {

inline constexpr std::array<std::string_view, 30> kFullExportTables = {
    "relations",
    "relation_bank_accounts",
    "ledger_accounts",
    "vat_codes",
    "vat_rate_periods",
    "vat_return_mappings",
    "ob_rubriek_mapping",
    "fiscal_years",
    "fiscal_periods",
    "journals",
    "transactions",
    "transaction_lines",
    "documents",
    "booking_templates",
    "bank_profiles",
    "settings",
    "audit_log",
    "exchange_rates",
    "margin_goods",
    "margin_period_totals",
    "annual_report_sections",
    "annual_report_section_accounts",
    "annual_report_texts",
    "stakeholders",
    "fixed_assets",
    "account_suggestion_rules",
    "account_exclusion_rules",
    "partner_profit_shares",
    "ocr_supplier_rules",
    "budgets",
};

struct FullExportRequest {
  std::string company;
  core::Timestamp now;                // manifest's exported_at (UTC)
  std::int32_t local_offset = 0;      // the README's and the file name's local time
  std::filesystem::path temp_parent;  // where the archive is built; empty: the system's
  ZipWriter::DiskMeter on_disk;       // told what the build has on disk, when given
};

struct FullExport {
  std::string file_name;  // "tallvane-full-<company>-<local date>.zip"
  ZipFile archive;
};

storage::Result<FullExport> build_full_export(storage::Connection& conn,
                                              const FullExportRequest& request);
// The same on a connection of `pool` that goes back to it once everything is
// read (in one read snapshot), before the archive is compressed.
storage::Result<FullExport> build_full_export(storage::Pool& pool, const FullExportRequest& request);

}  // namespace tallvane::exports
