/*
 * Converts booking templates and run requests between JSON and records. The readers first bind
 * member names to fields, and only the closing read call is given the JSON value. The writers go
 * the other way, from a stored template to an answer, and share the helpers that turn absent or
 * unreadable values into null.
 */
#include "api/routes/templates/template_records.hpp"

#include <utility>

namespace tallvane::api::routes::templates {

namespace {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

// Keeps the member in the answer even without a value, so a client finds null and not a missing
// name.
template <class T>
Json template_value_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<booking_templates::BookingTemplate> read_BookingTemplate(Value v) {
  booking_templates::BookingTemplate r;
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

// Unlike RunBody, this one names a single template, so `id` is required.
Result<RunOneBody> read_RunOneBody(Value v) {
  RunOneBody r;
  RecordReader reader("RunOneBody");
  reader.optional("company_id", r.company_id);
  reader.required("id", r.id);
  return reader.read(v, r);
}

// Parsing runs with exceptions off, so bad text yields a discarded value instead of a throw.
// Turning that into null keeps one damaged row from failing a whole list. Empty text gives null
// too, while "[]" stays an empty array.
Json stored_json_or_null(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Json(nullptr);
  return parsed;
}

Json template_list_item_to_json(const booking_templates::StoredTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = template_value_or_null(t.description);
  j["journal_id"] = t.journal_id;
  // The lines are stored as JSON text; parsing them here gives the client nested JSON and not a
  // quoted string.
  j["lines"] = stored_json_or_null(t.lines);
  j["last_used"] = template_value_or_null(t.last_used);
  j["relation_id"] = template_value_or_null(t.relation_id);
  j["match_iban"] = template_value_or_null(t.match_iban);
  j["match_name_contains"] = template_value_or_null(t.match_name_contains);
  j["is_recurring"] = t.is_recurring;
  j["recurrence_interval"] = template_value_or_null(t.recurrence_interval);
  j["recurring_day"] = template_value_or_null(t.recurring_day);
  j["next_run_date"] = template_value_or_null(t.next_run_date);
  j["last_run_date"] = template_value_or_null(t.last_run_date);
  return j;
}

// A shorter form than the list item: it leaves out the description, the matching fields and the
// recurrence fields, but treats the lines the same way.
Json template_suggestion_to_json(const booking_templates::StoredTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["journal_id"] = t.journal_id;
  j["lines"] = stored_json_or_null(t.lines);
  return j;
}

}  // namespace tallvane::api::routes::templates
