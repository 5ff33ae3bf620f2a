// The six ";" CSV exports of master data with Dutch headers: exchange rates
// and currencies (the installation's), and a company's fiscal periods, VAT
// codes, booking templates and relations. Every text cell goes through
// core::csv_cell (the formula guard and the quoting), so the CSV imports read
// a file back to the values it was written from; numbers are never guarded.
// The text has no byte-order mark: the answer puts it in front.
// Thread-safety: stateless functions over the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::exports {

enum class CsvExport : std::uint8_t {
  ExchangeRates,
  Currencies,
  Periods,
  VatCodes,
  Templates,
  Relations
};

// "wisselkoersen.csv", "valuta.csv", "periodes.csv", "btw-codes.csv",
// "sjablonen.csv", "relaties.csv".
std::string_view csv_export_file_name(CsvExport kind);

// Whether the export reads one company's rows (else the installation's).
bool csv_export_is_per_company(CsvExport kind);

// The file's text: the header line and one line per row, each ended by LF.
// `company` is ignored by the installation-wide exports. A failed read is
// `Storage` with the export's prefix ("relations: …").
storage::Result<std::string> build_csv_export(storage::Connection& conn, CsvExport kind,
                                              std::string_view company);

}  // namespace tallvane::exports
