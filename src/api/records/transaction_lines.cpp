/*
 * Reads ledger lines and import entries from request bodies, and writes import entries back. A
 * transaction line is bound straight to the storage layer's record, while an entry hands its
 * nested lines to their own reader.
 */
#include "api/records/transaction_lines.hpp"

namespace tallvane::api::records {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

Result<TransactionLine> read_TransactionLine(Value v) {
  TransactionLine r;
  RecordReader reader("TransactionLine");
  reader.required("line_nr", r.line_nr);
  reader.required("account_id", r.account_id);
  reader.optional("doc_ref", r.doc_ref);
  // The extra argument replaces the default reading of the member, because the date accepts
  // one-digit months and days, such as 2024-3-5.
  reader.required("effective_date", r.effective_date, storage::read_date_json);
  reader.required("description", r.description);
  reader.required("amount", r.amount);
  reader.required("debit_credit", r.debit_credit);
  reader.optional("relation_id", r.relation_id);
  reader.optional("invoice_ref", r.invoice_ref);
  // Being last, this is the member the array form may leave off; adding a member after it would
  // change which arrays are accepted.
  reader.optional("base_amount", r.base_amount).has_default();
  return reader.read(v, r);
}

Result<ImportEntry> read_ImportEntry(Value v) {
  ImportEntry r;
  RecordReader reader("ImportEntry");
  reader.optional("journal_id", r.journal_id);
  reader.required("date", r.date);
  reader.required("description", r.description);
  reader.required("lines", r.lines);
  return reader.read(v, r);
}

void to_json(Json& j, const ImportEntry& r) {
  j = Json::object();
  core::json::set_or_null(j, "journal_id", r.journal_id);
  j["date"] = r.date;
  j["description"] = r.description;
  // Created as an array first, so an entry without lines is written as [] and not null.
  auto& lines = j["lines"] = Json::array();
  for (const ImportLine& line : r.lines) lines.push_back(line);
}

}  // namespace tallvane::api::records
