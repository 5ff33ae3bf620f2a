// What the handlers of the journal and transaction modules share: the access
// step of a changing handler (request context, then the permission key in the
// context's company, checked for sessions and API keys alike), JSON answers,
// and a pooled connection or the error answer. Thread-safety: stateless.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/db.hpp"

namespace tallvane::api::routes::journals {

using Json = nlohmann::ordered_json;

// The company the request may change with `permission`: resolve_request_context
// for `company` (none or blank: "default"), then require_permission there.
storage::Result<std::string> authorise_change(const AppState& state, const http::Request& request,
                                              std::optional<std::string_view> company,
                                              std::string_view permission);

// 200 with the compact JSON text of `body`.
http::Response json_answer(const Json& body);

// A connection of the pool, or the error answer.
std::expected<storage::PooledConnection, http::Response> connection(const AppState& state);

inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace tallvane::api::routes::journals
