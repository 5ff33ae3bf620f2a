#include "api/handler_support.hpp"

#include "api/permissions/check.hpp"

namespace tallvane::api {

http::Response json_answer(const core::json::Json& body) {
  return http::Response::json_text(200, core::json::dump(body));
}

http::Response items_with_total_answer(core::json::Json items) {
  core::json::Json answer = core::json::Json::object();
  const std::size_t total = items.size();
  answer["items"] = std::move(items);
  answer["total"] = total;
  return json_answer(answer);
}

http::Response answer(storage::Result<core::json::Json> result) {
  if (!result) return error_response(std::move(result.error()));
  return json_answer(*result);
}

std::expected<storage::PooledConnection, http::Response> connection(const AppState& state) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(error_response(std::move(conn.error())));
  return std::move(*conn);
}

storage::Result<std::string> authorise(const AppState& state, const http::Request& request,
                                       std::optional<std::string_view> company,
                                       std::optional<std::string_view> permission) {
  auto resolved = resolve_request_context(state, request, company);
  if (!resolved || !permission) return resolved;
  if (auto ok = permissions::require_permission(state, request, *resolved, *permission); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return resolved;
}

}  // namespace tallvane::api

template class std::expected<tallvane::api::CompanyQuery, tallvane::http::Response>;
template class std::expected<tallvane::api::ScopedRequest<tallvane::api::CompanyQuery>,
                             tallvane::http::Response>;
template class std::expected<tallvane::storage::PooledConnection, tallvane::http::Response>;
template class std::expected<tallvane::core::json::Json, tallvane::storage::DomainError>;
