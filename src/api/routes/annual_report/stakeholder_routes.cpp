// The stakeholder routes: each reads its record, checks the caller in its
// company, calls the annual_report component and answers.
#include "api/routes/annual_report/stakeholder_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "annual_report/stakeholders.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/annual_report/annual_report_router.hpp"
#include "api/routes/annual_report/request_records.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::annual_report {

namespace {

namespace ar = tallvane::annual_report;

// Moves the text fields out of the body, which is why it takes a mutable reference: afterwards
// only the fields not moved here may still be relied on. The body's company is not carried over,
// because the component gets the resolved company as an argument of its own.
ar::NewStakeholder new_stakeholder_of(CreateStakeholderBody& b) {
  return {.name = std::move(b.name),
          .role = std::move(b.role),
          .share_pct = std::move(b.share_pct),
          .capital_account_id = std::move(b.capital_account_id),
          .current_account_id = std::move(b.current_account_id),
          .interest_rate_pct = std::move(b.interest_rate_pct),
          .sort_order = b.sort_order};
}

// Leaves the id in the body untouched. `update_stakeholder` passes that id in the same call that
// runs this function, where the order of evaluating arguments is not fixed, and reads it once more
// for the answer, so moving it here would break both uses.
ar::StakeholderChanges stakeholder_changes_of(UpdateStakeholderBody& b) {
  return {.name = std::move(b.name),
          .role = std::move(b.role),
          .share_pct = std::move(b.share_pct),
          .capital_account_id = std::move(b.capital_account_id),
          .current_account_id = std::move(b.current_account_id),
          .interest_rate_pct = std::move(b.interest_rate_pct),
          .sort_order = b.sort_order};
}

core::json::Json stakeholder_json(const ar::Stakeholder& s) {
  core::json::Json j = core::json::Json::object();
  j["id"] = s.id;
  j["company_id"] = s.company_id;
  j["name"] = s.name;
  j["role"] = s.role;
  j["share_pct"] = s.share_pct;
  // These three fields may be unset. They still appear in the answer, as null, so a client finds
  // the same keys on every stakeholder.
  core::json::set_or_null(j, "capital_account_id", s.capital_account_id);
  core::json::set_or_null(j, "current_account_id", s.current_account_id);
  core::json::set_or_null(j, "interest_rate_pct", s.interest_rate_pct);
  j["sort_order"] = s.sort_order;
  return j;
}

// With an id the answer is like {"status": "created", "id": "s1"}. With nullopt the id key is left
// out altogether and not set to null, which is the form a deletion uses.
http::Response stakeholder_status_answer(std::string_view status,
                                         std::optional<std::string_view> id) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  if (id) j["id"] = *id;
  return json_answer(j);
}

}  // namespace

http::Response list_stakeholders(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_StakeholderListQuery);
  if (!q) return std::move(q.error());
  // The query record is moved in here and comes back as `in->in`, beside the resolved company and
  // the connection, so `q` must not be read after this line.
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto stakeholders = ar::list_stakeholders(*in->conn, in->company);
  // The component fails with a domain error that still has to be turned into a response. The two
  // earlier steps already fail with something the handler can return as it stands.
  if (!stakeholders) return error_response(std::move(stakeholders.error()));
  // Starting from an array and not from a default value makes a company without stakeholders
  // answer [] . The list is the whole answer, with no object around it.
  core::json::Json list = core::json::Json::array();
  for (const ar::Stakeholder& s : *stakeholders) list.push_back(stakeholder_json(s));
  return json_answer(list);
}

http::Response create_stakeholder(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateStakeholderBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  // The company comes from the scope and not from the body, since the body's company is optional
  // input that has only now been resolved and checked.
  auto id = ar::create_stakeholder(*in->conn, in->company, new_stakeholder_of(in->in));
  if (!id) return error_response(std::move(id.error()));
  return stakeholder_status_answer("created", *id);
}

http::Response update_stakeholder(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpdateStakeholderBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  if (auto ok =
          ar::update_stakeholder(*in->conn, in->company, in->in.id, stakeholder_changes_of(in->in));
      !ok)
    return error_response(std::move(ok.error()));
  return stakeholder_status_answer("updated", in->in.id);
}

// Both the id and the company come from the query string; no body is read for this method.
http::Response delete_stakeholder(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DeleteStakeholderQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  if (auto ok = ar::delete_stakeholder(*in->conn, in->company, in->in.id); !ok)
    return error_response(std::move(ok.error()));
  return stakeholder_status_answer("deleted", std::nullopt);
}

// Adds to a router that the caller owns, so these paths are relative to the annual report prefix.
// Update and delete have paths of their own, and the id travels in the body or the query, never in
// the path.
void add_stakeholder_routes(http::Router& r, const SharedState& state) {
  r.get("/stakeholders", with_state(state, list_stakeholders));
  r.post("/stakeholders", with_state(state, create_stakeholder));
  r.put("/stakeholders/update", with_state(state, update_stakeholder));
  r.del("/stakeholders/delete", with_state(state, delete_stakeholder));
}

}  // namespace tallvane::api::routes::annual_report
