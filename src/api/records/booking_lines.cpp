/*
 * Turns JSON into the four booking records and back. Each reader registers the member names with
 * the fields of a local record and then lets one read call fill them; each writer builds a fresh
 * object under the same names. A name changed on one side has to change on the other, or what was
 * written no longer reads back.
 */
#include "api/records/booking_lines.hpp"

namespace tallvane::api::records {

using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

Result<BatchRow> read_BatchRow(Value v) {
  BatchRow r;
  // Members are registered in the order of the struct's fields. Keep it so, because the array form
  // has no names to go by.
  RecordReader reader("BatchRow");
  reader.required("date", r.date);
  reader.required("journal_id", r.journal_id);
  reader.required("description", r.description);
  reader.required("expense_account_id", r.expense_account_id);
  reader.required("counter_account_id", r.counter_account_id);
  reader.required("amount", r.amount);
  // The optional tail may be left off the array form.
  reader.optional("vat_rate", r.vat_rate).has_default();
  reader.optional("vat_account_id", r.vat_account_id).has_default();
  reader.optional("kind", r.kind).has_default();
  reader.optional("relation_id", r.relation_id).has_default();
  reader.optional("invoice_ref", r.invoice_ref).has_default();
  // The fields registered above belong to this r, so the same object has to be passed here.
  return reader.read(v, r);
}

Result<ImportLine> read_ImportLine(Value v) {
  ImportLine r;
  RecordReader reader("ImportLine");
  reader.required("account_id", r.account_id);
  // Debit and credit are read independently, so a line with both or with neither still reads. None
  // of these optionals is marked has_default, unlike the tail of BatchRow, so do not count on a
  // shorter array form here.
  reader.optional("debit", r.debit);
  reader.optional("credit", r.credit);
  reader.optional("description", r.description);
  reader.optional("relation_id", r.relation_id);
  reader.optional("invoice_ref", r.invoice_ref);
  return reader.read(v, r);
}

Result<BookEntrySplit> read_BookEntrySplit(Value v) {
  BookEntrySplit r;
  RecordReader reader("BookEntrySplit");
  reader.required("invoice_ref", r.invoice_ref);
  reader.required("amount", r.amount);
  return reader.read(v, r);
}

Result<BookEntry> read_BookEntry(Value v) {
  BookEntry r;
  RecordReader reader("BookEntry");
  reader.required("date", r.date);
  reader.required("amount", r.amount);
  reader.required("credit_debit", r.credit_debit);
  reader.required("description", r.description);
  reader.required("counter_account_id", r.counter_account_id);
  // Not marked has_default, so the tail that may be left off begins after it, with invoice_ref.
  reader.optional("relation_id", r.relation_id);
  reader.optional("invoice_ref", r.invoice_ref).has_default();
  // The elements go through the read_json overload for BookEntrySplit, so a split in a list obeys
  // the same rules as a single one.
  reader.optional("splits", r.splits).has_default();
  return reader.read(v, r);
}


using core::json::Json;
using core::json::set_or_null;

void to_json(Json& j, const BatchRow& r) {
  // Starting from a new object drops whatever j held before.
  j = Json::object();
  j["date"] = r.date;
  j["journal_id"] = r.journal_id;
  j["description"] = r.description;
  j["expense_account_id"] = r.expense_account_id;
  j["counter_account_id"] = r.counter_account_id;
  j["amount"] = r.amount;
  set_or_null(j, "vat_rate", r.vat_rate);
  set_or_null(j, "vat_account_id", r.vat_account_id);
  set_or_null(j, "kind", r.kind);
  set_or_null(j, "relation_id", r.relation_id);
  set_or_null(j, "invoice_ref", r.invoice_ref);
}

void to_json(Json& j, const ImportLine& r) {
  j = Json::object();
  j["account_id"] = r.account_id;
  // A line with only a debit of "10.00" is written with credit as null, so both sides are present
  // in the output.
  set_or_null(j, "debit", r.debit);
  set_or_null(j, "credit", r.credit);
  set_or_null(j, "description", r.description);
  set_or_null(j, "relation_id", r.relation_id);
  set_or_null(j, "invoice_ref", r.invoice_ref);
}

void to_json(Json& j, const BookEntrySplit& r) {
  j = Json::object();
  j["invoice_ref"] = r.invoice_ref;
  j["amount"] = r.amount;
}

void to_json(Json& j, const BookEntry& r) {
  j = Json::object();
  j["date"] = r.date;
  j["amount"] = r.amount;
  j["credit_debit"] = r.credit_debit;
  j["description"] = r.description;
  j["counter_account_id"] = r.counter_account_id;
  set_or_null(j, "relation_id", r.relation_id);
  set_or_null(j, "invoice_ref", r.invoice_ref);
  // An absent list becomes null and an empty one an empty array, which keeps the two apart.
  set_or_null(j, "splits", r.splits);
}

}  // namespace tallvane::api::records
