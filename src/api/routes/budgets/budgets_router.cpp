// The budgets routes: each reads its record, resolves the company for the
// caller with the key it needs, calls one function of the budgets component
// and answers.
#include "api/routes/budgets/budgets_router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/budgets/budgets_records.hpp"
#include "budgets/budget_alert.hpp"
#include "budgets/budget_lines.hpp"
#include "budgets/budget_variance.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::budgets {

namespace {

namespace bg = tallvane::budgets;

// The whole answer of a write that has nothing to report but its success, for example
// {"status":"saved"}.
http::Response budget_status_answer(std::string_view status) {
  core::json::Json j = core::json::Json::object();
  j["status"] = status;
  return json_answer(j);
}

// Shows the pattern of most handlers here: read the record, scope it to a company and key, call
// the component, answer. The first two steps fail with a finished response, which is returned as
// it is; a component error must first go through `error_response`.
http::Response list_budgets(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_BudgetListQuery);
  if (!q) return std::move(q.error());
  // The record is moved into the scope, so from here on use `in->in`, never `q`. The scope also
  // carries the resolved company and the connection.
  auto in = scope_request(state, request, std::move(*q), kBudgetReadKey);
  if (!in) return std::move(in.error());
  auto lines = bg::list_budget_lines(*in->conn, in->company, in->in.year);
  if (!lines) return error_response(std::move(lines.error()));
  return json_answer(budget_lines_to_json(in->in.year, *lines));
}

http::Response upsert_budget(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_UpsertBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kBudgetWriteKey);
  if (!in) return std::move(in.error());
  // The company comes from the scope, not from the body: `company_id` in the body is only what the
  // caller asked for.
  if (auto ok = bg::save_budget_line(*in->conn, in->company, in->in.fiscal_year, in->in.cell); !ok)
    return error_response(std::move(ok.error()));
  return budget_status_answer("saved");
}

http::Response bulk_upsert_budgets(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_BulkBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kBudgetWriteKey);
  if (!in) return std::move(in.error());
  // The grid goes down in one call, and the count in the answer is the one the component returns,
  // not the size of `items`.
  auto count = bg::save_budget_grid(*in->conn, in->company, in->in.fiscal_year, in->in.items);
  if (!count) return error_response(std::move(count.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "saved";
  j["count"] = *count;
  return json_answer(j);
}

http::Response delete_budget(const AppState& state, http::Request& request) {
  // A DELETE takes its arguments from the query string, so no body is read here.
  auto q = read_query_record(request, read_BudgetDeleteQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kBudgetWriteKey);
  if (!in) return std::move(in.error());
  if (auto ok = bg::delete_budget_line(*in->conn, in->company, in->in.fiscal_year,
                                       in->in.account_id, in->in.month);
      !ok) {
    return error_response(std::move(ok.error()));
  }
  return budget_status_answer("deleted");
}

http::Response budget_variance_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_VarianceQuery);
  if (!q) return std::move(q.error());
  auto in = scope_request(state, request, std::move(*q), kBudgetReadKey);
  if (!in) return std::move(in.error());
  // `account_id` goes on as an optional; the handler doesn't choose a value when the query names
  // none.
  auto report = bg::budget_variance(*in->conn, in->company, in->in.year, in->in.account_id);
  if (!report) return error_response(std::move(report.error()));
  return json_answer(budget_variance_to_json(*report));
}

http::Response copy_budget_year_route(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CopyFromBody);
  if (!body) return std::move(body.error());
  auto in = scope_request(state, request, std::move(*body), kBudgetWriteKey);
  if (!in) return std::move(in.error());
  // A reference into the scope, which lives to the end of the function; moving `in` away before
  // the answer is built would leave it pointing at moved-from data.
  const CopyFromBody& b = in->in;
  auto copied = bg::copy_budget_year(*in->conn, in->company, b.source_year, b.target_year,
                                     b.multiplier, b.overwrite);
  if (!copied) return error_response(std::move(copied.error()));
  core::json::Json j = core::json::Json::object();
  j["status"] = "copied";
  j["source_year"] = b.source_year;
  j["target_year"] = b.target_year;
  // The counts and the multiplier come from the copy's result, while the two years repeat the
  // request.
  j["source_count"] = copied->source_count;
  j["copied"] = copied->copied;
  j["multiplier"] = copied->multiplier;
  return json_answer(j);
}

// Doesn't use `scope_request`, which would hold a connection for the whole handler. The company is
// authorised on its own, and connections are taken in short blocks where they are needed.
http::Response send_budget_alerts(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_AlertParams);
  if (!body) return std::move(body.error());
  AlertParams b = std::move(*body);
  // Must come before the authorisation below: an empty `to` left in place would count as a
  // recipient named by the caller and ask for the additional key.
  if (b.to && b.to->empty()) b.to.reset();
  // A recipient the caller names needs `admin.settings`: no configured
  // address stands in for it.
  auto company = authorise_mail_send(state, request, view_of(b.company_id), b.to, {});
  if (!company) return error_response(std::move(company.error()));
  // The 0 is a placeholder until the block below replaces it. With `through_month` 3 the value is
  // 3 and the block is skipped; with none, the default period for today is looked up.
  std::uint8_t through = b.through_month.value_or(0);
  if (!b.through_month) {
    // The fiscal period of today's UTC date; the connection goes back before
    // the alert's own reads and its SMTP exchange.
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    through = bg::budget_alert_default_period(**conn, *company, state.clock->now().utc_date());
  }
  // The preview computes the overruns itself and returns before `run_budget_alert`, so it sends no
  // mail. Its answer has no `to` key.
  if (b.dry_run) {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    // Read first because the overrun computation takes it as an argument; a preview is thus
    // measured against this company's own threshold.
    const core::Decimal threshold = bg::budget_alert_threshold(**conn, *company);
    auto overruns = bg::compute_budget_overruns(**conn, threshold, *company, b.year, through);
    if (!overruns) return error_response(std::move(overruns.error()));
    core::json::Json j = core::json::Json::object();
    j["status"] = "preview";
    j["count"] = static_cast<std::int64_t>(overruns->size());
    j["items"] = budget_overruns_to_json(*overruns);
    return json_answer(j);
  }
  // Takes the database and not a connection, so this handler holds none while the mail goes out.
  auto outcome = bg::run_budget_alert(*state.db, *company, b.year, through, b.to);
  if (!outcome) return error_response(std::move(outcome.error()));
  core::json::Json j = core::json::Json::object();
  // A recipient in the outcome is what marks a mail as sent. Without one the status is
  // "nothing_to_alert" and `to` is written as null.
  j["status"] = outcome->sent_to ? "sent" : "nothing_to_alert";
  j["count"] = static_cast<std::int64_t>(outcome->overruns.size());
  core::json::set_or_null(j, "to", outcome->sent_to);
  j["items"] = budget_overruns_to_json(outcome->overruns);
  return json_answer(j);
}

}  // namespace

// Binds the handlers to paths relative to the module's mount point; `with_state` gives each the
// shared state beside its request.
http::Router build_budgets_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_budgets));
  r.post("/", with_state(state, upsert_budget));
  r.post("/bulk", with_state(state, bulk_upsert_budgets));
  r.del("/delete", with_state(state, delete_budget));
  r.get("/variance", with_state(state, budget_variance_route));
  r.post("/copy-from", with_state(state, copy_budget_year_route));
  r.post("/send-alerts", with_state(state, send_budget_alerts));
  return r;
}

}  // namespace tallvane::api::routes::budgets
