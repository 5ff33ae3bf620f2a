#include "api/routes/templates/templates_router.hpp"

#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_reader.hpp"
#include "api/routes/templates/template_records.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::api::routes::templates {

namespace {

using core::json::Json;
using storage::DomainError;

// The look-up routes read their query as a plain map: the last value of a
// repeated name counts, other names are ignored.
std::optional<std::string> template_query_value(std::string_view raw, std::string_view name) {
  std::optional<std::string> value;
  for (auto& [key, text] : core::query::parse_pairs(raw)) {
    if (key == name) value = std::move(text);
  }
  return value;
}

// A next run date the sweep can rely on: a real "%Y-%m-%d" date (text order
// is date order only in that form) and at most a year back, so a slip of the
// year cannot book years of rent at once.
storage::Result<void> check_next_run_date(const std::optional<std::string>& text,
                                          core::Date today) {
  if (!text) return {};
  const std::optional<core::Date> date = core::Date::parse(*text);
  const std::optional<core::Date> earliest = today.add_years(-1);
  if (!date || (earliest && *date < *earliest)) {
    return storage::fail(DomainError::validation("error.template.invalid_next_run_date"));
  }
  return {};
}

// A recurring template may not be put back on a run date already booked: a
// save whose next run date was read before a run booked it would otherwise
// have that date booked again.
storage::Result<void> check_not_booked_already(const BookingTemplate& body,
                                               const std::optional<std::string>& last_booked) {
  if (!body.is_recurring.value_or(false) || !body.next_run_date || !last_booked) return {};
  // Both are "%Y-%m-%d" (checked above and written by the run): text order is date order.
  if (*body.next_run_date > *last_booked) return {};
  return storage::fail(DomainError::validation(
      "error.template.next_run_date_booked|last_booked_run_date=" + *last_booked));
}

}  // namespace

core::query::Result<TemplateIdQuery> read_template_id_query(std::string_view raw) {
  TemplateIdQuery q;
  core::query::RecordReader r;
  r.optional("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

http::Response save_template(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BookingTemplate);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, body->company_id, kTemplateWriteKey);
  if (!company) return error_response(std::move(company.error()));
  if (auto ok = check_next_run_date(body->next_run_date, state.clock->local_today()); !ok) {
    return error_response(std::move(ok.error()));
  }
  const std::string id = body->id ? *body->id : core::new_uuid_v4();
  const std::string lines = template_lines_text(body->lines);

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return error_response(std::move(tx.error()));
  auto owner = tx->conn().query_one(
      "SELECT company_id, last_booked_run_date FROM booking_templates WHERE id = ?1", {id});
  if (!owner) return error_response(std::move(owner.error()));
  if (*owner && (*owner)->str(0) != *company) {
    return error_response(DomainError::already_exists("Template", id));
  }
  // The replace below renews the row; the last booked run date outlives it.
  const std::optional<std::string> last_booked =
      *owner ? (*owner)->text(1) : std::optional<std::string>();
  if (auto ok = check_not_booked_already(*body, last_booked); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto written = tx->conn().execute(
      R"(INSERT OR REPLACE INTO booking_templates
           (id, company_id, name, description, journal_id, lines, relation_id, match_iban,
            match_name_contains, is_recurring, recurrence_interval, recurring_day, next_run_date,
            last_booked_run_date)
         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14))",
      {id, *company, body->name, storage::columns::optional_value(body->description),
       body->journal_id, lines, storage::columns::optional_value(body->relation_id),
       storage::columns::optional_value(body->match_iban),
       storage::columns::optional_value(body->match_name_contains),
       std::int64_t{body->is_recurring.value_or(false) ? 1 : 0},
       storage::columns::optional_value(body->recurrence_interval),
       body->recurring_day ? storage::Value(std::int64_t{*body->recurring_day})
                           : storage::Value(storage::Null{}),
       storage::columns::optional_value(body->next_run_date),
       storage::columns::optional_value(last_booked)});
  if (!written) return error_response(std::move(written.error()));
  if (auto ok = tx->commit(); !ok) return error_response(std::move(ok.error()));
  Json answer = Json::object();
  answer["status"] = "created";
  answer["id"] = id;
  return json_answer(answer);
}

http::Response list_templates(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = (*conn)->query(R"(
      SELECT id, name, description, journal_id, lines, last_used, relation_id, match_iban,
             match_name_contains, is_recurring, recurrence_interval, recurring_day,
             next_run_date, last_run_date
        FROM booking_templates WHERE company_id = ?1 ORDER BY name)",
                             {*company});
  if (!rows) return error_response(std::move(rows.error()));
  Json items = Json::array();
  for (const storage::Row& row : *rows) items.push_back(template_list_item_from_row(row));
  Json answer = Json::object();
  answer["items"] = std::move(items);
  return json_answer(answer);
}

http::Response get_template(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_template_id_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  const std::string id = q->id.value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto row = (*conn)->query_one(
      "SELECT id, name, description, journal_id, lines FROM booking_templates "
      "WHERE id = ?1 AND company_id = ?2",
      {id, *company});
  if (!row) return error_response(std::move(row.error()));
  if (!*row) return error_response(DomainError::not_found("Template", id));
  const storage::Row& r = **row;
  Json answer = Json::object();
  answer["id"] = r.str(0);
  answer["name"] = r.str(1);
  const std::optional<std::string> description = r.text(2);
  answer["description"] = description ? Json(*description) : Json(nullptr);
  answer["journal_id"] = r.str(3);
  answer["lines"] = stored_json_or_null(r.str(4));
  return json_answer(answer);
}

http::Response list_templates_for_relation(const AppState& state, http::Request& request) {
  auto company =
      authorise(state, request, template_query_value(request.query, "company_id"), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  const std::string relation = template_query_value(request.query, "relation_id").value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = (*conn)->query(R"(
      SELECT id, name, journal_id, lines FROM booking_templates
       WHERE company_id = ?1 AND relation_id = ?2
       ORDER BY last_used DESC LIMIT 5)",
                             {*company, relation});
  if (!rows) return error_response(std::move(rows.error()));
  Json items = Json::array();
  for (const storage::Row& row : *rows) items.push_back(template_suggestion_from_row(row));
  Json answer = Json::object();
  answer["items"] = std::move(items);
  return json_answer(answer);
}

http::Response template_for_match(const AppState& state, http::Request& request) {
  auto company =
      authorise(state, request, template_query_value(request.query, "company_id"), std::nullopt);
  if (!company) return error_response(std::move(company.error()));
  const std::optional<std::string> iban = template_query_value(request.query, "iban");
  const std::optional<std::string> name = template_query_value(request.query, "name");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());

  auto matched = [](std::string_view how, const storage::Row& row) {
    Json t = Json::object();
    t["id"] = row.str(0);
    t["name"] = row.str(1);
    t["journal_id"] = row.str(2);
    t["lines"] = stored_json_or_null(row.str(3));
    const std::optional<std::string> relation = row.text(4);
    t["relation_id"] = relation ? Json(*relation) : Json(nullptr);
    Json answer = Json::object();
    answer["match"] = how;
    answer["template"] = std::move(t);
    return json_answer(answer);
  };

  if (iban && !iban->empty()) {
    auto row = (*conn)->query_one(
        "SELECT id, name, journal_id, lines, relation_id FROM booking_templates "
        "WHERE company_id = ?1 AND match_iban = ?2 ORDER BY id LIMIT 1",
        {*company, *iban});
    if (!row) return error_response(std::move(row.error()));
    if (*row) return matched("iban", **row);
  }
  if (name && !name->empty()) {
    auto rows = (*conn)->query(R"(
        SELECT id, name AS tpl_name, journal_id, lines, relation_id, match_name_contains
          FROM booking_templates
         WHERE company_id = ?1 AND match_name_contains IS NOT NULL AND match_name_contains != ''
         ORDER BY id)",
                               {*company});
    if (!rows) return error_response(std::move(rows.error()));
    const std::string wanted = core::to_lowercase(*name);
    for (const storage::Row& row : *rows) {
      const std::string fragment = core::to_lowercase(row.str(5));
      if (!fragment.empty() && wanted.find(fragment) != std::string::npos) {
        return matched("name", row);
      }
    }
  }
  Json none = Json::object();
  none["match"] = nullptr;
  none["template"] = nullptr;
  return json_answer(none);
}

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
  const std::string id = q->id.value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM booking_templates WHERE id = ?1 AND company_id = ?2",
                                  {id, *company});
  if (!deleted) return error_response(std::move(deleted.error()));
  if (*deleted == 0) return error_response(DomainError::not_found("BookingTemplate", id));
  Json answer = Json::object();
  answer["status"] = "deleted";
  return json_answer(answer);
}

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
