// The two route groups of the currency module: the currency list, rates,
// conversion and the rate service; and the revaluation preview and posting.
// Thread-safety: called once while the router is built.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::currency {

void add_currency_routes(http::Router& r, const SharedState& state);
void add_revaluation_routes(http::Router& r, const SharedState& state);

}  // namespace tallvane::api::routes::currency
