// The recap under /api/v1/recap (companies/recap.hpp): what happened in a
// company since the caller last dismissed it. The marker is that of the user
// the request was authenticated as (a session's or an API key's user).
// Every route needs company access and `report.view`.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::recap {

http::Response get_recap(const AppState& state, http::Request& request);
http::Response list_recap_changes(const AppState& state, http::Request& request);
http::Response mark_recap_seen(const AppState& state, http::Request& request);

http::Router build_recap_router(const SharedState& state);

}  // namespace tallvane::api::routes::recap
