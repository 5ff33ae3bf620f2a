// The scenarios routes: each reads its record, checks the caller, calls one
// function of the scenarios component and answers.
#include "api/routes/scenarios/scenarios_router.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "scenarios/scenarios.hpp"

namespace tallvane::api::routes::scenarios {

namespace {

namespace sc = tallvane::scenarios;
using core::json::Json;

// Only the label is required. The company named here is the parent the scenario is made from.
struct CreateScenarioBody {
  std::optional<std::string> company_id;
  std::string label;
  std::optional<std::string> note;
};

core::json::Result<CreateScenarioBody> read_CreateScenarioBody(core::json::Value v) {
  CreateScenarioBody b;
  core::json::RecordReader r("CreateScenarioBody");
  r.optional("company_id", b.company_id);
  r.required("label", b.label);
  r.optional("note", b.note);
  return r.read(v, b);
}

// The parent may be left out; view_of turns the optional into what authorise expects.
struct ScenarioListQuery {
  std::optional<std::string> parent_company_id;
};

core::query::Result<ScenarioListQuery> read_ScenarioListQuery(std::string_view raw_query) {
  ScenarioListQuery q;
  core::query::RecordReader r;
  r.optional("parent_company_id", q.parent_company_id);
  return r.read(raw_query, q);
}

// Used for both sides of a comparison, so parent and scenario carry the same keys and can be laid
// side by side field by field.
Json scenario_totals_json(const sc::CompareTotals& t) {
  Json j = Json::object();
  j["company_id"] = t.company_id;
  j["name"] = t.name;
  j["net_result"] = t.net_result;
  j["total_assets"] = t.total_assets;
  j["total_liabilities"] = t.total_liabilities;
  j["transaction_count"] = t.transaction_count;
  return j;
}

// Two separate checks guard this route: the administrator key for the session, then access to the
// parent company. The body is read before either, so a malformed one is answered first.
http::Response create_scenario_route(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_CreateScenarioBody);
  if (!body) return std::move(body.error());
  if (auto ok = permissions::require_session_permission(state, request, kScenarioAdminKey); !ok) {
    return error_response(std::move(ok.error()));
  }
  // No permission key is passed, since the required one was checked just above; this call checks
  // access and yields the id of the parent to use.
  auto parent = authorise(state, request, view_of(body->company_id), std::nullopt);
  if (!parent) return error_response(std::move(parent.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Parent, label and note are moved into the request, so the answer below must take its values
  // from `made` and not from `body` or `parent`.
  auto made = sc::create_scenario(
      **conn,
      {std::move(*parent), std::move(body->label), std::move(body->note), current_user_id(request)},
      *state.clock);
  if (!made) return error_response(std::move(made.error()));
  Json j = Json::object();
  j["status"] = "created";
  j["scenario_id"] = made->scenario_id;
  j["name"] = made->name;
  j["parent_company_id"] = made->parent_id;
  j["label"] = made->label;
  // An object keyed by table name with the number of rows copied; a table reported twice would
  // show only its last count.
  Json rows = Json::object();
  for (const auto& c : made->rows_copied) rows[c.table] = c.rows;
  j["rows_copied"] = std::move(rows);
  return json_answer(j);
}

// One permission check is enough here: the read key in the parent whose scenarios are listed. A
// parent without scenarios gives an empty array.
http::Response list_scenarios_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_ScenarioListQuery);
  if (!q) return std::move(q.error());
  auto parent = authorise(state, request, view_of(q->parent_company_id), kScenarioReadKey);
  if (!parent) return error_response(std::move(parent.error()));
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto rows = sc::list_scenarios(**conn, *parent);
  if (!rows) return error_response(std::move(rows.error()));
  Json out = Json::array();
  for (const sc::ScenarioRow& r : *rows) {
    Json j = Json::object();
    j["id"] = r.id;
    j["name"] = r.name;
    // From here on the values may be absent in the row, unlike id and name, which are set
    // directly.
    core::json::set_or_null(j, "parent_company_id", r.parent_company_id);
    core::json::set_or_null(j, "label", r.label);
    core::json::set_or_null(j, "note", r.note);
    core::json::set_or_null(j, "created_at", r.created_at);
    core::json::set_or_null(j, "created_by", r.created_by);
    core::json::set_or_null(j, "created_by_name", r.created_by_name);
    out.push_back(std::move(j));
  }
  return json_answer(out);
}

// Takes the administrator key first, then access to the scenario itself, and only then a
// connection. The id is copied into a string because it is used up to the answer, after the
// scenario is gone.
http::Response delete_scenario_route(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  if (auto ok = permissions::require_session_permission(state, request, kScenarioAdminKey); !ok) {
    return error_response(std::move(ok.error()));
  }
  // Access to the scenario (its parent's users) before anything is looked
  // up, so a caller without it learns nothing of which ids exist.
  if (auto ok = authorise(state, request, id, std::nullopt); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The user's id goes along with the scenario's, so the component knows who asked for the
  // deletion.
  auto deleted = sc::delete_scenario(**conn, id, current_user_id(request));
  if (!deleted) return error_response(std::move(deleted.error()));
  Json j = Json::object();
  j["status"] = "deleted";
  j["scenario_id"] = id;
  return json_answer(j);
}

// Access is checked twice, once for each company whose figures appear in the answer.
http::Response compare_scenario_route(const AppState& state, http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  // As the deletion: the caller's access first, then the look-up.
  if (auto ok = authorise(state, request, id, kScenarioReadKey); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Yields the scenario record, whose parent_id is needed for the second check; it could not be
  // made earlier.
  auto found = sc::find_scenario(**conn, id);
  if (!found) return error_response(std::move(found.error()));
  // The answer also shows the parent's totals, so the caller needs the read key there too. This
  // has to stay before compare_scenario, which computes them.
  if (auto ok = authorise(state, request, found->parent_id, kScenarioReadKey); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto compared = sc::compare_scenario(**conn, *found);
  if (!compared) return error_response(std::move(compared.error()));
  Json j = Json::object();
  j["parent"] = scenario_totals_json(compared->parent);
  j["scenario"] = scenario_totals_json(compared->scenario);
  return json_answer(j);
}

}  // namespace

// with_state binds the shared state to each handler, leaving the router a callable that needs only
// the request. Paths are relative to where the router is mounted, and "/:id" answers DELETE only.
http::Router build_scenarios_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_scenarios_route));
  r.post("/", with_state(state, create_scenario_route));
  r.del("/:id", with_state(state, delete_scenario_route));
  r.get("/:id/compare", with_state(state, compare_scenario_route));
  return r;
}

}  // namespace tallvane::api::routes::scenarios
