/*
 * Reads the list items and company-only body of requests into plain records and writes them back
 * as JSON. A reader lists its members on a RecordReader bound to a local record, and the closing
 * read() fills that record from the value or returns the error. The writers emit members in the
 * order the readers list them, so a change to a record has to be made in both. Ranges and amounts
 * are not judged here.
 */
#include "api/records/bulk_items.hpp"

namespace tallvane::api::records {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::set_or_null;
using core::json::Value;

// BankAccount is an alias of the storage record, so no member list is kept here; FromJson supplies
// the rules.
Result<BankAccount> read_BankAccount(Value v) { return core::json::FromJson<BankAccount>::read(v); }

Result<BulkMappingItem> read_BulkMappingItem(Value v) {
  BulkMappingItem r;
  RecordReader reader("BulkMappingItem");
  reader.required("section_id", r.section_id);
  reader.optional("company_id", r.company_id);
  reader.required("account_id", r.account_id);
  reader.optional("sub_label", r.sub_label);
  reader.optional("sort_order", r.sort_order);
  return reader.read(v, r);
}

Result<ReorderItem> read_ReorderItem(Value v) {
  ReorderItem r;
  RecordReader reader("ReorderItem");
  reader.required("id", r.id);
  reader.required("sort_order", r.sort_order);
  return reader.read(v, r);
}

Result<TagBatchItem> read_TagBatchItem(Value v) {
  TagBatchItem r;
  RecordReader reader("TagBatchItem");
  reader.required("transaction_id", r.transaction_id);
  reader.required("line_nr", r.line_nr);
  reader.required("dimension_id", r.dimension_id);
  reader.required("value_id", r.value_id);
  return reader.read(v, r);
}

// Month 13 fits the eight-bit field and passes here, and amount stays unparsed text.
Result<BulkItem> read_BulkItem(Value v) {
  BulkItem r;
  RecordReader reader("BulkItem");
  reader.required("account_id", r.account_id);
  reader.required("month", r.month);
  reader.required("amount", r.amount);
  // has_default() lets the array form stop after amount, giving three values instead of four.
  reader.optional("note", r.note).has_default();
  return reader.read(v, r);
}

Result<CompanyBody> read_CompanyBody(Value v) {
  CompanyBody r;
  RecordReader reader("CompanyBody");
  reader.optional("company_id", r.company_id);
  return reader.read(v, r);
}

void to_json(Json& j, const BulkMappingItem& r) {
  j = Json::object();
  j["section_id"] = r.section_id;
  set_or_null(j, "company_id", r.company_id);
  j["account_id"] = r.account_id;
  set_or_null(j, "sub_label", r.sub_label);
  set_or_null(j, "sort_order", r.sort_order);
}

void to_json(Json& j, const ReorderItem& r) {
  j = Json::object();
  j["id"] = r.id;
  j["sort_order"] = r.sort_order;
}

void to_json(Json& j, const TagBatchItem& r) {
  j = Json::object();
  j["transaction_id"] = r.transaction_id;
  j["line_nr"] = r.line_nr;
  j["dimension_id"] = r.dimension_id;
  j["value_id"] = r.value_id;
}

void to_json(Json& j, const BulkItem& r) {
  j = Json::object();
  j["account_id"] = r.account_id;
  j["month"] = r.month;
  j["amount"] = r.amount;
  // An absent note still yields the key, with null.
  set_or_null(j, "note", r.note);
}

void to_json(Json& j, const CompanyBody& r) {
  j = Json::object();
  set_or_null(j, "company_id", r.company_id);
}

}  // namespace tallvane::api::records
