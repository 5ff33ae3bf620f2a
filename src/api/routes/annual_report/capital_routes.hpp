// The partners' capital routes under /api/v1/annual-report:
//   GET  /capital-mutations?fiscal_year=Y[&company_id=C]   (report.view)
//   POST /capital-mutations/book-correction                (booking.create)
//   POST /capital-mutations/book-voorraadmutation          (booking.create)
// The corrections act on the company their body names (default "default"),
// checked for the caller with the key before anything is read or written,
// and answer "booked" with the new booking or "no-op" when nothing differs.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::annual_report {

void add_capital_routes(http::Router& router, const SharedState& state);

}  // namespace tallvane::api::routes::annual_report
