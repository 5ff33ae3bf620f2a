/*
 * Builds the module's router by letting the two route groups add their paths to one router.
 */
#include "api/routes/currency/currency_router.hpp"

#include "api/routes/currency/route_groups.hpp"

namespace tallvane::api::routes::currency {

http::Router build_currency_router(const SharedState& state) {
  http::Router r;
  add_currency_routes(r, state);
  add_revaluation_routes(r, state);
  return r;
}

}  // namespace tallvane::api::routes::currency
