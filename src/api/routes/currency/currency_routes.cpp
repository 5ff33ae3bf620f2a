/*
 * Binds the paths of the list, rate and rate-service handlers to their methods, wrapping each
 * handler with the shared state it runs on.
 */
#include "api/module.hpp"
#include "api/routes/currency/currency_list.hpp"
#include "api/routes/currency/rate_routes.hpp"
#include "api/routes/currency/route_groups.hpp"

namespace tallvane::api::routes::currency {

void add_currency_routes(http::Router& r, const SharedState& state) {
  r.get("/rates", with_state(state, list_exchange_rates));
  r.post("/rates", with_state(state, save_exchange_rate));
  r.get("/convert", with_state(state, convert_currency));
  // A POST whose inputs come from the query string: the handler reads no body, but it saves rates.
  r.post("/fetch", with_state(state, fetch_rates_from_service));
  r.get("/providers", with_state(state, list_rate_providers));
  r.get("/currencies", with_state(state, list_currencies));
  r.post("/currencies", with_state(state, save_currency));
  r.del("/currencies/delete", with_state(state, delete_currency));
  r.post("/currencies/sync", with_state(state, sync_currencies_from_service));
  r.post("/currencies/toggle", with_state(state, toggle_currency));
}

}  // namespace tallvane::api::routes::currency
