// The custom-report routes: each reads its query and body, resolves the
// company for the caller with its key, calls one function of the
// custom_reports component and answers.
#include "api/routes/custom_reports/custom_reports_router.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/records/id_payload.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/custom_reports/custom_report_records.hpp"
#include "custom_reports/dashboard.hpp"
#include "custom_reports/saved_reports.hpp"
#include "identity/access.hpp"

namespace tallvane::api::routes::custom_reports {

namespace cr = tallvane::custom_reports;

namespace {

// What a handler needs once the caller is cleared: the resolved company, a connection and the
// viewer. The connection is held for as long as the scope lives, which in these handlers is until
// they return.
struct CustomReportScope {
  std::string company;
  storage::PooledConnection conn;
  cr::ReportViewer viewer;
};

// The caller as the saved reports see him: his user, and whether he sees every
// report of the company (single-user mode, an installation administrator, or
// the company's own Admin group). A failing read sees only his own.
cr::ReportViewer custom_report_viewer(const AppState& state, const http::Request& request,
                                      storage::Connection& conn, std::string_view company) {
  cr::ReportViewer viewer;
  viewer.user_id = current_user_id(request);
  // Single-user mode is tested first, so it needs neither a user id nor a read of the access data.
  // Outside it, a request without a user id skips the lookup and gains no wider view.
  if (state.single_user) {
    viewer.sees_all = true;
  } else if (viewer.user_id) {
    auto access = identity::load_user_access(conn, *viewer.user_id, company);
    viewer.sees_all = access && (access->administrator || access->company_admin);
  }
  return viewer;
}

// The company a request acts on (the body's, else the query's) resolved for
// the caller with `key`, a connection, and the caller as viewer.
std::expected<CustomReportScope, http::Response> scope_custom_report(
    const AppState& state, const http::Request& request,
    const std::optional<std::string>& body_company, const std::optional<std::string>& query_company,
    std::string_view key) {
  // A company in the body wins whenever it is present, even as empty text; the query counts only
  // when the body has none. With "b1" in the body and "q1" in the query, "b1" is checked. The view
  // points into the caller's records, so those must outlive this call.
  std::optional<std::string_view> named =
      body_company ? view_of(body_company) : view_of(query_company);
  // The order matters: a refused caller never gets as far as the connection, and the viewer needs
  // both the connection and the resolved company, because being a company's Admin depends on which
  // company it is.
  auto company = authorise(state, request, named, key);
  if (!company) return std::unexpected(error_response(std::move(company.error())));
  auto conn = connection(state);
  if (!conn) return std::unexpected(std::move(conn.error()));
  cr::ReportViewer viewer = custom_report_viewer(state, request, **conn, *company);
  // Company and connection are moved only now, after the viewer has been worked out from them.
  return CustomReportScope{std::move(*company), std::move(*conn), std::move(viewer)};
}

// Shared ending of update and delete: `status` is used only when the operation succeeded,
// otherwise the storage error becomes the answer.
http::Response custom_report_status_answer(storage::Result<void> done, std::string_view status) {
  if (!done) return error_response(std::move(done.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  return json_answer(j);
}

// Run and preview both end here, so a saved and an unsaved definition give a result of the same
// shape.
http::Response report_result_answer(storage::Result<cr::ReportResult> result) {
  if (!result) return error_response(std::move(result.error()));
  core::json::Json j;
  to_json(j, *result);
  return json_answer(j);
}

http::Response list_saved_reports(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // A GET has no body, so the body's company is passed as absent and only the query can name one.
  auto in = scope_custom_report(state, request, std::nullopt, q->company_id, kCustomReportViewKey);
  if (!in) return std::move(in.error());
  auto reports = cr::list_saved_reports(*in->conn, in->company, in->viewer);
  if (!reports) return error_response(std::move(reports.error()));
  return json_answer(saved_report_list_json(*reports));
}

http::Response create_saved_report(const AppState& state, http::Request& request) {
  // The query is read even though the body may name the company. A query that cannot be read
  // therefore refuses the request before the body is looked at.
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_CreatePayload);
  if (!body) return std::move(body.error());
  auto in =
      scope_custom_report(state, request, body->company_id, q->company_id, kCustomReportDesignKey);
  if (!in) return std::move(in.error());
  CreatePayload& b = *body;
  // The designated initialisers must keep the declaration order of NewSavedReport, or this does
  // not compile. The text members and the definition are moved out of the body, so `b` must not be
  // read for them afterwards. The body's `owner_user_id` is left behind on purpose; the viewer
  // passed below stands for the caller.
  cr::NewSavedReport report{.name = std::move(b.name),
                            .description = std::move(b.description),
                            .report_type = std::move(b.report_type),
                            .visibility = std::move(b.visibility),
                            .config = std::move(b.config),
                            .chart_type = std::move(b.chart_type),
                            .pinned_dashboard = b.pinned_dashboard};
  auto id = cr::create_saved_report(*in->conn, in->company, report, in->viewer, *state.clock);
  if (!id) return error_response(std::move(id.error()));
  core::json::Json j = core::json::Json::object();
  j["id"] = std::move(*id);
  j["status"] = "created";
  return json_answer(j);
}

http::Response get_saved_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ReportIdQuery);
  if (!q) return std::move(q.error());
  auto in = scope_custom_report(state, request, std::nullopt, q->company_id, kCustomReportViewKey);
  if (!in) return std::move(in.error());
  // The viewer goes along with the id, so the component can apply the private-report rule; this
  // handler makes no visibility check of its own.
  auto report = cr::get_saved_report(*in->conn, in->company, q->id, in->viewer);
  if (!report) return error_response(std::move(report.error()));
  return json_answer(saved_report_json(*report));
}

http::Response update_saved_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_UpdatePayload);
  if (!body) return std::move(body.error());
  auto in =
      scope_custom_report(state, request, body->company_id, q->company_id, kCustomReportDesignKey);
  if (!in) return std::move(in.error());
  // The design key alone does not settle which reports may be changed. The viewer is passed too,
  // as for reading, so that the component can tell whose report it is.
  return custom_report_status_answer(
      cr::update_saved_report(*in->conn, in->company, body->id, body->changes, in->viewer,
                              *state.clock),
      "updated");
}

http::Response delete_saved_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_IdPayload);
  if (!body) return std::move(body.error());
  // The company may come from the body or the query, but the report id only from the body.
  auto in =
      scope_custom_report(state, request, body->company_id, q->company_id, kCustomReportDesignKey);
  if (!in) return std::move(in.error());
  return custom_report_status_answer(
      cr::delete_saved_report(*in->conn, in->company, body->id, in->viewer), "deleted");
}

http::Response run_saved_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_RunPayload);
  if (!body) return std::move(body.error());
  auto in =
      scope_custom_report(state, request, body->company_id, q->company_id, kCustomReportViewKey);
  if (!in) return std::move(in.error());
  return report_result_answer(cr::run_saved_report(*in->conn, in->company, body->id, body->dates,
                                                   in->viewer, *state.clock));
}

http::Response preview_report(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_PreviewPayload);
  if (!body) return std::move(body.error());
  auto in =
      scope_custom_report(state, request, body->company_id, q->company_id, kCustomReportDesignKey);
  if (!in) return std::move(in.error());
  return report_result_answer(
      cr::preview_report(*in->conn, in->company, body->config, *state.clock));
}

http::Response get_dashboard(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto in = scope_custom_report(state, request, std::nullopt, q->company_id, kCustomReportViewKey);
  if (!in) return std::move(in.error());
  // The reports are chosen by company and viewer here, whereas get_dashboard_data passes on the
  // ids the caller asked for. Both answer in the same form.
  auto items = cr::run_dashboard(*in->conn, in->company, in->viewer, *state.clock);
  if (!items) return error_response(std::move(items.error()));
  return json_answer(dashboard_items_json(*items));
}

http::Response get_dashboard_data(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_DashboardDataQuery);
  if (!q) return std::move(q.error());
  auto in = scope_custom_report(state, request, std::nullopt, q->company_id, kCustomReportViewKey);
  if (!in) return std::move(in.error());
  auto items = cr::run_dashboard_reports(*in->conn, in->company, q->ids, in->viewer, *state.clock);
  // This covers only a failure of the whole call. A single report that could not be run is an item
  // with its own `error` in a successful answer.
  if (!items) return error_response(std::move(items.error()));
  return json_answer(dashboard_items_json(*items));
}

}  // namespace

http::Router build_custom_reports_router(const SharedState& state) {
  http::Router r;
  // Registration checks no permission: each handler does so through scope_custom_report with the
  // key it names. A new route has to do the same, and choose between the view and design keys.
  r.get("/list", with_state(state, list_saved_reports));
  r.post("/create", with_state(state, create_saved_report));
  r.get("/get", with_state(state, get_saved_report));
  r.post("/update", with_state(state, update_saved_report));
  r.post("/delete", with_state(state, delete_saved_report));
  r.post("/run", with_state(state, run_saved_report));
  r.post("/preview", with_state(state, preview_report));
  r.get("/dashboard", with_state(state, get_dashboard));
  r.get("/dashboard-data", with_state(state, get_dashboard_data));
  return r;
}

}  // namespace tallvane::api::routes::custom_reports
