// import_export::bank format detection — which reader takes an uploaded
// statement file whose upload names no format: MT940 by its tags and headers,
// CAMT.053 by its root element, and a CSV export by the bank profile that
// reads it (its heading, or the column shape and date format of a file
// without one). A file that no reader takes is refused with the readers and
// profiles tried and how to name a format.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import_export/bank/csv_bank.hpp"
#include "import_export/bank/records.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::import_export::bank {

enum class StatementFormat : std::uint8_t { Csv, Mt940, Camt053 };

// MT940 when the text (after a byte-order mark and blank space) opens with
// "{1:", ":20:" or ":940:", or holds a ":20:" line followed by a ":25:" line
// among its first lines (behind headers such as "0000 01INGBNL2AXXXX00001" or
// "ABNANL2A"); CAMT.053 when it is an XML document; else by the file name
// (".xml"; ".sta", ".mt940", ".940", ".swi"). None: a CSV file, or nothing known.
std::optional<StatementFormat> detect_statement_format(std::string_view file_name,
                                                       std::string_view data);

// A stored CSV profile by its id.
struct NamedCsvProfile {
  std::string id;
  BankCsvProfile profile;
};

struct DetectedCsvStatement {
  std::string profile_id;
  BankStatementFile file;
};

// Reads `text` with each profile in turn and keeps the result of the one that
// reads every line and whose field titles name the most columns of the
// file's heading, then that yields the most lines (at least one, unless its
// titles named the heading), then the most names, accounts and references
// (earlier profiles first on a tie). When none does, the
// default layout is tried as profile "csv". Failure (Import): "Statement
// format not recognised: ..." naming every profile tried and how to name one.
storage::Result<DetectedCsvStatement> read_csv_detecting_profile(
    std::string_view text, const std::vector<NamedCsvProfile>& profiles,
    std::string_view account_iban);

}  // namespace tallvane::import_export::bank
