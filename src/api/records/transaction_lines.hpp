// api records — the lines of the transaction create and update bodies
// (TransactionLine, the ledger's own line record, as a request carries it)
// and the entries of an entry import (ImportEntry with its ImportLine list).
// A line's date reads as year-month-day with one- or two-digit month and day;
// amounts are exact decimals from JSON strings; the side is "Debit" or
// "Credit". Balance, accounts and closed periods are the journal service's.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records/booking_lines.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/records/transaction.hpp"

namespace tallvane::api::records {

using TransactionLine = storage::TransactionLine;
using storage::DebitCredit;

// One booking of an entry import; `date` is held as the text given.
struct ImportEntry {
  std::optional<std::string> journal_id;
  std::string date;
  std::string description;
  std::vector<ImportLine> lines;

  friend bool operator==(const ImportEntry&, const ImportEntry&) = default;
};

// As a request body carries the line: in the array form `base_amount` may be
// left off the end (nine values), the other nine fields must be present.
core::json::Result<TransactionLine> read_TransactionLine(core::json::Value v);
core::json::Result<ImportEntry> read_ImportEntry(core::json::Value v);

inline core::json::Result<ImportEntry> read_json(core::json::Value v,
                                                 core::json::Tag<ImportEntry>) {
  return read_ImportEntry(v);
}

// TransactionLine is written by the storage layer's to_json.
void to_json(core::json::Json& j, const ImportEntry& r);

}  // namespace tallvane::api::records
