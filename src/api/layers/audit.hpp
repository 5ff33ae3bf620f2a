// api audit trail layer — the innermost layer of the API router. After a
// handler answered a POST, PUT or DELETE under /api/v1/ (outside /api/v1/audit
// and /api/v1/auth) with a 2xx status, it queues one `audit_log` row: the
// company of the query (read as the request context reads it), the user the
// authentication layer admitted (session or API key — never a header;
// "api-or-anon" on a public path), the method, the path's third and fourth
// segments as entity type and id, and "METHOD path?query" (query cut to 120
// characters) as details; a handler may file the row under another company
// (AuditedCompany). The answer is returned at once; the row is written
// by the state's audit::AuditQueue.
// Thread-safety: the layer holds only the shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "audit/audit_store.hpp"
#include "http/handler.hpp"

namespace tallvane::api {

// Set on the request by a handler that removed the company its request
// names: the trail files the request's row under this company instead,
// since the removed one can hold no row (the purge files it under `system`,
// beside its own entry).
struct AuditedCompany {
  std::string id;
};

// Whether a request with this method, path and answer status is audited.
bool is_audited(std::string_view method, std::string_view path, int status);

// The row the trail writes for a request (method, raw path and raw query).
audit::AuditRecord request_audit_record(std::string_view method, std::string_view path,
                                 std::string_view query, std::optional<std::string> user_id);

http::Response audit_trail_middleware(const AppState& state, http::Request& request,
                                      const http::Next& next);

http::Layer audit_layer(SharedState state);

}  // namespace tallvane::api
