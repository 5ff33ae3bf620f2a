// The dashboard's to-do list under /api/v1/action-items
// (checks/action_items.hpp): GET "/" answers the company's sorted items.
// Needs company access and `report.view`.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::action_items {

http::Response list_action_items(const AppState& state, http::Request& request);

http::Router build_action_items_router(const SharedState& state);

}  // namespace tallvane::api::routes::action_items
