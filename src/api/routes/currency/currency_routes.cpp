#include "api/routes/currency/route_groups.hpp"

namespace tallvane::api::routes::currency {

void add_currency_routes(http::Router&, const SharedState&) {}

}  // namespace tallvane::api::routes::currency
