// The drafts routes: each reads its record, resolves the company for the
// caller with the confirmation key, calls one function of the integrations
// component and answers.
#include "api/routes/integration_drafts/drafts_router.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/integration_drafts/drafts_records.hpp"
#include "api/routes/integrations/integrations_router.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "integrations/confirm.hpp"
#include "integrations/drafts.hpp"

namespace tallvane::api::routes::integration_drafts {

namespace {

namespace integ = tallvane::integrations;

// For the changes that have nothing to report but their outcome, as in `{"status": "rejected"}`.
http::Response drafts_status_answer(std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  return json_answer(j);
}

// The framework's error: its detail to the log, its kind's key to the caller.
http::Response list_drafts_route(const AppState& state, http::Request& request) {
  // The query is read first, so a malformed one is refused before a company is resolved or a
  // connection taken.
  auto q = read_query_record(request, read_DraftListQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kDraftsKey);
  if (!in) return std::move(in.error());
  integ::DraftListFilter filter;
  // When the query gives no status, the filter keeps its own default. The integration and the
  // limit are passed on as they came, absent values included.
  if (in->in.status) filter.status = *in->in.status;
  filter.integration_id = in->in.integration_id;
  filter.limit = in->in.limit;
  auto drafts = integ::list_drafts(*in->conn, in->company, filter);
  if (!drafts) return error_response(std::move(drafts.error()));
  // Starts as an array, so a search that finds nothing answers `{"items": []}`.
  core::json::Json items = core::json::Json::array();
  for (const integ::IntegrationDraft& d : *drafts) items.push_back(draft_to_json(d));
  core::json::Json j = core::json::Json::object();
  j["items"] = std::move(items);
  return json_answer(j);
}

http::Response count_drafts_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DraftCompanyQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kDraftsKey);
  if (!in) return std::move(in.error());
  // The current time is passed in from the state's clock, as one of the counts covers the last
  // seven days.
  auto counts = integ::count_drafts(*in->conn, in->company, state.clock->now());
  if (!counts) return error_response(std::move(counts.error()));
  return json_answer(draft_counts_to_json(*counts));
}

http::Response get_draft_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DraftIdQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kDraftsKey);
  if (!in) return std::move(in.error());
  // The lookup gets the resolved company along with the id, so the draft is sought in the company
  // the key was checked for.
  auto draft = integ::get_draft(*in->conn, in->company, in->in.id);
  if (!draft) return error_response(std::move(draft.error()));
  return json_answer(draft_detail_to_json(*draft));
}

// Works differently from its neighbours: it only authorises the company and takes no pooled
// connection, because the confirmation is handed the database itself.
http::Response confirm_draft_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DraftIdQuery);
  if (!q) return std::move(q.error());
  // Read before the permission check, so an unreadable body is reported even to a caller who lacks
  // the key.
  auto body = read_json_body(request, read_ConfirmBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(q->company_id), kDraftsKey);
  if (!company) return error_response(std::move(company.error()));
  // `q` has not been moved from in this handler, so its id can still be used here. The id of the
  // current user goes along with the confirmation.
  auto confirmed = integ::confirm_integration_draft(
      *state.db, *company, q->id, std::move(body->journal_id), false, current_user_id(request));
  // The confirmation fails with an error type of the integrations component, which has to be
  // translated before `error_response` can take it; the other handlers pass their errors on
  // directly.
  if (!confirmed)
    return error_response(routes::integrations::integration_error_to_api(confirmed.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "confirmed";
  // Tells the client which transaction the confirmed draft led to.
  j["transaction_id"] = confirmed->transaction_id;
  return json_answer(j);
}

// Takes everything from the query, although it is a POST; a body is not read.
http::Response reject_draft_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DraftIdQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kDraftsKey);
  if (!in) return std::move(in.error());
  if (auto ok = integ::reject_draft(*in->conn, in->company, in->in.id); !ok) {
    return error_response(std::move(ok.error()));
  }
  return drafts_status_answer("rejected");
}

// The query says which draft in which company, and the body says what to change.
http::Response update_draft_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DraftIdQuery);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_UpdateBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*q), kDraftsKey);
  if (!in) return std::move(in.error());
  integ::DraftEdit edit;
  // The edit carries the proposal as text, so the typed booking is converted first. If the body
  // has none, `suggestion_text` is left as DraftEdit sets it up.
  if (body->suggestion) edit.suggestion_text = integ::suggested_booking_text(*body->suggestion);
  // Moved over as optionals, so an absent id stays absent: `{"matched_invoice_id": "i1"}` sets the
  // invoice and nothing else in the edit. With `{}`, `edit_draft` is still called, with none of
  // the three fields filled.
  edit.matched_invoice_id = std::move(body->matched_invoice_id);
  edit.matched_relation_id = std::move(body->matched_relation_id);
  if (auto ok = integ::edit_draft(*in->conn, in->company, in->in.id, edit); !ok) {
    return error_response(std::move(ok.error()));
  }
  return drafts_status_answer("updated");
}

}  // namespace

// Reading uses GET and changing a draft uses POST. Every handler bound here demands `kDraftsKey`,
// the reading ones included, so a new route should pass it to `scope_request` or `authorise` as
// well.
http::Router build_integration_drafts_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_drafts_route));
  r.get("/count", with_state(state, count_drafts_route));
  r.get("/get", with_state(state, get_draft_route));
  r.post("/confirm", with_state(state, confirm_draft_route));
  r.post("/reject", with_state(state, reject_draft_route));
  r.post("/update", with_state(state, update_draft_route));
  return r;
}

}  // namespace tallvane::api::routes::integration_drafts
