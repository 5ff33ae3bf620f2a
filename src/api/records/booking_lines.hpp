// api records — the line-shaped items of booking requests: a batch row, an
// imported line and a bank booking with its splits. The
// same readers serve request bodies and the JSON the system stored earlier. A record
// guarantees only the form of its values; dates, signs, accounts and balance are the receiving
// handler's to judge. Amounts the handler parses itself travel as text; a JSON number for them is
// refused. Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::records {

// One booking of a batch. `kind`: "sales"/"verkoop" (any case) make a sale.
struct BatchRow {
  std::string date;
  std::string journal_id;
  std::string description;
  std::string expense_account_id;
  std::string counter_account_id;
  std::string amount;
  std::optional<std::uint8_t> vat_rate;
  std::optional<std::string> vat_account_id;
  std::optional<std::string> kind;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;

  friend bool operator==(const BatchRow&, const BatchRow&) = default;
};

// One line of an imported entry.
struct ImportLine {
  std::string account_id;
  std::optional<std::string> debit;
  std::optional<std::string> credit;
  std::optional<std::string> description;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;

  friend bool operator==(const ImportLine&, const ImportLine&) = default;
};

// One part of a split bank booking: the invoice it settles and its amount.
struct BookEntrySplit {
  std::string invoice_ref;
  std::string amount;

  friend bool operator==(const BookEntrySplit&, const BookEntrySplit&) = default;
};

// One bank booking. `splits` none differs from an empty list.
struct BookEntry {
  std::string date;
  std::string amount;
  std::string credit_debit;
  std::string description;
  std::string counter_account_id;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  std::optional<std::vector<BookEntrySplit>> splits;

  friend bool operator==(const BookEntry&, const BookEntry&) = default;
};

core::json::Result<BatchRow> read_BatchRow(core::json::Value v);
core::json::Result<ImportLine> read_ImportLine(core::json::Value v);
core::json::Result<BookEntrySplit> read_BookEntrySplit(core::json::Value v);
core::json::Result<BookEntry> read_BookEntry(core::json::Value v);

// For core::json::FromJson, so lists of these records read element by element.
inline core::json::Result<BatchRow> read_json(core::json::Value v, core::json::Tag<BatchRow>) {
  return read_BatchRow(v);
}
inline core::json::Result<ImportLine> read_json(core::json::Value v, core::json::Tag<ImportLine>) {
  return read_ImportLine(v);
}
inline core::json::Result<BookEntrySplit> read_json(core::json::Value v,
                                                    core::json::Tag<BookEntrySplit>) {
  return read_BookEntrySplit(v);
}
inline core::json::Result<BookEntry> read_json(core::json::Value v, core::json::Tag<BookEntry>) {
  return read_BookEntry(v);
}

// Members in field order; an absent optional member as null.
void to_json(core::json::Json& j, const BatchRow& r);
void to_json(core::json::Json& j, const ImportLine& r);
void to_json(core::json::Json& j, const BookEntrySplit& r);
void to_json(core::json::Json& j, const BookEntry& r);

}  // namespace tallvane::api::records
