#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/templates/recurring_run.hpp"
#include "api/routes/templates/template_posting.hpp"
#include "api/routes/templates/template_records.hpp"
#include "api/routes/templates/templates_router.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::templates {

namespace {

using core::json::Json;
using storage::DomainError;

Json recurring_run_to_json(const RecurringRun& run) {
  Json items = Json::array();
  for (const RunItem& item : run.items) items.push_back(run_item_to_json(item));
  Json j = Json::object();
  j["status"] = "ok";
  j["count"] = run.items.size();
  j["items"] = std::move(items);
  return j;
}

// A run in which some template failed: the failure's status and error body,
// with what was booked beside it and which templates failed, so a client
// never mistakes bookings already made for none.
http::Response recurring_failure_answer(const RecurringRun& run) {
  auto describe = [](const RunFailure& f, Json& into) {
    const ErrorAnswer a = error_answer(f.error);
    Json params = Json::object();
    for (const ErrorAnswer::Param& p : a.error_params) {
      params[p.name] = p.number ? Json::parse(p.value, nullptr, false) : Json(p.value);
    }
    into["template_id"] = f.template_id;
    into["error"] = a.error;
    into["error_key"] = a.error_key;
    into["error_params"] = std::move(params);
    return a.status;
  };
  Json failed = Json::array();
  for (const RunFailure& f : run.failures) {
    Json one = Json::object();
    describe(f, one);
    failed.push_back(std::move(one));
  }
  Json body = recurring_run_to_json(run);
  body["status"] = "failed";
  const int status = describe(run.failures.front(), body);
  body["failed"] = std::move(failed);
  http::Response response = json_answer(body);
  response.status = status;
  return response;
}

}  // namespace

http::Response run_recurring_templates(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_RunBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kTemplateWriteKey);
  if (!company) return error_response(std::move(company.error()));
  auto run = run_recurring_for_company(*state.db, *company, *state.clock);
  if (!run) return error_response(std::move(run.error()));
  if (!run->failures.empty()) return recurring_failure_answer(*run);
  return json_answer(recurring_run_to_json(*run));
}

http::Response run_one_template(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_RunOneBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kTemplateWriteKey);
  if (!company) return error_response(std::move(company.error()));
  std::string journal_id;
  std::string lines;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    auto row = (*conn)->query_one(
        "SELECT journal_id, lines FROM booking_templates WHERE company_id = ?1 AND id = ?2",
        {*company, body->id});
    if (!row) return error_response(std::move(row.error()));
    if (!*row) return error_response(DomainError::not_found("BookingTemplate", body->id));
    journal_id = (*row)->str(0);
    lines = (*row)->str(1);
  }
  const std::string used_at = state.clock->now_sqlite();
  const std::string& id = body->id;
  const std::string& company_id = *company;
  // Marks the template used in the booking's own transaction; a template
  // deleted meanwhile books nothing.
  auto mark_used = [&](storage::Connection& conn, std::int64_t) -> storage::Result<void> {
    auto changed = conn.execute(
        "UPDATE booking_templates SET last_used = ?1 WHERE company_id = ?2 AND id = ?3",
        {used_at, company_id, id});
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return storage::fail(DomainError::not_found("BookingTemplate", id));
    return {};
  };
  auto booked = post_template(*state.db, *company, body->id, journal_id, lines,
                              state.clock->local_today(), mark_used, current_user_id(request));
  if (!booked) return error_response(std::move(booked.error()));
  Json answer = Json::object();
  answer["status"] = "created";
  answer["transaction_id"] = *booked;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::templates
