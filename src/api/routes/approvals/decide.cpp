// POST /decide: the decision on one approval request (approvals/decision.hpp),
// for a caller holding booking.approve in the company.
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/approvals/request_handlers.hpp"
#include "approvals/decision.hpp"
#include "core/json_reader.hpp"

namespace tallvane::api::routes::approvals {

namespace {

// Fields in the order of the array form: [company_id, id, decision, reason].
struct DecidePayload {
  std::optional<std::string> company_id;
  std::string id;
  std::string decision;
  std::optional<std::string> reason;
};

core::json::Result<DecidePayload> read_decide_payload(core::json::Value v) {
  DecidePayload p;
  core::json::RecordReader r("DecidePayload");
  r.optional("company_id", p.company_id).has_default();
  r.required("id", p.id);
  r.required("decision", p.decision);
  r.optional("reason", p.reason).has_default();
  return r.read(v, p);
}

}  // namespace

http::Response decide_approval_request(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_decide_payload);
  if (!body) return std::move(body.error());
  if (body->decision != "approve" && body->decision != "reject") {
    return error_response(storage::DomainError::validation("error.approval.decision_invalid"));
  }
  const std::optional<std::string>& named = body->company_id ? body->company_id : q->company_id;
  auto company = authorise(state, request, view_of(named), "booking.approve");
  if (!company) return error_response(std::move(company.error()));
  // The caller as the authentication layer admitted him: an API key acts as
  // its user.
  const std::string decider = current_user_id(request).value_or("");
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  tallvane::approvals::ApprovalDecision decision{
      *company, std::move(body->id), body->decision == "approve", decider, std::move(body->reason)};
  auto outcome = tallvane::approvals::decide_approval_request(**conn, decision, *state.clock);
  if (!outcome) return error_response(std::move(outcome.error()));
  if (outcome->missing_change) return error_response(std::move(*outcome->missing_change));
  return json_answer(core::json::Json{{"status", outcome->status}});
}

}  // namespace tallvane::api::routes::approvals
