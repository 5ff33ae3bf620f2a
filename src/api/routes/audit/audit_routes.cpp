/*
 * Serves a company's audit log in two forms, a JSON page and a CSV attachment. Both handlers pass
 * the same gate in the same order: the query string is parsed into a record, then the caller is
 * authorised for the company it names. The store is queried with the company that `authorise`
 * returns, not with the raw `company_id` of the query. A step that fails returns its error
 * response at once, so the later steps can rely on the earlier values.
 */
#include "api/routes/audit/audit_routes.hpp"

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "audit/audit_store.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::audit {

namespace {

// Shared by both handlers, so whoever may page through a company's log may also export it.
constexpr std::string_view kAuditPermission = "admin.audit";

// Shapes rows for the JSON list only. The export hands its entries to `audit_csv` instead, so a
// field added here does not appear in the CSV by itself.
core::json::Json entry_json(const tallvane::audit::AuditEntry& e) {
  core::json::Json j = core::json::Json::object();
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  core::json::set_or_null(j, "user_id", e.user_id);
  core::json::set_or_null(j, "username", e.username);
  core::json::set_or_null(j, "display_name", e.display_name);
  j["action"] = e.action;
  j["entity_type"] = e.entity_type;
  j["entity_id"] = e.entity_id;
  core::json::set_or_null(j, "details", e.details);
  return j;
}

}  // namespace

// Sets no defaults: an absent `page` or `per_page` stays empty, and `list_audit_log` chooses the
// value.
core::query::Result<AuditQuery> read_audit_query(std::string_view raw_query) {
  AuditQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("entity_type", q.entity_type);
  r.optional("entity_id", q.entity_id);
  r.optional("page", q.page);
  r.optional("per_page", q.per_page);
  return r.read(raw_query, q);
}

core::query::Result<AuditExportQuery> read_audit_export_query(std::string_view raw_query) {
  AuditExportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("format", q.format);
  return r.read(raw_query, q);
}

http::Response list_audit_log(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_audit_query);
  if (!query) return std::move(query.error());
  auto company = authorise(state, request, view_of(query->company_id), kAuditPermission);
  if (!company) return error_response(std::move(company.error()));

  // Defaults replace absent parameters only, so a 0 that was sent stays 0. With page=3 and
  // per_page=20 the offset below is 2 * 20 = 40; with neither sent it is 0 * 50 = 0.
  const std::uint32_t page = query->page.value_or(1);
  const std::uint32_t per_page = query->per_page.value_or(50);
  // Page 0 reads like page 1; 64-bit arithmetic, so no page overflows.
  const std::uint64_t offset =
      (page == 0 ? 0 : static_cast<std::uint64_t>(page) - 1) * static_cast<std::uint64_t>(per_page);
  // The count and the list take the same filter, so `total` covers the matching entries of all
  // pages, not just those in `items`.
  const tallvane::audit::AuditFilter filter{query->entity_type, query->entity_id};

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  auto total = tallvane::audit::count_audit_entries(**conn, *company, filter);
  if (!total) return error_response(std::move(total.error()));
  auto entries = tallvane::audit::list_audit_entries(**conn, *company, filter, per_page, offset);
  if (!entries) return error_response(std::move(entries.error()));

  core::json::Json items = core::json::Json::array();
  for (const tallvane::audit::AuditEntry& e : *entries) items.push_back(entry_json(e));
  core::json::Json body = core::json::Json::object();
  body["items"] = std::move(items);
  body["total"] = *total;
  // Echoes the number as asked for: page 0 is answered with the rows of page 1 but still says 0.
  body["page"] = page;
  body["per_page"] = per_page;
  return json_answer(body);
}

http::Response export_audit_log_csv(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_audit_export_query);
  if (!query) return std::move(query.error());
  auto company = authorise(state, request, view_of(query->company_id), kAuditPermission);
  if (!company) return error_response(std::move(company.error()));
  // Counted after authorisation, so a caller without the permission uses up no export attempts,
  // and before the log is loaded, so a refused export never reads it.
  if (auto refused =
          check_rate_limit(*state.action_limiter, client_identity_key(request), "audit_export")) {
    return error_response(storage::DomainError::rate_limited(
        with_retry_after("error.export.rate_limited", refused.retry_after)));
  }
  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // Takes no filter or page: the company's entire log is read and turned into one CSV text before
  // the response is built.
  auto entries = tallvane::audit::all_audit_entries(**conn, *company);
  if (!entries) return error_response(std::move(entries.error()));
  http::Response response =
      http::Response::text(200, tallvane::audit::audit_csv(*entries), "text/csv; charset=utf-8");
  response.headers.set("content-disposition", "attachment; filename=\"audit_log.csv\"");
  return response;
}

http::Router build_audit_router(const SharedState& state) {
  http::Router r;
  r.get("/", with_state(state, list_audit_log));
  r.get("/export", with_state(state, export_audit_log_csv));
  return r;
}

}  // namespace tallvane::api::routes::audit
