// companies dashboard — the accountant's overview across the administrations a
// signed-in user may see: review counts of the bookings, minutes registered
// this month, days to the next VAT-return deadline and the workflow status.
// Read-only. Thread-safety: stateless; any handler thread may run it.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::companies {

http::Response get_companies_dashboard(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::companies
