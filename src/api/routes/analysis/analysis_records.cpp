#include "api/routes/analysis/analysis_records.hpp"

namespace tallvane::api::routes::analysis {

core::query::Result<ValueListQuery> read_ValueListQuery(std::string_view raw_query) {
  ValueListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("dimension_id", q.dimension_id);
  r.with_default("include_archived", q.include_archived, false);
  return r.read(raw_query, q);
}

core::query::Result<LineTagQuery> read_LineTagQuery(std::string_view raw_query) {
  LineTagQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("transaction_id", q.transaction_id);
  r.required("line_nr", q.line_nr);
  return r.read(raw_query, q);
}

core::query::Result<TransactionTagsQuery> read_TransactionTagsQuery(std::string_view raw_query) {
  TransactionTagsQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("transaction_id", q.transaction_id);
  return r.read(raw_query, q);
}

core::query::Result<ValueUsageQuery> read_ValueUsageQuery(std::string_view raw_query) {
  ValueUsageQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("value_id", q.value_id);
  return r.read(raw_query, q);
}

core::json::Result<DimensionPayload> read_DimensionPayload(core::json::Value v) {
  DimensionPayload b;
  core::json::RecordReader r("DimensionPayload");
  r.optional("company_id", b.company_id);
  r.required("code", b.dimension.code);
  r.required("name", b.dimension.name);
  r.optional("description", b.dimension.description).has_default();
  r.optional("icon", b.dimension.icon).has_default();
  r.with_default("sort_order", b.dimension.sort_order, std::int64_t{0});
  r.with_default("active", b.dimension.active, true);
  return r.read(v, b);
}

core::json::Result<UpdateDimensionPayload> read_UpdateDimensionPayload(core::json::Value v) {
  UpdateDimensionPayload b;
  core::json::RecordReader r("UpdateDimensionPayload");
  r.required("id", b.id);
  r.optional("company_id", b.company_id).has_default();
  r.optional("code", b.changes.code).has_default();
  r.optional("name", b.changes.name).has_default();
  r.nullable("description", b.changes.description);
  r.nullable("icon", b.changes.icon);
  r.optional("sort_order", b.changes.sort_order).has_default();
  r.optional("active", b.changes.active).has_default();
  return r.read(v, b);
}

core::json::Result<ValuePayload> read_ValuePayload(core::json::Value v) {
  ValuePayload b;
  core::json::RecordReader r("ValuePayload");
  r.optional("company_id", b.company_id);
  r.required("dimension_id", b.value.dimension_id);
  r.required("code", b.value.code);
  r.required("name", b.value.name);
  r.optional("description", b.value.description).has_default();
  r.optional("parent_id", b.value.parent_id).has_default();
  r.optional("start_date", b.value.start_date).has_default();
  r.optional("end_date", b.value.end_date).has_default();
  r.optional("lead_user_id", b.value.lead_user_id).has_default();
  r.optional("budget_amount", b.value.budget_amount).has_default();
  return r.read(v, b);
}

core::json::Result<UpdateValuePayload> read_UpdateValuePayload(core::json::Value v) {
  UpdateValuePayload b;
  core::json::RecordReader r("UpdateValuePayload");
  r.required("id", b.id);
  r.optional("company_id", b.company_id).has_default();
  r.optional("code", b.changes.code).has_default();
  r.optional("name", b.changes.name).has_default();
  r.nullable("description", b.changes.description);
  r.nullable("parent_id", b.changes.parent_id);
  r.optional("status", b.changes.status).has_default();
  r.nullable("start_date", b.changes.start_date);
  r.nullable("end_date", b.changes.end_date);
  r.nullable("lead_user_id", b.changes.lead_user_id);
  r.nullable("budget_amount", b.changes.budget_amount);
  return r.read(v, b);
}

core::json::Result<TagPayload> read_TagPayload(core::json::Value v) {
  TagPayload b;
  core::json::RecordReader r("TagPayload");
  r.optional("company_id", b.company_id);
  r.required("transaction_id", b.tag.transaction_id);
  r.required("line_nr", b.tag.line_nr);
  r.required("dimension_id", b.tag.dimension_id);
  r.required("value_id", b.tag.value_id);
  return r.read(v, b);
}

core::json::Result<TagBatchItem> read_TagBatchItem(core::json::Value v) {
  TagBatchItem item;
  core::json::RecordReader r("TagBatchItem");
  r.required("transaction_id", item.transaction_id);
  r.required("line_nr", item.line_nr);
  r.required("dimension_id", item.dimension_id);
  r.required("value_id", item.value_id);
  return r.read(v, item);
}

core::json::Result<TagBatchPayload> read_TagBatchPayload(core::json::Value v) {
  TagBatchPayload b;
  core::json::RecordReader r("TagBatchPayload");
  r.optional("company_id", b.company_id);
  r.required("tags", b.tags, core::json::list_of(read_TagBatchItem));
  return r.read(v, b);
}

core::json::Result<UntagPayload> read_UntagPayload(core::json::Value v) {
  UntagPayload b;
  core::json::RecordReader r("UntagPayload");
  r.optional("company_id", b.company_id);
  r.required("transaction_id", b.transaction_id);
  r.required("line_nr", b.line_nr);
  r.required("dimension_id", b.dimension_id);
  return r.read(v, b);
}

core::json::Json dimension_row_to_json(const an::AnalysisDimension& dimension) {
  core::json::Json j = core::json::Json::object();
  j["id"] = dimension.id;
  j["code"] = dimension.code;
  j["name"] = dimension.name;
  core::json::set_or_null(j, "description", dimension.description);
  core::json::set_or_null(j, "icon", dimension.icon);
  j["sort_order"] = dimension.sort_order;
  j["active"] = dimension.active;
  j["created_at"] = dimension.created_at;
  j["updated_at"] = dimension.updated_at;
  return j;
}

core::json::Json value_row_to_json(const an::AnalysisValue& value) {
  core::json::Json j = core::json::Json::object();
  j["id"] = value.id;
  j["dimension_id"] = value.dimension_id;
  j["code"] = value.code;
  j["name"] = value.name;
  core::json::set_or_null(j, "description", value.description);
  core::json::set_or_null(j, "parent_id", value.parent_id);
  j["status"] = value.status;
  core::json::set_or_null(j, "start_date", value.start_date);
  core::json::set_or_null(j, "end_date", value.end_date);
  core::json::set_or_null(j, "lead_user_id", value.lead_user_id);
  core::json::set_or_null(j, "budget_amount", value.budget_amount);
  j["created_at"] = value.created_at;
  j["updated_at"] = value.updated_at;
  return j;
}

core::json::Json line_tag_row_to_json(const an::LineTag& tag) {
  core::json::Json j = core::json::Json::object();
  j["dimension_id"] = tag.dimension_id;
  j["dimension_code"] = tag.dimension_code;
  j["dimension_name"] = tag.dimension_name;
  j["value_id"] = tag.value_id;
  j["value_code"] = tag.value_code;
  j["value_name"] = tag.value_name;
  return j;
}

core::json::Json transaction_line_tag_row_to_json(const an::TransactionLineTag& tag) {
  core::json::Json j = core::json::Json::object();
  j["line_nr"] = tag.line_nr;
  j["dimension_id"] = tag.dimension_id;
  j["dimension_code"] = tag.dimension_code;
  j["dimension_name"] = tag.dimension_name;
  core::json::set_or_null(j, "dimension_icon", tag.dimension_icon);
  j["value_id"] = tag.value_id;
  j["value_code"] = tag.value_code;
  j["value_name"] = tag.value_name;
  return j;
}

}  // namespace tallvane::api::routes::analysis
