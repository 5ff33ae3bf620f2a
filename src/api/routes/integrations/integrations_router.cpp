// The integrations routes: each reads its record, resolves the company for
// the caller with the key it needs, calls one operation of the integrations
// component and answers.
#include "api/routes/integrations/integrations_router.hpp"
#include "api/routes/integrations/match_payouts.hpp"
#include "api/routes/integrations/psd2_routes.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/integrations/integrations_records.hpp"
#include "audit/audit_store.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "integrations/integration_ops.hpp"
#include "integrations/provider_catalogue.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"

namespace tallvane::api::routes::integrations {

namespace {

namespace ig = tallvane::integrations;
using core::json::Json;

// Logs the detail through integration_error_to_api and renders the coded answer. Each call writes
// a warning, so convert a failure once, at the point where the handler returns it.
http::Response integration_route_failure(const ig::IntegrationError& error) {
  return error_response(integration_error_to_api(error));
}

// What every route of the module starts from: the company the request acts
// on, with `integration.manage` there, and the framework's context (none when
// start-up had no master key).
struct IntegrationRouteScope {
  // The id that authorise resolved, not the raw text of the request. Handlers use this one for
  // their store calls and audit rows, so that the company checked is also the company touched.
  std::string company;
  // Borrowed from the application state, which must outlive the scope. It is never null in a scope
  // that integration_route_scope returns.
  const ig::IntegrationContext* ctx;
};

// The key is checked before availability, so a caller without it gets the refusal and learns
// nothing about how the server is configured. On success the context, its pool and its registry
// have all been tested, which is why the handlers dereference them without checks of their own. A
// new pointer that handlers rely on belongs in the same test.
std::expected<IntegrationRouteScope, http::Response> integration_route_scope(
    const AppState& state, const http::Request& request,
    const std::optional<std::string>& company) {
  auto resolved = authorise(state, request, view_of(company), kIntegrationManageKey);
  if (!resolved) return std::unexpected(error_response(std::move(resolved.error())));
  if (!state.integrations || !state.integrations->pool || !state.integrations->registry) {
    return std::unexpected(integration_route_failure(
        ig::IntegrationError::config("integrations are not available (no master key)")));
  }
  return IntegrationRouteScope{std::move(*resolved), state.integrations.get()};
}

// Takes a connection of its own once the operation has returned, so the audit row is not part of
// the transaction that made the change. When no connection can be had the row is dropped and the
// request still answers success.
void integration_route_audit(const AppState& state, std::string_view company, std::string_view verb,
                             std::string_view entity_id, std::optional<std::string> details) {
  auto conn = state.db->acquire();
  if (!conn) return;
  write_integration_audit(**conn, company, verb, entity_id, std::move(details));
}

http::Response list_integrations_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  auto rows = ig::list_company_integrations(*scope->ctx->pool, scope->company);
  if (!rows) return integration_route_failure(rows.error());
  // Starts as an array, so a company without integrations gets {"items": []} rather than a null or
  // a missing member.
  Json items = Json::array();
  for (const ig::Integration& row : *rows) items.push_back(ig::serialize_integration(row));
  Json j = Json::object();
  j["items"] = std::move(items);
  return json_answer(j);
}

http::Response read_integration_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_IntegrationIdQuery);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  auto row = ig::get_integration(*scope->ctx->pool, q->id, scope->company);
  if (!row) return integration_route_failure(row.error());
  // A read has three outcomes: an error, success without a row, and a row. The middle one turns
  // into a not-found error here, and the double dereference below relies on both checks having
  // passed.
  if (!*row) return integration_route_failure(ig::IntegrationError::not_found(q->id));
  return json_answer(ig::serialize_integration(**row));
}

http::Response create_integration_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  // The body is parsed before the scope is built because it may name the company. A malformed body
  // therefore gets the reader's error before any key is checked.
  auto body = read_json_body(request, read_CreatePayload);
  if (!body) return std::move(body.error());
  // The chosen company is the one authorised. With `company_id=a` in the query and "b" in the
  // body, the caller needs the key in b and the integration is created there; a is not looked at.
  auto scope =
      integration_route_scope(state, request, body->company_id ? body->company_id : q->company_id);
  if (!scope) return std::move(scope.error());
  // Must come after authorisation and before the create call: it is what ties the new row to the
  // company that was checked, since read_CreatePayload leaves this field unset.
  body->integration.company_id = scope->company;
  auto created = ig::create_company_integration(*scope->ctx, body->integration);
  if (!created) return integration_route_failure(created.error());
  // The details name the provider and the name. Credentials are left out on purpose of the log's
  // readers, so do not add the whole payload here.
  integration_route_audit(state, scope->company, "create", created->id,
                          "provider=" + created->provider + ", name=" + created->name);
  return json_answer(ig::serialize_integration(*created));
}

http::Response update_integration_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_IntegrationIdQuery);
  if (!q) return std::move(q.error());
  auto body = read_json_body(request, read_IntegrationUpdate);
  if (!body) return std::move(body.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  // The body carries no company, so an integration cannot be moved by an update: the id and the
  // company both come from the query, the latter after authorisation.
  auto updated =
      ig::update_company_integration(*scope->ctx, q->id, scope->company, *body, *state.clock);
  if (!updated) return integration_route_failure(updated.error());
  // No details are passed, so the audit row tells that the integration changed but not which
  // fields.
  integration_route_audit(state, scope->company, "update", q->id, std::nullopt);
  return json_answer(ig::serialize_integration(*updated));
}

http::Response delete_integration_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_IntegrationIdQuery);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  auto deleted =
      ig::delete_company_integration(*scope->ctx->pool, q->id, scope->company, *state.clock);
  if (!deleted) return integration_route_failure(deleted.error());
  // A call without an error can still mean that nothing was deleted: a running sync is an outcome,
  // not an error. It has to be tested before the audit row and the "deleted" answer, or both would
  // claim a removal that did not happen.
  if (*deleted == ig::IntegrationDeleteOutcome::SyncRunning) {
    return coded_error_response(409, ig::kSyncInProgressKey);
  }
  integration_route_audit(state, scope->company, "delete", q->id, std::nullopt);
  Json j = Json::object();
  j["deleted"] = true;
  return json_answer(j);
}

http::Response test_integration_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_IntegrationIdQuery);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  // A failed test returns from here, before the audit call, so this route leaves an audit row for
  // a test that succeeded and just a log line for one that did not.
  if (auto ok = ig::test_company_integration(*scope->ctx, q->id, scope->company); !ok) {
    return integration_route_failure(ok.error());
  }
  integration_route_audit(state, scope->company, "test", q->id, std::string("ok"));
  Json j = Json::object();
  j["status"] = "ok";
  return json_answer(j);
}

// The sync runs within the request: the answer is built from the finished outcome, and the
// handler's thread is occupied until then. This route writes no audit row of its own.
http::Response sync_integration_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_IntegrationIdQuery);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  ig::SyncRunOptions options;
  // The run reads the time from the application's clock; the other options keep their defaults.
  options.clock = state.clock;
  auto outcome =
      ig::run_integration_sync(*scope->ctx, q->id, scope->company, ig::kManualTrigger, options);
  if (!outcome) {
    // The failure is a variant. A framework error is logged and answered 400 like elsewhere in the
    // module; any other alternative is answered 409 with the key sync_failure_key gives it, and is
    // not logged here.
    if (const auto* error = std::get_if<ig::IntegrationError>(&outcome.error())) {
      return integration_route_failure(*error);
    }
    return coded_error_response(409, ig::sync_failure_key(outcome.error()));
  }
  return json_answer(ig::sync_outcome_json(*outcome));
}

http::Response integration_runs_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_IntegrationIdQuery);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  auto runs = ig::list_integration_runs(*scope->ctx->pool, q->id, scope->company);
  if (!runs) return integration_route_failure(runs.error());
  Json items = Json::array();
  for (const ig::IntegrationRun& run : *runs) items.push_back(ig::integration_run_json(run));
  Json j = Json::object();
  j["items"] = std::move(items);
  return json_answer(j);
}

// The company serves the key check alone. The registry is shared, so two companies get the same
// list.
http::Response list_providers_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  const ig::ProviderRegistry& registry = *scope->ctx->registry;
  Json items = Json::array();
  for (const std::string& id : registry.list_provider_ids()) {
    auto connector = registry.get_provider(id);
    // An id without a connector is left out instead of failing the whole list, and it keeps the
    // label_key call below from dereferencing null.
    if (!connector) continue;
    Json item = Json::object();
    item["kind"] = id;
    item["label_key"] = connector->label_key();
    items.push_back(std::move(item));
  }
  Json j = Json::object();
  j["providers"] = std::move(items);
  return json_answer(j);
}

// Walks the catalogue, not the registry, and marks each entry with whether a connector exists.
// With catalogue kinds a and b and a registry holding a and c, the answer has a with `in_registry`
// true and b with false; c does not appear.
http::Response provider_catalog_route(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  if (!q) return std::move(q.error());
  auto scope = integration_route_scope(state, request, q->company_id);
  if (!scope) return std::move(scope.error());
  const std::vector<std::string> ids = scope->ctx->registry->list_provider_ids();
  // Built once, so that each catalogue entry costs one set lookup instead of a scan of the list.
  // The transparent comparator lets `contains` take string-like keys without first making a
  // std::string.
  const std::set<std::string, std::less<>> registered(ids.begin(), ids.end());
  Json items = Json::array();
  for (const ig::CatalogEntry& entry : ig::build_provider_catalog()) {
    Json item = ig::serialize_catalog_entry(entry);
    item["in_registry"] = registered.contains(entry.kind);
    items.push_back(std::move(item));
  }
  Json j = Json::object();
  j["items"] = std::move(items);
  return json_answer(j);
}

}  // namespace

// The two texts of the error part here: display() goes to the log, key() to the client. Since each
// kind becomes a validation error, a missing integration answers 400 too, not 404. The payout and
// PSD2 routes share this mapping, so a change shows there as well.
storage::DomainError integration_error_to_api(const ig::IntegrationError& error) {
  core::log::get("tallvane::integrations").warn("{}", error.display());
  return storage::DomainError::validation(std::string(error.key()));
}

// Writes on the caller's connection, so it joins whatever transaction the caller has open there.
// The verb is appended as given: "delete" is stored as "integration.delete".
void write_integration_audit(storage::Connection& conn, std::string_view company,
                             std::string_view verb, std::string_view entity_id,
                             std::optional<std::string> details) {
  audit::AuditRecord record;
  record.company_id = std::string(company);
  record.action = "integration." + std::string(verb);
  record.entity_type = "integration";
  record.entity_id = std::string(entity_id);
  record.details = std::move(details);
  (void)audit::insert_audit_record(conn, record);
}

// Paths are fixed and the integration's id travels in the query, so no pattern here can swallow
// another. "/" serves two handlers, told apart by the HTTP method.
void add_integration_routes(http::Router& r, const SharedState& state) {
  r.get("/", with_state(state, list_integrations_route));
  r.post("/", with_state(state, create_integration_route));
  r.get("/providers", with_state(state, list_providers_route));
  r.get("/catalog", with_state(state, provider_catalog_route));
  r.get("/get", with_state(state, read_integration_route));
  r.post("/update", with_state(state, update_integration_route));
  r.post("/delete", with_state(state, delete_integration_route));
  r.post("/test", with_state(state, test_integration_route));
  r.get("/runs", with_state(state, integration_runs_route));
  r.post("/sync", with_state(state, sync_integration_route));
}

// The three groups share one router and one prefix. A path added to one of them must not repeat a
// method and path of the others.
http::Router build_integrations_router(const SharedState& state) {
  http::Router r;
  add_integration_routes(r, state);
  register_match_payouts_route(r, state);
  add_psd2_routes(r, state);
  return r;
}

}  // namespace tallvane::api::routes::integrations
