// The profit-share routes: each reads its record, checks the caller in its
// company, calls the annual_report component and answers.
#include "api/routes/annual_report/profit_share_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "annual_report/profit_shares.hpp"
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

// Here the unqualified ProfitShareRow is the request record, while ar::ProfitShareRow below is the
// component's row; mixing them up is easy. The strings are moved out of the record, so it can't be
// read for them afterwards. The input has no company field set here: the caller passes the
// resolved company separately.
ar::ProfitShareInput profit_share_input_of(ProfitShareRow& b) {
  return {.stakeholder_id = std::move(b.stakeholder_id),
          .fiscal_year = b.fiscal_year,
          .share_pct = std::move(b.share_pct),
          .fixed_interest_amount = std::move(b.fixed_interest_amount),
          .notes = std::move(b.notes)};
}

// Notes stand in the row only when it has some.
core::json::Json profit_share_json(const ar::ProfitShareRow& row) {
  // Percentage and interest go out as the row holds them, with no conversion or rounding at this
  // level.
  core::json::Json j = core::json::Json::object();
  j["id"] = row.id;
  j["company_id"] = row.company_id;
  j["stakeholder_id"] = row.stakeholder_id;
  j["fiscal_year"] = row.fiscal_year;
  j["share_pct"] = row.share_pct;
  j["fixed_interest_amount"] = row.fixed_interest_amount;
  if (row.notes) j["notes"] = *row.notes;
  return j;
}

}  // namespace

http::Response list_profit_shares(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ProfitShareListQuery);
  if (!q) return std::move(q.error());
  // From here the record lives in in->in, since it was moved; the company to use is in->company,
  // the one resolved for the caller.
  auto in = scope_request(state, request, std::move(*q), kAnnualReportViewKey);
  if (!in) return std::move(in.error());
  auto rows = ar::list_profit_shares(*in->conn, in->company, in->in.fiscal_year);
  if (!rows) return error_response(std::move(rows.error()));
  core::json::Json items = core::json::Json::array();
  for (const ar::ProfitShareRow& row : *rows) items.push_back(profit_share_json(row));
  // The array is wrapped in an object under "items", so an empty result is an object with an empty
  // list.
  core::json::Json answer = core::json::Json::object();
  answer["items"] = std::move(items);
  return json_answer(answer);
}

// One handler serves both a new share and a changed one. The answer says "saved" in either case
// and returns the row's id, so a client learns the id but not which of the two happened.
http::Response upsert_profit_share(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_ProfitShareRow);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  // The conversion empties the strings of in->in as the call is made. This is allowed because the
  // answer below needs only the returned id, and in->company is a separate member.
  auto id = ar::upsert_profit_share(*in->conn, in->company, profit_share_input_of(in->in));
  if (!id) return error_response(std::move(id.error()));
  core::json::Json answer = core::json::Json::object();
  answer["id"] = *id;
  answer["status"] = "saved";
  return json_answer(answer);
}

http::Response delete_profit_share(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ProfitShareDeleteQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kAnnualReportManageKey);
  if (!in) return std::move(in.error());
  // The id comes from the query and the company from the scope check; both go to the component, so
  // the delete is asked for within the cleared company.
  if (auto ok = ar::delete_profit_share(*in->conn, in->company, in->in.id); !ok)
    return error_response(std::move(ok.error()));
  core::json::Json answer = core::json::Json::object();
  answer["status"] = "deleted";
  return json_answer(answer);
}

// List and upsert share a path and are told apart by method, while the delete has its own.
void add_profit_share_routes(http::Router& r, const SharedState& state) {
  r.get("/profit-shares", with_state(state, list_profit_shares));
  r.post("/profit-shares", with_state(state, upsert_profit_share));
  r.del("/profit-shares/delete", with_state(state, delete_profit_share));
}

}  // namespace tallvane::api::routes::annual_report
