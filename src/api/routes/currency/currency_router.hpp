// The currency module under /api/v1/currency: the installation-wide currency
// list, exchange rates (typed in or fetched from the rate service),
// conversion, and the revaluation of open foreign-currency items. The routes
// come in two groups, each added by its own file (route_groups.hpp).
// Thread-safety: called once while the API router is built.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::currency {

http::Router build_currency_router(const SharedState& state);

}  // namespace tallvane::api::routes::currency
