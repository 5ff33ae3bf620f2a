// yearend module — under /api/v1/yearend: the year-end close of a fiscal year
// (key `booking.create`, it books), the year-end status of every year with
// bookings, and the year-end checklist (checklist.hpp). The close itself
// lives in year_end_close.hpp.
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::yearend {

http::Router build_yearend_router(const SharedState& state);

}  // namespace tallvane::api::routes::yearend
