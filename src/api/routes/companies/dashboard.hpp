// companies dashboard — the accountant's overview across the administrations a
// signed-in user may see: review counts of the bookings, minutes registered
// this month, days to the next VAT-return deadline and the workflow status.
// Read-only. Thread-safety: stateless; any handler thread may run it.
#pragma once

#include <cstdint>
#include <optional>

#include "api/app_state.hpp"
#include "core/date.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::api::routes::companies {

// Days from `today` to the first deadline on or after it among 30 April,
// 31 July and 31 October of its year and 31 January of the next (0 on a
// deadline day); none when no deadline can be formed.
std::optional<std::int64_t> days_until_vat_deadline(const core::Date& today);

http::Response get_companies_dashboard(const AppState& state, http::Request& request);

}  // namespace tallvane::api::routes::companies
