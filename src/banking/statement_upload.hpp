// Staging a statement file: read by the reader chosen for it, matched against
// the company's data, and its lines stored as staging lines.
// Thread-safety: stateless; the connection is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "banking/statement_inputs.hpp"
#include "import_export/bank/records.hpp"
#include "storage/db.hpp"

namespace tallvane::banking {

struct StagingCounts {
  std::int64_t stored = 0;
  std::int64_t duplicates = 0;
  std::int64_t failed = 0;
};

// The file as read, with the matcher's proposals, and what storing it did.
struct StagedStatementFile {
  import_export::bank::BankStatementFile file;
  StagingCounts counts;
};

// Reads `data` (text files checked for UTF-8 and their line length first),
// refuses more than kMaxUploadEntries lines, matches every statement's lines
// (relations, templates, the fallback accounts of the company's chart, open
// items and enabled match rules; open items or rules that cannot be read are
// left out) and stores them in one storage::LongWrite of the company (the
// write turn given back between slices, all or nothing): a line the company
// holds already is a duplicate, one the database refuses counts as failed.
// `account_iban` is the own account the caller names for a CSV file.
storage::Result<StagedStatementFile> stage_statement_file(
    storage::Connection& conn, std::string_view company, const ReaderChoice& choice,
    std::string_view data, const std::optional<std::string>& account_iban);

}  // namespace tallvane::banking
