#include "api/routes/templates/template_records.hpp"

#include <utility>

namespace tallvane::api::routes::templates {

namespace {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

Json template_text_or_null(const storage::Row& row, std::size_t i) {
  const std::optional<std::string> text = row.text(i);
  return text ? Json(*text) : Json(nullptr);
}

Json template_int_or_null(const storage::Row& row, std::size_t i) {
  const std::optional<std::int64_t> n = row.integer(i);
  return n ? Json(*n) : Json(nullptr);
}

}  // namespace

Result<BookingTemplate> read_BookingTemplate(Value v) {
  BookingTemplate r;
  RecordReader reader("BookingTemplate");
  reader.optional("id", r.id);
  reader.required("company_id", r.company_id);
  reader.required("name", r.name);
  reader.optional("description", r.description);
  reader.required("journal_id", r.journal_id);
  reader.required("lines", r.lines);
  reader.optional("relation_id", r.relation_id);
  reader.optional("match_iban", r.match_iban);
  reader.optional("match_name_contains", r.match_name_contains);
  reader.optional("is_recurring", r.is_recurring);
  reader.optional("recurrence_interval", r.recurrence_interval);
  reader.optional("recurring_day", r.recurring_day);
  reader.optional("next_run_date", r.next_run_date);
  reader.optional("last_run_date", r.last_run_date);
  return reader.read(v, r);
}

Result<RunBody> read_RunBody(Value v) {
  RunBody r;
  RecordReader reader("RunBody");
  reader.optional("company_id", r.company_id);
  return reader.read(v, r);
}

Result<RunOneBody> read_RunOneBody(Value v) {
  RunOneBody r;
  RecordReader reader("RunOneBody");
  reader.optional("company_id", r.company_id);
  reader.required("id", r.id);
  return reader.read(v, r);
}

std::string template_lines_text(const std::vector<records::TemplateLine>& lines) {
  Json out = Json::array();
  for (const records::TemplateLine& line : lines) {
    Json j;
    records::to_json(j, line);
    out.push_back(std::move(j));
  }
  return core::json::dump(out);
}

Result<std::vector<records::TemplateLine>> read_template_lines(std::string_view text) {
  return core::json::read_text_as<std::vector<records::TemplateLine>>(text);
}

Json stored_json_or_null(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Json(nullptr);
  return parsed;
}

Json template_list_item_from_row(const storage::Row& row) {
  Json j = Json::object();
  j["id"] = row.str(0);
  j["name"] = row.str(1);
  j["description"] = template_text_or_null(row, 2);
  j["journal_id"] = row.str(3);
  j["lines"] = stored_json_or_null(row.str(4));
  j["last_used"] = template_text_or_null(row, 5);
  j["relation_id"] = template_text_or_null(row, 6);
  j["match_iban"] = template_text_or_null(row, 7);
  j["match_name_contains"] = template_text_or_null(row, 8);
  j["is_recurring"] = row.int64(9) != 0;
  j["recurrence_interval"] = template_text_or_null(row, 10);
  j["recurring_day"] = template_int_or_null(row, 11);
  j["next_run_date"] = template_text_or_null(row, 12);
  j["last_run_date"] = template_text_or_null(row, 13);
  return j;
}

Json template_suggestion_from_row(const storage::Row& row) {
  Json j = Json::object();
  j["id"] = row.str(0);
  j["name"] = row.str(1);
  j["journal_id"] = row.str(2);
  j["lines"] = stored_json_or_null(row.str(3));
  return j;
}

}  // namespace tallvane::api::routes::templates
