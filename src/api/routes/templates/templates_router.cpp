/*
 * Serves the stored booking templates over HTTP and binds all template routes, the two run
 * handlers included, to their paths. A handler reads its input, resolves the company through
 * authorise, takes a connection and calls one function of the booking_templates component, whose
 * result it shapes into JSON. Reading routes pass no permission key, changing ones pass the write
 * key. Errors from reading the input or getting a connection are already responses and are
 * returned as they are; errors from the component and from authorise go through error_response.
 */
#include "api/routes/templates/templates_router.hpp"

#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/templates/template_records.hpp"
#include "booking_templates/templates.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::templates {

namespace {

using core::json::Json;
using storage::DomainError;

// The look-up routes read their query as a plain map: the last value of a
// repeated name counts, other names are ignored.
std::optional<std::string> template_query_value(std::string_view raw, std::string_view name) {
  // Each match overwrites the one before, so `iban=A&iban=B` yields B. The result is empty only
  // when the name does not occur at all.
  std::optional<std::string> value;
  for (auto& [key, text] : core::query::parse_pairs(raw)) {
    if (key == name) value = std::move(text);
  }
  return value;
}

}  // namespace

// Both fields are optional, so a query without `id` is not refused here. The get and delete
// handlers then pass an empty id on to the component, which decides the outcome.
core::query::Result<TemplateIdQuery> read_template_id_query(std::string_view raw) {
  TemplateIdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

// The company named in the template is only a request: the resolved one is passed separately and
// must be the one used for storing. The local date comes from the state's clock, so the component
// need not read the time itself.
http::Response save_template(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BookingTemplate);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, body->company_id, kTemplateWriteKey);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The first star unwraps the result, the second the connection it holds; the check above must
  // come first.
  auto id = booking_templates::save_template(**conn, *company, *body, state.clock->local_today());
  if (!id) return error_response(std::move(id.error()));
  Json answer = Json::object();
  answer["status"] = "created";
  answer["id"] = *id;
  return json_answer(answer);
}

http::Response list_templates(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // std::nullopt in place of a key means that no particular permission is asked for; the company
  // is still resolved.
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto templates = booking_templates::list_templates(**conn, *company);
  if (!templates) return error_response(std::move(templates.error()));
  Json items = Json::array();
  for (const auto& t : *templates) items.push_back(template_list_item_to_json(t));
  Json answer = Json::object();
  answer["items"] = std::move(items);
  return json_answer(answer);
}

http::Response get_template(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_template_id_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto t = booking_templates::get_template(**conn, *company, q->id.value_or(""));
  if (!t) return error_response(std::move(t.error()));
  Json answer = Json::object();
  answer["id"] = t->id;
  answer["name"] = t->name;
  // Both arms must be Json for the conditional to have one type. The key is present in every
  // answer, with null for a template without a description.
  answer["description"] = t->description ? Json(*t->description) : Json(nullptr);
  answer["journal_id"] = t->journal_id;
  // The lines are stored as JSON text and put in as a nested value, so a client receives an array
  // or object rather than a quoted string it would have to parse again.
  answer["lines"] = stored_json_or_null(t->lines);
  return json_answer(answer);
}

// Reads the query through template_query_value instead of a record reader, so there is no read
// error to return before authorise. A missing `relation_id` becomes an empty string and is still
// looked up.
http::Response list_templates_for_relation(const AppState& state, http::Request& request) {
  auto company =
      authorise(state, request, template_query_value(request.query, "company_id"), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  const std::string relation = template_query_value(request.query, "relation_id").value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto templates = booking_templates::templates_for_relation(**conn, *company, relation);
  if (!templates) return error_response(std::move(templates.error()));
  Json items = Json::array();
  for (const auto& t : *templates) items.push_back(template_suggestion_to_json(t));
  Json answer = Json::object();
  answer["items"] = std::move(items);
  return json_answer(answer);
}

// Looks for a template that fits a bank line by IBAN, by name or by both; either may be absent and
// is then passed on as an empty optional. The result has two layers: the outer one tells whether
// the look-up worked, the inner one whether it found a template.
http::Response template_for_match(const AppState& state, http::Request& request) {
  auto company =
      authorise(state, request, template_query_value(request.query, "company_id"), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  const std::optional<std::string> iban = template_query_value(request.query, "iban");
  const std::optional<std::string> name = template_query_value(request.query, "name");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto match = booking_templates::template_for_bank_line(**conn, *company, iban, name);
  if (!match) return error_response(std::move(match.error()));
  // Finding nothing is a normal answer, not an error. Both keys are still sent, as null, so a
  // client can test `match` without checking whether it exists.
  if (!*match) {
    Json none = Json::object();
    none["match"] = nullptr;
    none["template"] = nullptr;
    return json_answer(none);
  }
  // Refers into `match`, which has to stay alive and unmoved until the answer is built.
  const booking_templates::StoredTemplate& found = (*match)->found;
  Json t = Json::object();
  t["id"] = found.id;
  t["name"] = found.name;
  t["journal_id"] = found.journal_id;
  t["lines"] = stored_json_or_null(found.lines);
  t["relation_id"] = found.relation_id ? Json(*found.relation_id) : Json(nullptr);
  Json answer = Json::object();
  answer["match"] = (*match)->how;
  answer["template"] = std::move(t);
  return json_answer(answer);
}

// Needs two permissions in turn. The first check also resolves the company, and the second is made
// against that resolved company, so it cannot come earlier. No connection is taken until both have
// passed.
http::Response delete_template(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_template_id_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kTemplateWriteKey);
  if (!company) return error_response(std::move(company.error()));
  if (auto may_delete =
          permissions::require_permission(state, request, *company, kTemplateDeleteKey);
      !may_delete) {
    return error_response(std::move(may_delete.error()));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Passes the company along with the id, so that the deletion is asked for within the company
  // that was just checked.
  if (auto deleted = booking_templates::delete_template(**conn, *company, q->id.value_or(""));
      !deleted) {
    return error_response(std::move(deleted.error()));
  }
  Json answer = Json::object();
  answer["status"] = "deleted";
  return json_answer(answer);
}

// Paths are relative to where the module is mounted. with_state binds the shared state, which
// leaves handlers that need only the request; a new route should be wrapped the same way.
http::Router build_templates_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_templates));
  r.post("/", with_state(state, save_template));
  r.get("/get", with_state(state, get_template));
  r.get("/for-relation", with_state(state, list_templates_for_relation));
  r.get("/for-match", with_state(state, template_for_match));
  r.del("/delete", with_state(state, delete_template));
  r.post("/run-recurring", with_state(state, run_recurring_templates));
  r.post("/run-one", with_state(state, run_one_template));
  return r;
}

}  // namespace tallvane::api::routes::templates
