// Staging a statement file: read by the reader chosen for it, matched against
// the company's data, and its lines stored as staging lines.
// Thread-safety: stateless; the connection is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// What staging `data` holds in memory at most, in bytes, estimated before it
// is read, so that it can take its share of the server's memory first: the
// file's bytes kStatementBytesPerFileByte times (a CSV file's converted
// copy), its entries (counted by the reader's marks: a CAMT entry's tags, an
// MT940 ":61:" line, a CSV line) kStatementBytesPerEntry each, or
// kCamtBytesPerEntry for CAMT, and the company's relations
// kStatementBytesPerRelation each (the matcher holds them all). Measured as
// the most the heap held at once while a statement of 20,000 entries was
// staged: a CSV file of 2 MB 48.6 MB (2,432 bytes an entry), an MT940 file
// of 4 MB 45.5 MB (2,277; both read twice, each entry as read, the earlier
// reading and its identities), a CAMT file of 14 MB 27.1 MB (1,353 an
// entry, read once); rounded up. The open items are counted as the lines
// find them (stage_statement_file's `hold_open_items`).
inline constexpr std::uint64_t kStatementBytesPerFileByte = 1;
inline constexpr std::uint64_t kStatementBytesPerEntry = 2560;
inline constexpr std::uint64_t kCamtBytesPerEntry = 1024;
inline constexpr std::uint64_t kStatementBytesPerRelation = 2048;
storage::Result<std::uint64_t> statement_upload_estimate(storage::Connection& conn,
                                                         std::string_view company,
                                                         const ReaderChoice& choice,
                                                         std::string_view data);
// The entries a file holds as its reader marks them; at least one.
std::uint64_t statement_entries_estimate(const ReaderChoice& choice, std::string_view data);

// Called with the bytes the open items the lines can match will hold, before
// they are read; what it returns is held until the lines are stored.
using HoldStatementBytes = std::function<std::shared_ptr<void>(std::uint64_t bytes)>;

// Reads `data` (text files checked for UTF-8 and their line length first),
// refuses more than kMaxUploadEntries lines, matches every statement's lines
// (relations, templates, the fallback accounts of the company's chart, open
// items and enabled match rules; open items or rules that cannot be read are
// left out; of the open items only those the lines can match are read, see
// load_matchable_open_item_candidates) and stores them in one storage::LongWrite of the company (the
// write turn given back between slices, all or nothing): a line the company
// holds already is a duplicate, one the database refuses counts as failed.
// `account_iban` is the own account the caller names for a CSV file.
// `waiter` is who uploads (a caller's key): refused behind his company's
// other long writes, he keeps his place in their line for a while.
storage::Result<StagedStatementFile> stage_statement_file(
    storage::Connection& conn, std::string_view company, const ReaderChoice& choice,
    std::string_view data, const std::optional<std::string>& account_iban,
    const HoldStatementBytes& hold_open_items = {}, std::string_view waiter = {});

}  // namespace tallvane::banking
