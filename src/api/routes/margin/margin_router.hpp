// margin module under /api/v1/margin: the register of second-hand goods
// bought under the margin scheme. GET /goods (the list, filtered by status,
// category and purchase dates), POST /goods (a purchase, booked when the body
// asks), GET /goods/get, POST /goods/sell, POST /goods/write-off,
// GET /report (a year or one quarter of it) and GET /period-totals (the
// twelve calendar months of a year, computed from the register; only months
// whose stored totals are out of date are written).
//
// Company: a GET acts on the query's `company_id`, a POST on the body's
// ("default" when none names one), resolved for the caller before anything
// is read or written. Keys: the writes need `booking.create`, the reads
// `report.view`, in that company.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::margin {

inline constexpr std::string_view kMarginWriteKey = "booking.create";
inline constexpr std::string_view kMarginReadKey = "report.view";

http::Router build_margin_router(const SharedState& state);

}  // namespace tallvane::api::routes::margin
