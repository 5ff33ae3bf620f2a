/*
 * Settles access for a changing request and wraps JSON bodies and pool connections for the
 * handlers. Failures come back as values: a domain error from the access step, a finished error
 * response from the connection step.
 */
#include "api/routes/journals/handler_support.hpp"

#include "api/error_response.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::journals {

storage::Result<std::string> authorise_change(const AppState& state, const http::Request& request,
                                              std::optional<std::string_view> company,
                                              std::string_view permission) {
  auto resolved = resolve_request_context(state, request, company);
  if (!resolved) return resolved;
  // Sessions and API keys alike: a key acts with its user's keys in its company.
  if (auto ok = permissions::require_permission(state, request, *resolved, permission); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return resolved;
}

http::Response json_answer(const Json& body) {
  return http::Response::json_text(200, core::json::dump(body));
}

std::expected<storage::PooledConnection, http::Response> connection(const AppState& state) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(error_response(std::move(conn.error())));
  return std::move(*conn);
}

}  // namespace tallvane::api::routes::journals
