// The anomaly list under /api/v1/anomalies (checks/anomaly_detection.hpp):
// GET "/" lists the company's flagged bookings (company access and
// `report.view`); POST "/dismiss" records that one type of finding of one
// booking was looked at and found correct (`booking.review`, so a client of
// the portal cannot hide findings from the bookkeeper).
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::anomalies {

http::Response list_anomalies(const AppState& state, http::Request& request);
http::Response dismiss_anomaly(const AppState& state, http::Request& request);

http::Router build_anomalies_router(const SharedState& state);

}  // namespace tallvane::api::routes::anomalies
