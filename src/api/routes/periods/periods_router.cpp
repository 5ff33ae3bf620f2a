/*
 * Lists a company's fiscal periods for a year, makes sure they exist, and closes one. Each handler
 * starts with resolve(), which reads the query and checks the caller, and from then on uses the
 * company that came out of that check rather than the raw `company_id`. Listing and ensuring take
 * a connection of their own, while closing hands the database object to the component that also
 * runs the follow-ups.
 */
#include "api/routes/periods/periods_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "companies/period_close.hpp"
#include "core/json_write.hpp"
#include "storage/periods_repo.hpp"
#include "storage/records/fiscal_period.hpp"

namespace tallvane::api::routes::periods {

namespace {

using core::json::Json;

constexpr std::string_view kManageKey = "ledger.manage";

// One record serves the three routes, though only closing looks at `period`.
struct PeriodQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 2025;
  std::uint8_t period = 1;
};

// An empty query gives year 2025, period 1 and no company. These defaults repeat the initialisers
// of PeriodQuery, so the two places have to change together.
core::query::Result<PeriodQuery> read_period_query(std::string_view raw) {
  PeriodQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.with_default("year", q.year, 2025);
  r.with_default("period", q.period, 1);
  return r.read(raw, q);
}

// The query and the company it names, checked against the caller; with
// `permission` the caller must also hold that key there.
struct Resolved {
  PeriodQuery query;
  std::string company;
};
// Whichever step fails, the error is a complete response that the handler can return untouched.
std::expected<Resolved, http::Response> resolve(const AppState& state, http::Request& request,
                                                std::optional<std::string_view> permission) {
  auto query = read_query_record(request, read_period_query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto company = authorise(state, request, view_of(query->company_id), permission);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  return Resolved{std::move(*query), std::move(*company)};
}

http::Response list_periods(const AppState& state, http::Request& request) {
  // No key is asked for, so reading needs access to the company but not `ledger.manage`.
  auto in = resolve(state, request, std::nullopt);
  if (!in) return std::move(in.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The first star opens the expected, the second reaches the connection inside the pool handle.
  // `conn` has to outlive the call.
  auto periods = storage::list_fiscal_periods(**conn, in->company, in->query.year);
  if (!periods) return error_response(std::move(periods.error()));
  return json_answer(Json(*periods));
}

http::Response ensure_periods(const AppState& state, http::Request& request) {
  auto in = resolve(state, request, kManageKey);
  if (!in) return std::move(in.error());
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  if (auto r = storage::ensure_fiscal_periods(**conn, in->company, in->query.year); !r) {
    return error_response(std::move(r.error()));
  }
  Json out = Json::object();
  // Any success answers "created", also when the call is repeated for a year, so the word does not
  // tell whether rows were added.
  out["status"] = "created";
  out["year"] = in->query.year;
  return json_answer(out);
}

http::Response close_period(const AppState& state, http::Request& request) {
  auto in = resolve(state, request, kManageKey);
  if (!in) return std::move(in.error());
  const std::int32_t year = in->query.year;
  const std::uint8_t period = in->query.period;
  // This handler holds no pooled connection of its own while the close and its follow-ups run. An
  // error here means there is no report; how the follow-ups went is told in the report's two
  // status fields.
  auto report =
      tallvane::companies::close_period_and_follow_up(*state.db, in->company, year, period);
  if (!report) return error_response(std::move(report.error()));
  Json out = Json::object();
  out["status"] = "closed";
  out["year"] = year;
  out["period"] = period;
  // Both keys are always in the answer, with null where the report has no status.
  core::json::set_or_null(out, "email_status", report->email_status);
  core::json::set_or_null(out, "budget_alert_status", report->budget_alert_status);
  return json_answer(out);
}

}  // namespace

http::Router build_periods_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_periods))
      .post("/", with_state(state, ensure_periods))
      .post("/close", with_state(state, close_period));
  return r;
}

}  // namespace tallvane::api::routes::periods
