/*
 * Books recurring and single templates on request and turns the outcome into JSON. Both handlers
 * follow the same path: read the body, resolve the company with the write key, call the booking
 * component, then answer. Each step returns early, so nothing is booked for a body that does not
 * parse or a caller who is refused. A recurring run can succeed for some templates and fail for
 * others, and the helpers above the handlers build one answer that carries both groups.
 */
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_reader.hpp"
#include "api/routes/templates/template_records.hpp"
#include "api/routes/templates/templates_router.hpp"
#include "booking_templates/recurring_run.hpp"
#include "booking_templates/templates.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::templates {

namespace {

using core::json::Json;
using storage::DomainError;

// {"template_id", "created_transaction_ids", "next_run_date"}.
Json run_item_to_json(const booking_templates::RunItem& item) {
  Json ids = Json::array();
  for (std::int64_t id : item.created_transaction_ids) ids.push_back(id);
  Json j = Json::object();
  j["template_id"] = item.template_id;
  j["created_transaction_ids"] = std::move(ids);
  j["next_run_date"] = item.next_run_date;
  return j;
}

// Reports only the templates in `run.items`; failures are added by recurring_failure_answer, which
// starts from this object and overwrites its `status`.
Json recurring_run_to_json(const booking_templates::RecurringRun& run) {
  Json items = Json::array();
  for (const booking_templates::RunItem& item : run.items) items.push_back(run_item_to_json(item));
  Json j = Json::object();
  j["status"] = "ok";
  j["count"] = run.items.size();
  j["items"] = std::move(items);
  return j;
}

// A run in which some template failed: the failure's status and error body,
// with what was booked beside it and which templates failed, so a client
// never mistakes bookings already made for none.
http::Response recurring_failure_answer(const booking_templates::RecurringRun& run) {
  // Writes one failure into the given object and returns its HTTP status. It serves both the
  // entries of `failed`, where the status is dropped, and the top level of the body, where it
  // becomes the response status.
  auto describe = [](const booking_templates::RunFailure& f, Json& into) {
    const ErrorAnswer a = error_answer(f.error);
    Json params = Json::object();
    for (const ErrorAnswer::Param& p : a.error_params) {
      // Numeric parameters arrive as text and are parsed so that they leave as JSON numbers: "12"
      // goes out as 12, not "12". The last argument makes parse return a discarded value instead
      // of throwing.
      params[p.name] = p.number ? Json::parse(p.value, nullptr, false) : Json(p.value);
    }
    into["template_id"] = f.template_id;
    into["error"] = a.error;
    into["error_key"] = a.error_key;
    into["error_params"] = std::move(params);
    return a.status;
  };
  Json failed = Json::array();
  for (const booking_templates::RunFailure& f : run.failures) {
    Json one = Json::object();
    describe(f, one);
    failed.push_back(std::move(one));
  }
  Json body = recurring_run_to_json(run);
  body["status"] = "failed";
  // The first failure speaks for the whole answer, so front() needs a non-empty list, which
  // run_recurring_templates checks before calling. With failures of status 409 and then 404, the
  // response is 409 and `failed` lists both.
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
  // Two levels of failure come back: an error here means the run itself failed and gets a plain
  // error body, while a run that finished with failed templates is a value and is answered with
  // its bookings included.
  auto run = booking_templates::run_recurring_for_company(*state.db, *company, *state.clock);
  if (!run) return error_response(std::move(run.error()));
  if (!run->failures.empty()) return recurring_failure_answer(*run);
  return json_answer(recurring_run_to_json(*run));
}

// Books the template under the resolved company, never the raw one from the body, and passes on
// the current user's id. The id that comes back is the new transaction's.
http::Response run_one_template(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_RunOneBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kTemplateWriteKey);
  if (!company) return error_response(std::move(company.error()));
  auto booked =
      booking_templates::post_template_now(*state.db, *company, body->id, state.clock->now_sqlite(),
                                           state.clock->local_today(), current_user_id(request));
  if (!booked) return error_response(std::move(booked.error()));
  Json answer = Json::object();
  answer["status"] = "created";
  answer["transaction_id"] = *booked;
  return json_answer(answer);
}

}  // namespace tallvane::api::routes::templates
